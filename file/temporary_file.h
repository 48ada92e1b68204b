// The new movie that a run makes beside the old one before it takes the old one's place: one
// place names it, chooses where it goes, and removes it.
//
// It has no name where the system offers unnamed files. Otherwise, and for the moment before it
// takes the movie's place, it is named "<name>.kestrune-new" (journal_record.h), a name the
// movie determines, so that the next run finds with one lookup what a cut-short run left.
#ifndef KESTRUNE_FILE_TEMPORARY_FILE_H
#define KESTRUNE_FILE_TEMPORARY_FILE_H

#include <functional>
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

  // Creates an unnamed file in folder where the system offers one; kNotOffered otherwise.
  CreateResult CreateUnnamed(const FolderEntry& folder);
  // Creates a new file of that name, registered for removal; kFolderRefuses where the name is
  // taken.
  CreateResult CreateNamed(const FolderEntry& entry);
  // Gives the unnamed file that name in its folder, registered for removal; kRefused where the
  // name is taken.
  NameResult Link(const std::string& name);
  // Puts the named file in the movie's place, in one step (see FileSystem::RenameOver).
  NameResult RenameOver(const OpenFile& movie);
  // Exchanges the named file's name with the movie's (see FileSystem::Exchange): on kDone the
  // file's own name holds the old movie, and removing it removes the old movie.
  NameResult Exchange(const OpenFile& movie);

  // Closes and removes the file.
  void Discard();
  // Closes the file and leaves it where it is, for the user to find; its full name.
  std::string Keep();
  // Keep, under the name given instead where it can have it.
  std::string KeepAs(const std::string& name);

 private:
  // Gives the file the name candidate through give. The name is registered for removal before
  // give is called, with interruptions held, so that a signal never misses it; true once the
  // file has it.
  bool GiveName(const FolderEntry& candidate, const std::function<bool()>& give);
  void Close();

  FileSystem& fs_;
  FileHandle file_ = kNoFile;
  FolderEntry entry_;  // the name is empty while the file has none
  NewFileToken token_ = kNoToken;
};

// The new movie, beside the old one: a file with no name where the system offers it (a crash
// then leaves nothing behind), a "new" named one otherwise. kFolderRefuses when the folder takes
// no new file, would keep one that cannot be removed, or holds another entry at that name.
CreateResult CreateReplacement(FileSystem& fs, const OpenFile& movie, TemporaryFile& replacement);

// The name an unnamed new movie takes just before it takes the movie's place.
std::string NewMovieName(const OpenFile& movie);
// The name that the old movie is kept under when the new one's name could not be made durable.
std::string OldMovieName(const OpenFile& movie);

#endif
