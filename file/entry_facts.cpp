#include "file/entry_facts.h"

namespace {

#if defined(_WIN32)
// A name is joined to its folder with the separator that the folder's path uses; Windows takes
// either.
std::string Joined(const std::string& folder, const std::string& name) {
  if (folder.empty()) {
    return name;
  }
  const char separator = folder.find('\\') != std::string::npos ? '\\' : '/';
  return folder.back() == separator ? folder + name : folder + separator + name;
}
#endif

}  // namespace

bool SameFile(const FileFacts& one, const FileFacts& other) {
  return one.device == other.device && one.file_id == other.file_id;
}

bool EntryNamesFile(FileSystem& fs, const FolderEntry& entry, const FileFacts& file) {
  const EntryFound named = fs.LookAt(entry);
  return named.kind == EntryKind::kFile && SameFile(named.facts, file);
}

bool FolderTakesOnlyAppends(FileSystem& fs, FileHandle folder) {
  const std::optional<FileFacts> facts = fs.ReadFacts(folder);
  return facts && facts->takes_only_appends;
}

bool FolderEmptiedByRestart(FileSystem& fs, FileHandle folder) {
  const std::optional<FileFacts> facts = fs.ReadFacts(folder);
  return facts && facts->emptied_by_restart;
}

std::string FullName(const FolderEntry& entry) {
#if defined(_WIN32)
  const std::string full = Joined(entry.folder_path, entry.name);
  if (full.rfind("\\\\?\\UNC\\", 0) == 0) {
    return "\\\\" + full.substr(8);
  }
  return full.rfind("\\\\?\\", 0) == 0 ? full.substr(4) : full;
#else
  const std::string folder = entry.folder_path == "." ? std::string() : entry.folder_path;
  if (folder.empty()) {
    return entry.name;
  }
  return folder.back() == '/' ? folder + entry.name : folder + "/" + entry.name;
#endif
}
