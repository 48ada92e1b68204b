// The files a run has named and not yet kept or put in place: every TemporaryFile
// (temporary_file.h) with a name is its own entry in one list, which an ending signal, or the
// end of the process, walks to remove them all. Portable: the file system of each file removes
// its name.
#ifndef KESTRUNE_FILE_NEW_FILES_H
#define KESTRUNE_FILE_NEW_FILES_H

// Removes every registered file and forgets it. Safe in a signal handler.
void RemoveRegisteredFiles();

// How many files are registered now.
int RegisteredFileCount();

#endif
