// The seam under the file layer: the calls on files and folders that the movie's file policy
// (movie.h and the modules of its acts) needs, as one interface. The programs use the system's
// implementation (platform_file.h, one per platform); the tests put a scripted one in its place,
// so that a failing call, a movie changed between two calls or a signal at any point is one line
// of a test. The process that the calls run in, with its signals, its clock and its user, is an
// interface of its own (process.h), which the file system hands out.
//
// Each call is one step of the system's own, with no decision of its own: what the facts it
// reads mean (entry_facts.h), which file to make, where, in what order and what to do when a
// step fails is the policy's.
#ifndef KESTRUNE_FILE_FILE_SYSTEM_H
#define KESTRUNE_FILE_FILE_SYSTEM_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "file/process.h"

// A file descriptor on POSIX, a HANDLE on Windows.
using FileHandle = std::intptr_t;
constexpr FileHandle kNoFile = -1;

// What identifies an open file, and what tells whether someone changed it.
struct FileFacts {
  std::uint64_t size = 0;
  std::uint64_t link_count = 1;
  std::uint64_t device = 0;
  std::uint64_t file_id = 0;  // the inode, or the Windows file index
  std::int64_t modified = 0;  // the modification time, in the platform's finest unit
  std::uint32_t mode = 0;     // the permission and set-ID bits (POSIX)
  std::uint64_t owner = 0;    // the owner's user ID (POSIX); the runner's own on Windows
  std::uint64_t group = 0;    // the group ID (POSIX)
  // Whether the file system keeps its times finer than a second: the file's times are not all
  // whole seconds. Where it does, a whole-second modification time (touch -d @N, tar, cp -p
  // from a coarse file system) cannot hide a later write, which gets a fine one.
  bool fine_times = true;
  // On an overlay file system (overlayfs), read for a file with several links only: a first
  // write there may copy the file up from a lower layer, away from its other links.
  bool on_overlay = false;
  // For a folder: whether it is append-only or immutable, and so takes no new name that could
  // later be removed; and whether it is on a file system that a restart empties (tmpfs, ramfs).
  bool takes_only_appends = false;
  bool emptied_by_restart = false;
};

// The longest name that the file systems the programs write to take, in bytes.
constexpr std::size_t kLongestNameAnywhere = 255;

// The owner ID of the system's superuser, whose files every user may trust.
constexpr std::uint64_t kSuperuserId = 0;

// The movie as opened at the start of the run.
struct OpenedFile {
  FileHandle file = kNoFile;        // opened once for reading, and locked for the whole run
  FileHandle write_file = kNoFile;  // the same open file for writing, once a write will happen
  FileHandle folder = kNoFile;  // the folder whose entry `name` named this file when it was locked
  std::string folder_path;      // where that folder was then, for the calls that need a path
  std::string name;             // the entry in that folder (the link's target, for a symbolic link)
  FileFacts facts;              // as they were once the lock was held
  std::string capability;       // the file capability a write removes (security.capability)
  std::size_t longest_name = kLongestNameAnywhere;  // the longest name the folder takes, in bytes
};

// A name in a folder, held by its handle (and its path, for the systems that need one).
struct FolderEntry {
  FileHandle folder = kNoFile;
  std::string folder_path;
  std::string name;
};

enum class CopyResult { kCopied, kReadFailed, kWriteFailed, kNotOffered };

enum class LockKind { kExclusive, kShared };
enum class LockResult {
  kLocked,
  kBusy,
  kNotOffered,  // the file system has no locks (ENOLCK, EOPNOTSUPP, ENOSYS)
  kFailed,
};

enum class CreateResult {
  kCreated,
  kExists,         // a named file: the name is taken
  kNotOffered,     // an unnamed file: the file system offers none
  kFolderRefuses,  // the folder takes no new file
  kFailed,
};

// What a look at a folder entry found, itself and never what a symbolic link there names.
enum class EntryKind {
  kNone,        // no entry of that name
  kFile,        // a regular file
  kOther,       // a symbolic link, a folder, a pipe, a device: never opened
  kUnreadable,  // the runner may not read it, or the folder that holds it
  kFailed,
};

