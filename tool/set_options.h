// Kestrune-set's command line: "Kestrune-set [options] filename.swf...", read into the settings of
// a run, and the run it asks for.
#ifndef KESTRUNE_TOOL_SET_OPTIONS_H
#define KESTRUNE_TOOL_SET_OPTIONS_H

#include <cstdint>
#include <ostream>
#include <string>

#include "file/new_movie.h"
#include "file/platform_file.h"
#include "tool/companion_options.h"
#include "tool/set_settings.h"

// What --help and the Syntax line say about Kestrune-set.
CompanionProgram SetProgram();

// A command line read: the verdict and settings, and for a run refused before any movie is
// opened (a value out of range, nothing to change), the message that says why.
struct SetCommand {
  Command<SetSettings> command;
  std::string refusal;
};

// Reads the command line, without a file or an output. Options may stand anywhere before "--",
// each at most once.
SetCommand ParseSetCommandLine(int argc, const char* const argv[]);

// The program: readies the process, reads the command line, and answers it or runs on it.
// Returns the exit status.
int SetMain(int argc, const char* const argv[], std::ostream& out,
            FileSystem& fs = SystemFileSystem());

#endif
