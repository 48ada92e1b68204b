// Joining a name to its folder's path: the one way every part of the file layer makes a path.
#ifndef KESTRUNE_FILE_PATHS_H
#define KESTRUNE_FILE_PATHS_H

#include <string>

// The name in that folder: joined with the separator the folder's path uses (a backslash where
// it has one, as Windows paths do, else a slash), and the name alone where the folder is empty.
std::string JoinPath(const std::string& folder, const std::string& name);

#endif