// What a look at a folder entry found: its kind, and its facts where it is a file.
struct EntryFound {
  EntryKind kind = EntryKind::kFailed;
  FileFacts facts;
};

// What an open of a folder entry found: its kind, and the open file and its facts where it is a
// file.
struct EntryOpened {
  EntryKind kind = EntryKind::kFailed;
  FileHandle file = kNoFile;
  FileFacts facts;
};

// A new file: whether it was created, and its open handle where it was.
struct Created {
  CreateResult result = CreateResult::kFailed;
  FileHandle file = kNoFile;
};

// A folder as opened by its path: kNoFile where it could not be, with the path it has or would
// have.
struct FolderOpened {
  FileHandle folder = kNoFile;
  std::string path;
};

// The mark that a movie carries while it is rewritten over itself (an extended attribute).
enum class MarkResult {
  kDone,        // read (found) or set
  kNone,        // the movie carries no mark
  kNotOffered,  // its file system keeps no such marks
  kFailed,
};

// The mark read from a movie, where the result is kDone.
struct MarkRead {
  MarkResult result = MarkResult::kFailed;
  std::string mark;
};

enum class NameResult {
  kDone,
  kExists,      // the new name is taken
  kRefused,     // the system refuses this name or this replace here: nothing was changed
  kFailed,      // nothing was changed
  kLost,        // the old file's name is gone and the new file kept its own (Windows' replace)
  kNotOffered,  // the system has no such call here: nothing was changed
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

  // The process that the calls run in (process.h): its signals, its clock and its user.
  Process& process() const { return process_; }

  // Opens the regular file that path names for reading, and reads its facts. None when it
  // cannot be opened or is not a regular file (a folder, a pipe, a device). Never waits on a
  // pipe.
  virtual std::optional<OpenedFile> OpenForReading(const char* path) = 0;
  // Takes the lock on the open file, held until it is closed: at once, or waiting at most
  // wait_seconds for it. kNotOffered where the file system has no locks.
  virtual LockResult Lock(FileHandle file, LockKind kind, int wait_seconds) = 0;
  // Opens the same open file for writing as well, through the file and not its name, into
  // movie.write_file. False when the user may not write it.
  virtual bool OpenForWriting(OpenedFile& movie) = 0;
  // Finds the folder and the entry in it that path names, through any symbolic links, opens the
  // folder and reads the longest name it takes; false unless that entry names the open file
  // itself.
  virtual bool FindEntry(const char* path, OpenedFile& movie) = 0;
  virtual void Close(FileHandle& file) = 0;

  // The facts of an open file or folder now; none where they cannot be read.
  virtual std::optional<FileFacts> ReadFacts(FileHandle file) = 0;
  // Each handles the whole length or fails; a read fails also at an early end of file. A write
  // that completes a large piece of the file asks the system to start writing that piece to the
  // disk, so that the final sync has little left to wait for.
  virtual bool ReadAt(FileHandle file, std::uint8_t* data, std::size_t length,
                      std::uint64_t offset) = 0;
  virtual bool WriteAt(FileHandle file, const std::uint8_t* data, std::size_t length,
                       std::uint64_t offset) = 0;
  // Copies length bytes from offset in `from` to to_offset in `to` inside the kernel. Where the
  // system offers no such copy it returns kNotOffered, with the arguments moved past what it
  // did copy, for the caller to copy the rest through a buffer.
  virtual CopyResult CopyInKernel(FileHandle from, std::uint64_t& offset, std::uint64_t& length,
                                  FileHandle to, std::uint64_t& to_offset) = 0;
  virtual bool SyncFile(FileHandle file) = 0;
  virtual bool SetFileLength(FileHandle file, std::uint64_t length) = 0;
  // Sets aside room for length bytes of the file from its start, without changing its length,
  // so that a write that cannot fit fails before it begins. False when the room cannot be had;
  // true where the file system cannot set room aside.
  virtual bool Reserve(FileHandle file, std::uint64_t length) = 0;

