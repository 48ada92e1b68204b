// The whole run of "Kestrune-info [--json] [--check] [--threads N] filename.swf...": what the
// header of each movie says, one movie after another, in the order given. Nothing is written to
// any file. Many movies, or any with --check, are read on several threads (tool/info_pool.h), and
// written as one thread would write them.
#ifndef KESTRUNE_TOOL_INFO_DRIVER_H
#define KESTRUNE_TOOL_INFO_DRIVER_H

#include <ostream>

#include "file/movie_file.h"
#include "file/platform_file.h"

// Everything goes to out, buffered, in order. Returns the exit status: 0 when every movie was
// read (and, with --check, is whole) and everything was written, 1 otherwise.
// fs is the file system it reads: the system's own, or a test's, which is read on the calling
// thread alone.
int RunInfo(int argc, const char* const argv[], std::ostream& out,
            FileSystem& fs = SystemFileSystem());

#endif
