// The operating system's file calls, as the file layer needs them: the system's FileSystem
// (see SystemFileSystem in movie_file.h), one implementation per platform
// (platform_file_posix.cpp, platform_file_windows.cpp). Nothing else in the programs calls the
// system's file API.
#ifndef KESTRUNE_FILE_PLATFORM_FILE_H
#define KESTRUNE_FILE_PLATFORM_FILE_H

#include <vector>

#include "file/file_system.h"

#if !defined(_WIN32)
// The signals whose default action ends the process and that a user or a system may send it:
// every signal but SIGKILL and SIGSTOP, the faults that a program's own bug raises (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS), the ones ignored or stopping by default, and SIGPIPE
// and SIGXFSZ, which the programs ignore so that a closed output or a file size limit makes a
// call fail. The real-time signals are among them.
std::vector<int> EndingSignals();
#endif

#endif
