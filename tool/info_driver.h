// The whole run of "Kestrune-info [--json] [--check] [--threads N] filename.swf...": what the
// header of each movie says, one movie after another, in the order given. Nothing is written to
// any file. Many movies, or any with --check, are read on several threads (tool/info_pool.h), and
// written as one thread would write them.
#ifndef KESTRUNE_TOOL_INFO_DRIVER_H
#define KESTRUNE_TOOL_INFO_DRIVER_H

#include <ostream>

#include "file/new_movie.h"
#include "file/platform_file.h"
#include "tool/movie_names.h"

// The most threads that read the movies.
constexpr unsigned kMostReadingThreads = 256;

// What a run of Kestrune-info does: its command line (tool/info_options.h) fills it, or a test.
struct InfoSettings {
  MovieNames files;      // the movies, in the order given
  bool json = false;     // --json: one JSON object per movie instead of lines for people
  bool check = false;    // --check: also decode the whole movie, and say whether it is whole
  unsigned threads = 0;  // --threads: at most how many threads read; 0: one per processor
};

// Everything goes to out, buffered, in order. Returns the exit status: 0 when every movie was
// read (and, with --check, is whole) and everything was written, 1 otherwise.
// fs is the file system it reads, the system's own or a test's (read on the calling thread
// alone), its process already prepared (Process::PrepareProcess).
int RunInfo(const InfoSettings& settings, std::ostream& out, FileSystem& fs = SystemFileSystem());

#endif
