// The disk of a whole-program fuzz target: the tests' scripted file system, in memory and with no
// script, made anew for each input so that nothing of one run reaches the next. The programs run
// on it in the fuzzer's process without touching a file, a folder or a signal handler of their
// own.
#ifndef KESTRUNE_FUZZ_FAKE_DISK_H
#define KESTRUNE_FUZZ_FAKE_DISK_H

#include <cstddef>
#include <memory>
#include <string>

#include "fuzz/check.h"
#include "tests/fake_file_system.h"

inline std::unique_ptr<FakeFileSystem>& DiskSlot() {
  static std::unique_ptr<FakeFileSystem> disk;
  return disk;
}

// The disk of the current input.
inline FakeFileSystem& Disk() {
  return *DiskSlot();
}

// An empty disk for the next input.
inline void NewDisk() {
  DiskSlot() = std::make_unique<FakeFileSystem>();
}

// Puts bytes at name in the movie folder, in place of whatever was there.
inline void WriteWhole(const std::string& name, const Bytes& bytes) {
  Disk().AddFile(name, FakeBytes(bytes.begin(), bytes.end()));
}

inline Bytes ReadWhole(const std::string& name) {
  const FakeBytes content = Disk().Content(name);
  return Bytes(content.begin(), content.end());
}

// The entries in the movie folder and the runner's state folder together.
inline std::size_t Entries() {
  return Disk().Names(Disk().movies()).size() + Disk().Names(Disk().state()).size();
}

#endif
