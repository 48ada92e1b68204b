// Kestrune-info's command line: "Kestrune-info [--json] [--check] [--threads N] filename.swf...",
// read into the settings of a run, and the run it asks for.
#ifndef KESTRUNE_TOOL_INFO_OPTIONS_H
#define KESTRUNE_TOOL_INFO_OPTIONS_H

#include <ostream>

#include "file/new_movie.h"
#include "file/platform_file.h"
#include "tool/companion_options.h"
#include "tool/info_driver.h"

// What --help and the Syntax line say about Kestrune-info.
CompanionProgram InfoProgram();

// Reads the command line, without a file or an output: the options stand anywhere among the
// names, any number of times; the last --threads N (--threads=N, -T N) counts, and any refused
// number refuses the line. The names are left in argv, which must outlive the settings.
Command<InfoSettings> ParseInfoCommandLine(int argc, const char* const argv[]);

// The program: readies the process, reads the command line, and answers it or runs on it.
// Returns the exit status.
int InfoMain(int argc, const char* const argv[], std::ostream& out,
             FileSystem& fs = SystemFileSystem());

#endif
