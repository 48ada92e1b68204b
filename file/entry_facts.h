// What the file policy makes of the facts that the seam reads (file_system.h): whether two
// readings are of one file, what a folder takes, whether a folder entry names a file, and the
// name a message gives an entry.
#ifndef KESTRUNE_FILE_ENTRY_FACTS_H
#define KESTRUNE_FILE_ENTRY_FACTS_H

#include <string>

#include "file/file_system.h"

// Whether two readings of facts are of one file: the same device and file ID.
bool SameFile(const FileFacts& one, const FileFacts& other);

// Whether entry, itself and never what a symbolic link there names, is the file of those facts.
bool EntryNamesFile(FileSystem& fs, const FolderEntry& entry, const FileFacts& file);

// Whether the folder takes no new name that could later be removed (append-only, immutable).
// A folder whose facts cannot be read is taken to be an ordinary one.
bool FolderTakesOnlyAppends(FileSystem& fs, FileHandle folder);

// Whether the folder is on a file system that a restart empties (tmpfs, ramfs). A folder whose
// facts cannot be read is taken to be on persistent storage.
bool FolderEmptiedByRestart(FileSystem& fs, FileHandle folder);

// The entry's full name, as a message names it: its folder's path and its name, without the
// "\\?\" that a Windows final path begins with.
std::string FullName(const FolderEntry& entry);

#endif
