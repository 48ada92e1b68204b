// The whole run of "Kestrune-set [options] filename.swf...": each movie's header fields set as
// asked, in its own form, each movie on its own.
#ifndef KESTRUNE_TOOL_SET_DRIVER_H
#define KESTRUNE_TOOL_SET_DRIVER_H

#include <ostream>

#include "file/new_movie.h"
#include "file/platform_file.h"
#include "tool/set_settings.h"

// Every message goes to out; returns the exit status: 0 when every movie was changed or needed
// nothing, 1 when at least one failed and each failed movie is as it was, 2 when one was left
// neither (its line says where the old movie is). fs is the file system it works on, its process
// already prepared.
int RunSet(const SetSettings& settings, std::ostream& out, FileSystem& fs = SystemFileSystem());

#endif
