// The files a run makes beside the movie or in the temporary folder: the new movie before it
// takes the old one's place, and a copy of the old movie while it is rewritten over itself.
// One place names them, chooses where they go, and removes them.
#ifndef KESTRUNE_FILE_TEMPORARY_FILE_H
#define KESTRUNE_FILE_TEMPORARY_FILE_H

#include <cstddef>
#include <string>

#include "file/file_system.h"
#include "file/new_files.h"

// A file the run made. It removes itself when it goes out of scope unless it was kept or put in
// place; while it has a name, an ending signal removes it too (new_files.h).
class TemporaryFile {
 public:
  explicit TemporaryFile(FileSystem& fs) : fs_(fs) {}
  ~TemporaryFile() { Discard(); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  FileHandle file() const { return file_; }
  const FolderEntry& entry() const { return entry_; }
  bool named() const { return !entry_.name.empty(); }

  // Takes an unnamed file in folder.
  void AdoptUnnamed(FileHandle file, const FolderEntry& folder);
  // Creates a new file named "<movie_name>.kestrune-XXXXXX" in folder, registered for removal.
  CreateResult CreateNamed(const FolderEntry& folder, const std::string& movie_name);
  // Gives the unnamed file such a name in its folder, registered for removal.
  NameResult Link(const std::string& movie_name);
  // Puts the named file in the movie's place, in one step (see FileSystem::RenameOver).
  NameResult RenameOver(const OpenFile& movie);

  // The file's folder was opened for it: it is closed with the file.
  void OwnFolder() { own_folder_ = true; }

  // Closes and removes the file.
  void Discard();
  // Closes the file and leaves it where it is, for the user to find.
  void Keep();

 private:
  void TakeFolder(const FolderEntry& folder, bool own);
  void Close();

  FileSystem& fs_;
  FileHandle file_ = kNoFile;
  FolderEntry entry_;  // the name is empty while the file has none
  bool own_folder_ = false;
  NewFileToken token_ = kNoToken;
};

// "<name>.kestrune-XXXXXX", the name cut where the folder's longest name requires it, never
// inside a UTF-8 character.
std::string TemporaryName(const std::string& name, std::size_t longest);

// The new movie, beside the old one: a file with no name where the system offers it (a crash
// then leaves nothing behind), a uniquely named one otherwise. kFolderRefuses when the folder
// takes no new file, or would keep one that cannot be removed.
CreateResult CreateReplacement(FileSystem& fs, const OpenFile& movie, TemporaryFile& replacement);

// A named copy beside the movie, or in the temporary folder where the movie's folder refuses
// one; meant to survive a crash. Readable by the runner alone.
CreateResult CreateBackup(FileSystem& fs, const OpenFile& movie, TemporaryFile& backup);

#endif
