// The operating system's file calls, as the file layer needs them: the system's FileSystem, one
// implementation per platform (platform_file_posix.cpp, platform_file_windows.cpp). Nothing
// else in the programs calls the system's file API.
#ifndef KESTRUNE_FILE_PLATFORM_FILE_H
#define KESTRUNE_FILE_PLATFORM_FILE_H

#include "file/file_system.h"

// The file system of the programs: the operating system's own.
FileSystem& SystemFileSystem();

#endif
