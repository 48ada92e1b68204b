// The operating system's file calls, as the movie file needs them. One implementation per
// platform (platform_file_posix.cpp, platform_file_windows.cpp); nothing else in the tool calls
// the system's file API.
#ifndef KESTRUNE_TOOL_PLATFORM_FILE_H
#define KESTRUNE_TOOL_PLATFORM_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

// A file descriptor on POSIX, a HANDLE on Windows.
using FileHandle = std::intptr_t;
constexpr FileHandle kNoFile = -1;

struct FileFacts {
  std::uint64_t size = 0;
  std::uint64_t link_count = 1;
};

// Opens path for reading; false unless it is a regular file. Never waits on a pipe.
bool OpenRegularFile(const char* path, FileHandle& file, FileFacts& facts);

// Opens the existing file at path for writing, without truncating it.
bool OpenForWriting(const char* path, FileHandle& file);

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
bool CloseFile(FileHandle& file);  // checked; the handle is gone either way
void CloseQuietly(FileHandle& file);

// A new file beside the movie, to be renamed over it once it is complete.
struct TempFile {
  FileHandle file = kNoFile;
  std::string path;    // the temporary file
  std::string target;  // the file it replaces: the movie, through any symbolic links
};

enum class TempResult { kCreated, kFolderNotWritable, kFailed };

// Creates the temporary file exclusively beside the file that movie_path names, gives it the
// movie's permissions (and owner where the process may), and makes sure that an interrupt
// (Ctrl-C, a termination request, a closed terminal) removes it. movie is the open movie.
TempResult CreateTempBeside(const char* movie_path, FileHandle movie, TempFile& temp);

// Puts the complete, synced and closed temporary file in the target's place in one step, and
// makes the change durable.
bool ReplaceWithTemp(TempFile& temp);

// Closes and removes the temporary file.
void DiscardTemp(TempFile& temp);

#endif
