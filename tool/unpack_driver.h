// The whole run of "Kestrune-unpack filename.swf": a CWS or ZWS movie becomes the uncompressed
// FWS movie it holds, in place.
#ifndef KESTRUNE_TOOL_UNPACK_DRIVER_H
#define KESTRUNE_TOOL_UNPACK_DRIVER_H

#include <ostream>

#include "file/new_movie.h"
#include "file/platform_file.h"

// What a run of Kestrune-unpack does: its command line (tool/unpack_options.h) fills it, or a
// test.
struct UnpackSettings {
  const char* path = nullptr;  // the movie
  bool recover = false;        // --recover: only put back what an interrupted run left
};

// Every message goes to out; returns the exit status: 0 when the movie now holds the
// uncompressed movie (or already did), 1 after a reported failure, the movie as it was.
// fs is the file system it works on, the system's own or a test's, its process already prepared
// (Process::PrepareProcess).
int RunUnpack(const UnpackSettings& settings, std::ostream& out,
              FileSystem& fs = SystemFileSystem());

#endif
