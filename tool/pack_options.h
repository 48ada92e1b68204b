// Kestrune-pack's command line: "Kestrune-pack [--lzma] [--threads N] filename.swf", read into
// the settings of a run, and the run it asks for.
#ifndef KESTRUNE_TOOL_PACK_OPTIONS_H
#define KESTRUNE_TOOL_PACK_OPTIONS_H

#include <ostream>

#include "file/new_movie.h"
#include "file/platform_file.h"
#include "tool/companion_options.h"
#include "tool/pack_driver.h"

// What --help and the Syntax line say about Kestrune-pack.
CompanionProgram PackProgram();

// Reads the command line, without a file or an output: --lzma and --threads N (--threads=N,
// -T N) stand before the movie's name, each at most once, and the name comes last, alone.
Command<PackSettings> ParsePackCommandLine(int argc, const char* const argv[]);

// The program: readies the process, reads the command line, and answers it or runs on it.
// Returns the exit status.
int PackMain(int argc, const char* const argv[], std::ostream& out,
             FileSystem& fs = SystemFileSystem());

#endif
