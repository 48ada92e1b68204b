// The scratch folder of a fuzz target that runs a program on real files, and the movie file in
// it, written and read back whole.
#ifndef KESTRUNE_FUZZ_FUZZ_FILES_H
#define KESTRUNE_FUZZ_FUZZ_FILES_H

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/check.h"

// The first call to Folder makes a uniquely named directory, and later calls return the same path.
// At exit rmdir removes it only if it is empty, so callers must unlink what they write there.
inline const std::string& Folder() {
  static const std::string folder = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/kestrune-fuzz-XXXXXX";
    Check(mkdtemp(pattern.data()) != nullptr);
    // Static because a handler for atexit cannot capture; built before the handler is registered,
    // so destroyed after it runs.
    static std::string removed_at_exit;
    removed_at_exit = pattern;
    std::atexit([] { rmdir(removed_at_exit.c_str()); });
    return pattern;
  }();
  return folder;
}

inline void WriteWhole(const std::string& path, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
  // Flushing brings out errors still buffered; a failed open fails here too.
  Check(static_cast<bool>(file.flush()));
}

// A file that cannot be opened reads as empty.
inline Bytes ReadWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline int EntriesIn(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    // A folder holding just movie.swf counts 1.
    count += std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0;
  }
  closedir(dir);
  return count;
}

#endif
