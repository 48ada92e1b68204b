// The new movie that a run makes beside the old one before it takes the old one's place: one
// place names it, chooses where it goes, and removes it.
//
// It has no name where the system offers unnamed files. Otherwise, and for the moment before it
// takes the movie's place, it is named "<name>.kestrune-new" (journal_record.h), a name the
// movie determines, so that the next run finds with one lookup what a cut-short run left.
//
// A TemporaryFile is itself the entry of the list of new files (new_files.h) that an ending
// signal walks, and passes through these states:
// - empty: no file, at first and once it is closed;
// - unnamed: open with no name (CreateUnnamed). A crash leaves nothing behind, so it is not
//   in the list;
// - named: open under a name that only this run uses (CreateNamed, or Link of an unnamed
//   one), and in the list: an ending signal removes the name. It joins the list with
//   interruptions held, just before the call that gives the name, and leaves it again if that
//   call fails, so that a signal never misses a name nor removes another file's;
// - in place: RenameOver gave it the movie's name, or left it the only whole movie (kLost).
//   Off the list: never removed;
// - kept: Keep or KeepAs closed it and left it where it is, for the user to find. Off the list.
// Whatever the state, it goes out of scope closed, and removed unless it is in place or kept.
#ifndef KESTRUNE_FILE_TEMPORARY_FILE_H
#define KESTRUNE_FILE_TEMPORARY_FILE_H

#include <functional>
#include <string>

#include "file/file_system.h"
#include "file/new_files.h"

class TemporaryFile {
 public:
  explicit TemporaryFile(FileSystem& fs) : fs_(fs) {}
  ~TemporaryFile() { (void)Discard(); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  FileHandle file() const { return file_; }
  const FolderEntry& entry() const { return entry_; }
  bool named() const { return !entry_.name.empty(); }

  // Creates an unnamed file in folder where the system offers one; kNotOffered otherwise.
  CreateResult CreateUnnamed(const FolderEntry& folder);
  // Creates a new file of that name, in the list; kFolderRefuses where the name is taken.
  CreateResult CreateNamed(const FolderEntry& entry);
  // Gives the unnamed file that name in its folder, in the list; kRefused where the name is
  // taken.
  NameResult Link(const std::string& name);
  // Puts the named file in the movie's place, in one step (see FileSystem::RenameOver).
  NameResult RenameOver(const OpenedFile& movie);
  // Exchanges the named file's name with the movie's (see FileSystem::Exchange): on kDone the
  // file's own name holds the old movie, and removing it removes the old movie.
  NameResult Exchange(const OpenedFile& movie);

  // Closes and removes the file; false when it has a name that could not be removed.
  bool Discard();
  // Closes the file and leaves it where it is, for the user to find; its full name.
  std::string Keep();
  // Keep, under the name given instead where it can have it.
  std::string KeepAs(const std::string& name);

  // The folder the file was made in was opened for it (the state folder): it is closed with it.
  void OwnFolder() { own_folder_ = true; }
  bool owns_folder() const { return own_folder_; }
  // Leaves the list and hands the open file, and the folder where it owns it, to the caller, who
  // closes them: the file keeps its name, and from now on neither a signal nor this object
  // removes it (a journal, once the movie is written over).
  FileHandle Release();

 private:
  friend void RemoveRegisteredFiles();
  friend int RegisteredFileCount();

  // Gives the file the name candidate through give, in the list from just before give is
  // called, with interruptions held; true once the file has it.
  bool GiveName(const FolderEntry& candidate, const std::function<bool()>& give);
  // Joins and leaves the list; call with interruptions held.
  void JoinList();
  void LeaveList();
  void Close();

  FileSystem& fs_;
  FileHandle file_ = kNoFile;
  FolderEntry entry_;  // the name is empty while the file has none
  bool own_folder_ = false;
  // The list: whether this file is in it, and the next one in it.
  bool listed_ = false;
  TemporaryFile* next_ = nullptr;
};

// The new movie, beside the old one: a file with no name where the system offers it (a crash
// then leaves nothing behind), a "new" named one otherwise. kFolderRefuses when the folder takes
// no new file, would keep one that cannot be removed, or holds another entry at that name.
CreateResult CreateReplacement(FileSystem& fs, const OpenedFile& movie, TemporaryFile& replacement);

// The name an unnamed new movie takes just before it takes the movie's place.
std::string NewMovieName(const OpenedFile& movie);
// The name that the old movie is kept under when the new one's name could not be made durable.
std::string OldMovieName(const OpenedFile& movie);

#endif
