// The files a run makes beside the movie or in the temporary folder: the new movie before it
// takes the old one's place, and a copy of the old movie while it is rewritten over itself.
// One place names them, chooses where they go, and removes them.
//
// Their names say what they hold:
//   <name>.kestrune-new-XXXXXX   a new movie being written, where the system has no unnamed files
//   <name>.kestrune-part-XXXXXX  a copy of the old movie being written, likewise
//   <name>.kestrune-old-XXXXXX   a whole, synced copy of the old movie
#ifndef KESTRUNE_FILE_TEMPORARY_FILE_H
#define KESTRUNE_FILE_TEMPORARY_FILE_H

#include <cstddef>
#include <functional>
#include <string>

#include "file/file_system.h"
#include "file/new_files.h"

constexpr const char kNewMovieMarker[] = ".kestrune-new-";
constexpr const char kPartialCopyMarker[] = ".kestrune-part-";
constexpr const char kOldCopyMarker[] = ".kestrune-old-";

// What an attempt to give a file a name came to.
enum class NameGiven { kGiven, kTaken, kRefused };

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
  // Creates a new file named "<movie_name><marker>XXXXXX" in folder, registered for removal.
  CreateResult CreateNamed(const FolderEntry& folder, const std::string& movie_name,
                           const char* marker);
  // Gives the unnamed file such a name in its folder, registered for removal.
  NameResult Link(const std::string& movie_name, const char* marker);
  // Gives the named file such a name instead, in the same folder.
  NameResult Rename(const std::string& movie_name, const char* marker);
  // Puts the named file in the movie's place, in one step (see FileSystem::RenameOver).
  NameResult RenameOver(const OpenFile& movie);
  // Exchanges the named file's name with the movie's (see FileSystem::Exchange): on kDone the
  // file's own name holds the old movie, and removing it removes the old movie.
  NameResult Exchange(const OpenFile& movie);

  // The file's folder was opened for it: it is closed with the file.
  void OwnFolder() { own_folder_ = true; }

  // Closes and removes the file.
  void Discard();
  // Closes the file and leaves it where it is, for the user to find; its full name.
  std::string Keep();

 private:
  using NameGiver = std::function<NameGiven(const FolderEntry& candidate)>;
  // Tries fresh names "<movie_name><marker>XXXXXX" in folder until give gives one or fails
  // otherwise than on a taken name. Each name is registered for removal before give is called,
  // with interruptions held, so that a signal never misses it; true once the file has it.
  bool GiveName(const FolderEntry& folder, const std::string& movie_name, const char* marker,
                const NameGiver& give);
  void Close();

  FileSystem& fs_;
  FileHandle file_ = kNoFile;
  FolderEntry entry_;  // the name is empty while the file has none
  bool own_folder_ = false;
  NewFileToken token_ = kNoToken;
};

// "<name><marker>XXXXXX", the name cut where the folder's longest name requires it, never
// inside a UTF-8 character.
std::string TemporaryName(const std::string& name, std::size_t longest, const char* marker);

// What every such name begins with, for that movie name and marker.
std::string TemporaryNamePrefix(const std::string& name, std::size_t longest, const char* marker);

// The new movie, beside the old one: a file with no name where the system offers it (a crash
// then leaves nothing behind), a "new" named one otherwise. kFolderRefuses when the folder takes
// no new file, or would keep one that cannot be removed.
CreateResult CreateReplacement(FileSystem& fs, const OpenFile& movie, TemporaryFile& replacement);

// The file for a copy of the old movie: beside the movie, or in the temporary folder where the
// movie's folder refuses one; unnamed where the system offers it, a "part" named one otherwise.
// NameWholeCopy names it once it is whole and synced.
CreateResult CreateBackup(FileSystem& fs, const OpenFile& movie, TemporaryFile& backup);
NameResult NameWholeCopy(FileSystem& fs, const OpenFile& movie, TemporaryFile& backup);

#endif
