// The files a run has named and not yet kept or put in place. Each has a token of its own, so
// that forgetting one never forgets another; an ending signal, or the end of the process,
// removes every one still registered. Portable: the file system given at registration removes
// the name.
#ifndef KESTRUNE_FILE_NEW_FILES_H
#define KESTRUNE_FILE_NEW_FILES_H

#include "file/file_system.h"

using NewFileToken = int;
constexpr NewFileToken kNoToken = -1;

// Registers the name entry.name in entry.folder, open as file (or kNoFile). Call with
// interruptions held, so that a signal never sees half an entry. kNoToken when the registry is
// full or the name too long for it: the caller must then not give the file its name.
NewFileToken RegisterNewFile(FileSystem& fs, const FolderEntry& entry, FileHandle file);

// The registered file's handle changed (closed: kNoFile). Call with interruptions held.
void SetRegisteredHandle(NewFileToken token, FileHandle file);

// The file is kept, or holds the movie's name now: it is no longer removed.
void ForgetNewFile(NewFileToken token);

// Removes every registered file and forgets it. Safe in a signal handler.
void RemoveRegisteredFiles();

// How many files are registered now.
int RegisteredFileCount();

#endif
