// The whole run of the tool: "Kestrune xres:yres:fps filename.swf".
#ifndef KESTRUNE_TOOL_DRIVER_H
#define KESTRUNE_TOOL_DRIVER_H

#include <ostream>

#include "file/new_movie.h"
#include "file/platform_file.h"

// Sets the frame size and frame rate of the movie named by argv[2] from the size argument in
// argv[1]. Every message goes to out; returns the exit status, 0 after a rewrite, 1 after a
// reported failure, in which case the movie is left as it was.
// fs is the file system it works on: the system's own, or a test's.
int RunKestrune(int argc, const char* const argv[], std::ostream& out,
                FileSystem& fs = SystemFileSystem());

#endif
