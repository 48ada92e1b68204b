// Kestrune-unpack's command line: "Kestrune-unpack [--recover] filename.swf", read into the
// settings of a run, and the run it asks for.
#ifndef KESTRUNE_TOOL_UNPACK_OPTIONS_H
#define KESTRUNE_TOOL_UNPACK_OPTIONS_H

#include <ostream>

#include "file/new_movie.h"
#include "file/platform_file.h"
#include "tool/companion_options.h"
#include "tool/unpack_driver.h"

// What --help and the Syntax line say about Kestrune-unpack.
CompanionProgram UnpackProgram();

// Reads the command line, without a file or an output: --recover stands before the movie's
// name, at most once, and the name comes last, alone.
Command<UnpackSettings> ParseUnpackCommandLine(int argc, const char* const argv[]);

// The program: readies the process, reads the command line, and answers it or runs on it.
// Returns the exit status.
int UnpackMain(int argc, const char* const argv[], std::ostream& out,
               FileSystem& fs = SystemFileSystem());

#endif
