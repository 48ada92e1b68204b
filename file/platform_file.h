// The operating system's file calls, as the movie file needs them. One implementation per
// platform (platform_file_posix.cpp, platform_file_windows.cpp); nothing else in the programs
// calls the system's file API.
//
// The movie is opened once, by the name the user gave; from then on everything goes through
// that open file and a handle on the folder that held it, never through the name again.
#ifndef KESTRUNE_FILE_PLATFORM_FILE_H
#define KESTRUNE_FILE_PLATFORM_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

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
};

// The movie as opened at the start of the run.
struct OpenFile {
  FileHandle file = kNoFile;    // opened once, and locked for the whole run
  FileHandle folder = kNoFile;  // the folder whose entry `name` named this file when it was locked
  std::string folder_path;      // where that folder was then, for the calls that need a path
  std::string name;             // the entry in that folder (the link's target, for a symbolic link)
  bool writable = false;        // opened for writing as well as reading
  FileFacts facts;              // as they were once the lock was held
};

// Readies the process for a run that may rewrite a movie: a pipe closed on its output or a file
// size limit makes a call fail instead of ending the process, and an interruption removes any
// file the run has named but not yet kept. Call once, before anything is printed.
void PrepareProcess();

// Opens the regular file that path names, for reading and writing where the user may write it
// and for reading only otherwise, waits for the exclusive lock on it (held until the file is
// closed, so that runs on one movie take turns), and takes a handle on its folder. False when it
// cannot be opened or is not a regular file (a folder, a pipe, a device). Never waits on a pipe.
bool OpenAndLock(const char* path, OpenFile& movie);
void CloseOpenFile(OpenFile& movie);

// Opens the regular file that path names for reading only and waits for the shared form of the
// lock that OpenAndLock takes, so that it is never read while a run rewrites it; many readers
// hold it at once. No handle on the folder is taken. False as for OpenAndLock.
bool OpenAndLockShared(const char* path, OpenFile& movie);

// The facts of an open file now.
bool ReadFacts(FileHandle file, FileFacts& facts);

// Each of these handles the whole length or fails; a read fails also at an early end of file.
bool ReadAt(FileHandle file, std::uint8_t* data, std::size_t length, std::uint64_t offset);
bool WriteAt(FileHandle file, const std::uint8_t* data, std::size_t length, std::uint64_t offset);

enum class CopyResult { kCopied, kReadFailed, kWriteFailed, kNotOffered };

// Copies length bytes from offset in `from` to to_offset in `to` inside the kernel, so that they
// never pass through this process. Where the system offers no such copy for these files it
// returns kNotOffered, with the arguments moved past what it did copy, for the caller to copy
// the rest through a buffer.
CopyResult CopyInKernel(FileHandle from, std::uint64_t& offset, std::uint64_t& length,
                        FileHandle to, std::uint64_t& to_offset);

// Asks the system to start writing what was just written to disk, so that the disk works while
// the copy goes on and the final sync has little left to wait for. Only a hint.
void StartWriteback(FileHandle file, std::uint64_t offset, std::uint64_t length);

bool SyncFile(FileHandle file);
bool SetFileLength(FileHandle file, std::uint64_t length);
// Closes a file whose content has already been synced: only the sync tells whether it landed.
void CloseSynced(FileHandle& file);
void CloseQuietly(FileHandle& file);

// While held, the signals that would end the run wait, and take effect once released. Held
// around every write over the movie itself, so that it is never left half rewritten.
void HoldInterruptions();
void ReleaseInterruptions();

// A file the run makes. While it has a name and is not kept, an interruption removes it.
struct NewFile {
  FileHandle file = kNoFile;
  FileHandle folder = kNoFile;  // the folder that holds it; owned only when own_folder is set
  bool own_folder = false;
  std::string folder_path;
  std::string name;  // empty while the file has no name
};

enum class CreateResult {
  kCreated,
  kFolderRefuses,  // the folder takes no new file, or would keep one that cannot be removed
  kFailed,
};

// The new movie, beside the old one: a file with no name where the system offers it (a crash
// then leaves nothing behind), a uniquely named one otherwise.
CreateResult CreateReplacement(const OpenFile& movie, NewFile& replacement);

// A named copy beside the movie, or in the temporary folder ($TMPDIR, else /tmp) where the
// movie's folder refuses one; meant to survive a crash. Readable by the runner alone.
CreateResult CreateBackup(const OpenFile& movie, NewFile& backup);

// Gives file everything that describes the movie: owner, group, permission bits, access control
// lists, extended attributes and file flags. False when any of it cannot be given, so that the
// caller never puts in the movie's place a file that others may use more widely than the movie.
bool KeepDescription(const OpenFile& movie, FileHandle file);

enum class PutResult {
  kReplaced,        // the replacement holds the movie's name
  kNotTheSameFile,  // the name no longer names the movie that was read: nothing was changed
  kRefused,         // the system refuses to replace the name this way: nothing was changed
  kFailed,
};

// Checks that the folder entry still names the movie that was read, then puts the complete,
// synced replacement in its place in one step, and makes that durable. The replacement is
// closed and forgotten once it holds the name.
PutResult PutInPlace(OpenFile& movie, NewFile& replacement);

// Makes the name of a synced file durable, by syncing the folder that holds it.
bool SyncName(const NewFile& file);

// Closes and removes a file the run made.
void DiscardNewFile(NewFile& file);

// Closes a file the run made and leaves it where it is, for the user to find.
void KeepNewFile(NewFile& file);

#endif
