// File calls on Windows. Paths are passed to the ANSI ("A") functions unchanged: the
// executable's manifest sets the process code page to UTF-8, so the arguments arrive as UTF-8
// and any file name can be opened and printed as given.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>

#include "tool/platform_file.h"

namespace {

constexpr DWORD kLargestTransfer = DWORD{1} << 30;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The attributes a new file can be given at creation and that the movie's replacement keeps.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
constexpr int kTempNameTries = 100;

// The temporary file that the console handler must remove on Ctrl-C, Ctrl-Break or a closed
// console window. The handler runs on a thread of its own.
char g_temp_path[MAX_PATH * 4];
volatile LONG g_temp_exists = 0;

HANDLE Handle(FileHandle file) {
  return reinterpret_cast<HANDLE>(file);
}
FileHandle FromHandle(HANDLE handle) {
  return reinterpret_cast<FileHandle>(handle);
}

OVERLAPPED At(std::uint64_t offset) {
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(offset);
  position.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return position;
}

BOOL WINAPI RemoveTempOnInterrupt(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
    if (InterlockedExchange(&g_temp_exists, 0) != 0) {
      // The file was opened with FILE_SHARE_DELETE, so it goes once the process has ended.
      DeleteFileA(g_temp_path);
    }
  }
  return FALSE;  // and end the process as usual
}

// The file the movie's handle finally refers to, through any symbolic links.
std::string FinalPath(const char* path, HANDLE movie) {
  char buffer[MAX_PATH * 4];
  const DWORD length =
      GetFinalPathNameByHandleA(movie, buffer, sizeof buffer, FILE_NAME_NORMALIZED);
  if (length == 0 || length >= sizeof buffer) {
    return path;
  }
  std::string final_path(buffer, length);
  // "\\?\C:\..." names a drive path in its long form; the short form serves every call here.
  if (final_path.compare(0, 4, "\\\\?\\") == 0 && final_path.size() > 6 && final_path[5] == ':') {
    final_path.erase(0, 4);
  }
  return final_path;
}

std::string TempNameFor(const std::string& target, unsigned attempt) {
  const unsigned long long seed = GetTickCount64() ^
                                  (static_cast<unsigned long long>(GetCurrentProcessId()) << 20) ^
                                  (static_cast<unsigned long long>(attempt) * 0x9E3779B9u);
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string suffix;
  unsigned long long value = seed;
  for (int i = 0; i < 6; ++i) {
    suffix += kDigits[value % 36];
    value /= 36;
  }
  return target + ".kestrune-" + suffix;
}

}  // namespace

bool OpenRegularFile(const char* path, FileHandle& file, FileFacts& facts) {
  HANDLE handle = CreateFileA(path, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  file = FromHandle(handle);
  if (handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseQuietly(file);
    return false;
  }
  facts.size =
      static_cast<std::uint64_t>(information.nFileSizeHigh) << 32 | information.nFileSizeLow;
  facts.link_count = information.nNumberOfLinks;
  return true;
}

bool OpenForWriting(const char* path, FileHandle& file) {
  file = kNoFile;
  // Windows refuses to write a read-only file; say so before anything else is tried, also
  // where the caller's rights would let the open itself through.
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return false;
  }
  HANDLE handle = CreateFileA(path, GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  file = FromHandle(handle);
  return handle != INVALID_HANDLE_VALUE;
}

bool ReadAt(FileHandle file, std::uint8_t* data, std::size_t length, std::uint64_t offset) {
  while (length > 0) {
    const DWORD want = length < kLargestTransfer ? static_cast<DWORD>(length) : kLargestTransfer;
    OVERLAPPED position = At(offset);
    DWORD got = 0;
    if (!ReadFile(Handle(file), data, want, &got, &position) || got == 0) {
      return false;
    }
    data += got;
    length -= got;
    offset += got;
  }
  return true;
}

bool WriteAt(FileHandle file, const std::uint8_t* data, std::size_t length, std::uint64_t offset) {
  while (length > 0) {
    const DWORD want = length < kLargestTransfer ? static_cast<DWORD>(length) : kLargestTransfer;
    OVERLAPPED position = At(offset);
    DWORD written = 0;
    if (!WriteFile(Handle(file), data, want, &written, &position) || written == 0) {
      return false;
    }
    data += written;
    length -= written;
    offset += written;
  }
  return true;
}

// Windows has no copy of a byte range between two open files; the caller copies through a
// buffer.
CopyResult CopyInKernel(FileHandle /*from*/, std::uint64_t& /*offset*/, std::uint64_t& /*length*/,
                        FileHandle /*to*/, std::uint64_t& /*to_offset*/) {
  return CopyResult::kNotOffered;
}

void StartWriteback(FileHandle /*file*/, std::uint64_t /*offset*/, std::uint64_t /*length*/) {}

bool SyncFile(FileHandle file) {
  return FlushFileBuffers(Handle(file)) != 0;
}

bool SetFileLength(FileHandle file, std::uint64_t length) {
  LARGE_INTEGER position{};
  position.QuadPart = static_cast<LONGLONG>(length);
  return SetFilePointerEx(Handle(file), position, nullptr, FILE_BEGIN) &&
         SetEndOfFile(Handle(file));
}

bool CloseFile(FileHandle& file) {
  const bool closed = CloseHandle(Handle(file)) != 0;
  file = kNoFile;
  return closed;
}

void CloseQuietly(FileHandle& file) {
  if (file != kNoFile) {
    CloseHandle(Handle(file));
    file = kNoFile;
  }
}

TempResult CreateTempBeside(const char* movie_path, FileHandle movie, TempFile& temp) {
  temp.target = FinalPath(movie_path, Handle(movie));
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(Handle(movie), &information)) {
    return TempResult::kFailed;
  }
  const DWORD attributes = (information.dwFileAttributes & kKeptAttributes) | FILE_ATTRIBUTE_NORMAL;
  SetConsoleCtrlHandler(RemoveTempOnInterrupt, TRUE);
  for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
    const std::string name = TempNameFor(temp.target, static_cast<unsigned>(attempt));
    if (name.size() >= sizeof g_temp_path) {
      return TempResult::kFailed;
    }
    std::memcpy(g_temp_path, name.c_str(), name.size() + 1);
    HANDLE handle = CreateFileA(g_temp_path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE,
                                nullptr, CREATE_NEW, attributes, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      InterlockedExchange(&g_temp_exists, 1);
      temp.file = FromHandle(handle);
      temp.path = name;
      return TempResult::kCreated;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) {
      return TempResult::kFolderNotWritable;
    }
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      return TempResult::kFailed;
    }
  }
  return TempResult::kFailed;
}

bool ReplaceWithTemp(TempFile& temp) {
  // ReplaceFile keeps the movie's attributes, security and creation time.
  if (ReplaceFileA(temp.target.c_str(), temp.path.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                   nullptr, nullptr)) {
    InterlockedExchange(&g_temp_exists, 0);
    return true;
  }
  if (GetLastError() != ERROR_UNABLE_TO_MOVE_REPLACEMENT) {
    return false;  // the movie is untouched
  }
  // The old movie is gone and the complete new one still has the temporary name: give it the
  // movie's name, and keep it whatever happens, since it is now the only copy.
  InterlockedExchange(&g_temp_exists, 0);
  const bool moved = MoveFileExA(temp.path.c_str(), temp.target.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  temp.path.clear();
  return moved;
}

void DiscardTemp(TempFile& temp) {
  CloseQuietly(temp.file);
  if (InterlockedExchange(&g_temp_exists, 0) != 0 && !temp.path.empty()) {
    DeleteFileA(temp.path.c_str());
  }
}
