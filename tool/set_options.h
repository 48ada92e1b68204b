// Kestrune-set's command line: "Kestrune-set [options] filename.swf...", read into the settings of
// a run, and the run it asks for.
#ifndef KESTRUNE_TOOL_SET_OPTIONS_H
#define KESTRUNE_TOOL_SET_OPTIONS_H

#include <cstdint>
#include <ostream>
#include <string>

#include "file/new_movie.h"
#include "file/platform_file.h"
#include "swf/header_fields.h"
#include "tool/companion_options.h"
#include "tool/movie_names.h"

// What a run of Kestrune-set changes, and how: its command line fills it, or a test.
struct SetSettings {
  MovieNames files;       // the movies, in the order given
  bool set_size = false;  // --size WxH
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool set_rate = false;  // --rate FPS, in 1/256 frames per second
  std::uint16_t rate = 0;
  bool set_background = false;  // --background RRGGBB
  RgbColour background{};
  bool set_version = false;  // --swf-version N
  std::uint8_t version = 0;
  bool fix_length = false;  // --fix-length
  bool dry_run = false;     // -n, --dry-run
  bool json = false;        // --json
  unsigned threads = 0;     // --threads: how many deflate; 0: one per processor
};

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
