/*
 * Answers the file policy's questions from facts read afresh through the FileSystem seam on each
 * call, and keeps no state. Failed reads count as a plain no.
 */
#include "file/entry_facts.h"

#include "file/paths.h"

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
  const std::string full = JoinPath(entry.folder_path, entry.name);
  // Tested before the shorter prefix, which this one also starts with: \\?\UNC\server\share loses
  // eight characters and gets two backslashes back, giving \\server\share.
  if (full.rfind("\\\\?\\UNC\\", 0) == 0) {
    return "\\\\" + full.substr(8);
  }
  return full.rfind("\\\\?\\", 0) == 0 ? full.substr(4) : full;
#else
  return JoinPath(entry.folder_path == "." ? std::string() : entry.folder_path, entry.name);
#endif
}
