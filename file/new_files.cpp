#include "file/new_files.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <iterator>

namespace {

// A run names at most two files at once (the new movie and a copy of the old one); the room
// left over costs only memory.
constexpr int kSlots = 8;
// The longest folder path and name a slot holds, their terminating zero included: Windows'
// longest path, and the longest name of any file system the programs write to.
constexpr std::size_t kLongestFolderPath = 32768;
constexpr std::size_t kLongestName = 256;

struct Slot {
  volatile std::sig_atomic_t used = 0;
  FileSystem* fs = nullptr;
  FileHandle folder = kNoFile;
  FileHandle file = kNoFile;
  char folder_path[kLongestFolderPath];
  char name[kLongestName];
};

Slot g_slots[kSlots];

bool Fits(const std::string& text, std::size_t room) {
  return text.size() < room && text.find('\0') == std::string::npos;
}

}  // namespace

NewFileToken RegisterNewFile(FileSystem& fs, const FolderEntry& entry, FileHandle file) {
  if (!Fits(entry.folder_path, kLongestFolderPath) || !Fits(entry.name, kLongestName)) {
    return kNoToken;
  }
  static bool g_handlers_in = false;
  if (!g_handlers_in) {
    fs.process().RemoveNewFilesOnEndingSignals();
    g_handlers_in = true;
  }
  for (int token = 0; token < kSlots; ++token) {
    Slot& slot = g_slots[token];
    if (slot.used != 0) {
      continue;
    }
    slot.fs = &fs;
    slot.folder = entry.folder;
    slot.file = file;
    std::memcpy(slot.folder_path, entry.folder_path.c_str(), entry.folder_path.size() + 1);
    std::memcpy(slot.name, entry.name.c_str(), entry.name.size() + 1);
    slot.used = 1;
    return token;
  }
  return kNoToken;
}

void SetRegisteredHandle(NewFileToken token, FileHandle file) {
  if (token >= 0 && token < kSlots) {
    g_slots[token].file = file;
  }
}

void ForgetNewFile(NewFileToken token) {
  if (token >= 0 && token < kSlots) {
    g_slots[token].used = 0;
  }
}

void RemoveRegisteredFiles() {
  for (Slot& slot : g_slots) {
    if (slot.used != 0) {
      (void)slot.fs->RemoveEntry(slot.folder, slot.folder_path, slot.name, slot.file);
      slot.used = 0;
    }
  }
}

int RegisteredFileCount() {
  return static_cast<int>(std::count_if(std::begin(g_slots), std::end(g_slots),
                                        [](const Slot& slot) { return slot.used != 0; }));
}