  // A new file with no name in folder, readable by the runner alone; kNotOffered where the
  // system has no such files.
  virtual Created CreateUnnamed(FileHandle folder) = 0;
  // A new file of that name, which must not exist yet, readable by the runner alone.
  virtual Created CreateNamed(const FolderEntry& entry) = 0;
  // The runner's own folder for journals on persistent storage ($XDG_STATE_HOME/kestrune, else
  // ~/.local/state/kestrune; on Windows under %LOCALAPPDATA%), opened, and made with access for
  // the runner alone when create is set. kNoFile when it is missing, cannot be made, or is not
  // the runner's own folder with access for the runner alone.
  virtual FolderOpened OpenStateFolder(bool create) = 0;
  // The folder's path from the root, for a mark that names a file in it from anywhere; none
  // where it cannot be told.
  virtual std::optional<std::string> AbsolutePath(const FolderEntry& folder) = 0;
  // Opens the folder at an absolute path that AbsolutePath gave; kNoFile when it cannot.
  virtual FileHandle OpenFolderByPath(const std::string& path) = 0;
  // The names in an open folder, without "." and ".."; none where it cannot be listed.
  virtual std::optional<std::vector<std::string>> ListFolder(FileHandle folder) = 0;
  // Looks at entry itself, and reads its facts (its owner among them) where it is a file.
  virtual EntryFound LookAt(const FolderEntry& entry) = 0;
  // Opens entry for reading where it is a regular file, never through a symbolic link and never
  // waiting on a pipe, and reads its facts.
  virtual EntryOpened OpenEntry(const FolderEntry& entry) = 0;
  // The movie's mark: read through any handle on it, set and removed through its write handle.
  virtual MarkRead ReadMark(FileHandle file) = 0;
  virtual MarkResult SetMark(FileHandle file, const std::string& mark) = 0;
  virtual bool RemoveMark(FileHandle file) = 0;
  // Gives the new, empty file everything that describes the movie and that its writing keeps:
  // owner, group, access control lists, extended attributes, file flags and attributes. False
  // when any of it cannot be given.
  virtual bool GiveDescription(const OpenedFile& movie, FileHandle file) = 0;
  // What a write removes (the set-user-ID and set-group-ID bits, the file capability), given
  // back to file (the new movie, or the movie itself) after its last write, with the
  // permission bits.
  virtual bool GiveBackAfterWrite(const OpenedFile& movie, FileHandle file) = 0;

  // Gives an unnamed file a name in its folder.
  virtual NameResult LinkUnnamed(FileHandle file, const FolderEntry& entry) = 0;
  // Exchanges the names of `from` and the movie's entry in one step; kNotOffered where the
  // system has no such exchange.
  virtual NameResult Exchange(const FolderEntry& from, const OpenedFile& movie) = 0;
  // Gives `from`, open as file, the name to_name in the same folder, where no file has it: in one
  // step, or where the file system cannot rename without replacing, a second link and then the
  // removal of the first name; where that removal fails, the second link goes again and the
  // result is kFailed. Either way, never over another file.
  virtual NameResult RenameWithin(const FolderEntry& from, FileHandle file,
                                  const std::string& to_name) = 0;
  // Puts the named, complete and synced file `from` in place of the movie's entry, in one step.
  // file is its open handle, which a system that must close it first sets to kNoFile.
  virtual NameResult RenameOver(const FolderEntry& from, FileHandle& file,
                                const OpenedFile& movie) = 0;
  // Makes the names in folder durable. A folder that cannot be synced itself (one opened only to
  // be referred to) is synced with the rest of the file system that holds file (Linux: syncfs);
  // where the system has no such call, every file system is synced (sync), which reports no
  // failure: true.
  virtual bool SyncFolder(FileHandle folder, FileHandle file) = 0;
  // Removes a name the run gave: name in folder (at folder_path); file is its open handle, or
  // kNoFile. Safe in a signal handler.
  virtual bool RemoveEntry(FileHandle folder, const char* folder_path, const char* name,
                           FileHandle file) = 0;

 protected:
  explicit FileSystem(Process& process) : process_(process) {}

 private:
  Process& process_;
};

#endif
