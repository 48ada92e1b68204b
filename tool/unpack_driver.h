// The whole run of "Kestrune-unpack filename.swf": a CWS or ZWS movie becomes the uncompressed
// FWS movie it holds, in place.
#ifndef KESTRUNE_TOOL_UNPACK_DRIVER_H
#define KESTRUNE_TOOL_UNPACK_DRIVER_H

#include <ostream>

#include "file/movie_file.h"
#include "file/platform_file.h"

// Every message goes to out; returns the exit status: 0 when the movie now holds the
// uncompressed movie (or already did), 1 after a reported failure, the movie as it was.
// fs is the file system it works on: the system's own, or a test's.
int RunUnpack(int argc, const char* const argv[], std::ostream& out,
              FileSystem& fs = SystemFileSystem());

#endif
