// File calls on Windows. Paths are passed to the ANSI ("A") functions unchanged: the
// executable's manifest sets the process code page to UTF-8, so the arguments arrive as UTF-8
// and any file name can be opened and printed as given.
//
// Windows has no *at() calls: the folder is named by the final path of the movie, taken once
// after the lock is held, and every later use of a name is checked against the file IDs (volume
// serial number and file index) of the handles opened at the start.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// winbase.h declares a function OpenFile, which would hide the struct of that name.
#define OpenFile WindowsOpenFile
#include <windows.h>
#undef OpenFile
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "file/platform_file.h"

namespace {

constexpr DWORD kLargestTransfer = DWORD{1} << 30;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The attributes that the movie's replacement keeps.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
constexpr const char kTempMarker[] = ".kestrune-";
constexpr std::size_t kRandomLength = 6;
// NTFS takes 255 UTF-16 units in a name; a UTF-8 name of 255 bytes never needs more.
constexpr std::size_t kLongestName = 255;
constexpr int kNameTries = 100;
// A run that finds the movie replaced under it (by a run that held the lock first) opens the
// new one; this many times at most.
constexpr int kOpenTries = 100;
// Runs on one movie take turns through an exclusive lock on one byte far beyond the end of any
// real movie. Byte-range locks on Windows are mandatory: a lock over the data would make other
// programs' reads of the movie fail for the whole run, and the replace open the movie again.
// One byte that nobody reads or writes serializes the runs and blocks no I/O.
constexpr std::uint64_t kLockOffset = 0x7FFFFFFFFFFFFFFEull;

// The one file the run has named and not yet kept, which the console handler removes: through
// its handle while the run holds it open, else by its name. Only changed with interruptions
// held.
char g_named_path[32768];
HANDLE g_named_handle = INVALID_HANDLE_VALUE;
bool g_named = false;

// Held by the run while it writes over the movie or changes what the console handler removes;
// the console handler takes it for good, so that the run ends only between two such steps.
SRWLOCK g_guard = SRWLOCK_INIT;
int g_hold_depth = 0;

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

// Marks the open file for removal once its last handle is closed, as at the end of the process.
bool RemoveOnClose(HANDLE file) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) !=
         0;
}

void RemoveNamedFile() {
  if (!g_named) {
    return;
  }
  if (g_named_handle != INVALID_HANDLE_VALUE) {
    (void)RemoveOnClose(g_named_handle);
  } else {
    (void)DeleteFileA(g_named_path);
  }
  g_named = false;
}

BOOL WINAPI RemoveNamedFileAndEnd(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Waits for a write over the movie to finish, and keeps the guard: the run takes no
      // further step before the default handler ends the process.
      AcquireSRWLockExclusive(&g_guard);
      RemoveNamedFile();
      break;
    default:
      break;
  }
  return FALSE;
}

void Register(const std::string& path, HANDLE file) {
  std::memcpy(g_named_path, path.c_str(), path.size() + 1);
  g_named_handle = file;
  g_named = true;
}

void Unregister() {
  g_named = false;
  g_named_handle = INVALID_HANDLE_VALUE;
}

std::uint64_t FileIdOf(const BY_HANDLE_FILE_INFORMATION& information) {
  return static_cast<std::uint64_t>(information.nFileIndexHigh) << 32 | information.nFileIndexLow;
}

FileFacts FactsOf(const BY_HANDLE_FILE_INFORMATION& information) {
  FileFacts facts;
  facts.size =
      static_cast<std::uint64_t>(information.nFileSizeHigh) << 32 | information.nFileSizeLow;
  facts.link_count = information.nNumberOfLinks;
  facts.device = information.dwVolumeSerialNumber;
  facts.file_id = FileIdOf(information);
  facts.modified = static_cast<std::int64_t>(
      static_cast<std::uint64_t>(information.ftLastWriteTime.dwHighDateTime) << 32 |
      information.ftLastWriteTime.dwLowDateTime);
  return facts;
}

bool SameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION first{};
  BY_HANDLE_FILE_INFORMATION second{};
  return GetFileInformationByHandle(a, &first) && GetFileInformationByHandle(b, &second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         FileIdOf(first) == FileIdOf(second);
}

// What a path names now, itself and not what a link there points to, for its file ID only.
bool NamesTheSameFile(const std::string& path, HANDLE file) {
  HANDLE entry = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (entry == INVALID_HANDLE_VALUE) {
    return false;
  }
  const bool same = SameFile(entry, file);
  CloseHandle(entry);
  return same;
}

std::string EntryPath(const std::string& folder, const std::string& name) {
  return !folder.empty() && folder.back() == '\\' ? folder + name : folder + "\\" + name;
}

// The movie's folder entry still names the movie that was read, in the folder held at the start.
bool NamesTheMovie(const OpenFile& movie) {
  return NamesTheSameFile(movie.folder_path, Handle(movie.folder)) &&
         NamesTheSameFile(EntryPath(movie.folder_path, movie.name), Handle(movie.file));
}

// The path the handle finally refers to, through any symbolic links, in its "\\?\" form, which
// every call takes as it is and which has no length limit.
bool FinalPath(HANDLE file, std::string& path) {
  std::string buffer(MAX_PATH, '\0');
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleA(file, &buffer[0], static_cast<DWORD>(buffer.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) {
      return false;
    }
    if (length < buffer.size()) {
      path.assign(buffer, 0, length);
      return true;
    }
    buffer.resize(length);  // the size needed, its terminating zero included
  }
}

// A handle on the folder: one that lists it where the user may, so that while the run holds it
// the folder can be neither removed nor renamed, else one that only identifies it.
HANDLE OpenFolder(const std::string& path) {
  HANDLE folder = CreateFileA(path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) {
    folder = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  }
  return folder;
}

// Where the open movie is: the folder and entry of its final path, checked to name the open
// file itself.
bool FindEntry(HANDLE file, OpenFile& movie) {
  std::string full;
  if (!FinalPath(file, full)) {
    return false;
  }
  const std::size_t slash = full.rfind('\\');
  if (slash == std::string::npos) {
    return false;
  }
  movie.name = full.substr(slash + 1);
  movie.folder_path = full.substr(0, slash);
  if (!movie.folder_path.empty() && movie.folder_path.back() == ':') {
    movie.folder_path += '\\';  // the root folder of a drive, not the drive itself
  }
  HANDLE folder = OpenFolder(movie.folder_path);
  if (folder == INVALID_HANDLE_VALUE) {
    return false;
  }
  movie.folder = FromHandle(folder);
  return NamesTheSameFile(EntryPath(movie.folder_path, movie.name), file);
}

// flags: LOCKFILE_EXCLUSIVE_LOCK to change the movie, 0 for the shared lock that reads it.
bool Lock(HANDLE file, DWORD flags) {
  OVERLAPPED position = At(kLockOffset);
  if (LockFileEx(file, flags, 0, 1, 0, &position)) {
    return true;
  }
  // A file system without locks: the run goes on unlocked rather than refuse the movie.
  const DWORD error = GetLastError();
  return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
}

HANDLE OpenMovieFile(const char* path, bool& writable) {
  HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  writable = file != INVALID_HANDLE_VALUE;
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT ||
        error == ERROR_SHARING_VIOLATION) {
      file = CreateFileA(path, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    }
  }
  return file;
}

bool RefusedByTheFolder(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT ||
         error == ERROR_FILENAME_EXCED_RANGE || error == ERROR_INVALID_NAME ||
         error == ERROR_NOT_SUPPORTED;
}

// The name cut where a character of the UTF-8 name would be split.
std::string CutName(const std::string& name, std::size_t length) {
  if (length >= name.size()) {
    return name;
  }
  while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) {
    --length;
  }
  return name.substr(0, length);
}

// "<name>.kestrune-XXXXXX", the name cut short where the longest name requires it.
std::string TemporaryName(const std::string& name) {
  static std::mt19937_64 random{std::random_device{}() ^ GetTickCount64() ^
                                (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32)};
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  const std::size_t suffix = sizeof kTempMarker - 1 + kRandomLength;
  std::string out = CutName(name, kLongestName - suffix) + kTempMarker;
  for (std::size_t i = 0; i < kRandomLength; ++i) {
    out += kDigits[random() % (sizeof kDigits - 1)];
  }
  return out;
}

// The account the run belongs to, as a string SID.
std::string RunnerSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return std::string();
  }
  DWORD size = 0;
  (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  char* text = nullptr;
  std::string sid;
  if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
      ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    sid = text;
    LocalFree(text);
  }
  CloseHandle(token);
  return sid;
}

// Access for the runner alone, as a new file of mode 0600 has on POSIX. The runner's own SID
// rather than OWNER RIGHTS, which wine takes as access for nobody.
PSECURITY_DESCRIPTOR RunnerOnly() {
  const std::string sid = RunnerSid();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const std::string text = "D:P(A;;FA;;;" + sid + ")";
  if (sid.empty() || !ConvertStringSecurityDescriptorToSecurityDescriptorA(
                         text.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return nullptr;
  }
  return descriptor;
}

// Creates a new, uniquely named file in folder_path, open to nobody else for writing or
// removal while the run holds it, and registered for removal on an interruption.
CreateResult CreateNamed(const std::string& folder_path, const std::string& movie_name,
                         NewFile& created) {
  PSECURITY_DESCRIPTOR descriptor = RunnerOnly();
  if (descriptor == nullptr) {
    return CreateResult::kFailed;
  }
  SECURITY_ATTRIBUTES security{};
  security.nLength = sizeof security;
  security.lpSecurityDescriptor = descriptor;
  CreateResult result = CreateResult::kFailed;
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    const std::string name = TemporaryName(movie_name);
    const std::string path = EntryPath(folder_path, name);
    if (path.size() >= sizeof g_named_path) {
      result = CreateResult::kFolderRefuses;
      break;
    }
    HoldInterruptions();
    HANDLE file =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER,
                    FILE_SHARE_READ, &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = GetLastError();
    if (file != INVALID_HANDLE_VALUE) {
      Register(path, file);
    }
    ReleaseInterruptions();
    if (file != INVALID_HANDLE_VALUE) {
      created.file = FromHandle(file);
      created.folder_path = folder_path;
      created.name = name;
      result = CreateResult::kCreated;
      break;
    }
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      result = RefusedByTheFolder(error) ? CreateResult::kFolderRefuses : CreateResult::kFailed;
      break;
    }
  }
  LocalFree(descriptor);
  return result;
}

std::string TemporaryFolder() {
  char buffer[MAX_PATH + 1];
  const DWORD length = GetTempPathA(sizeof buffer, buffer);
  return length > 0 && length < sizeof buffer ? std::string(buffer, length) : std::string();
}

}  // namespace

void PrepareProcess() {
  // Windows has neither SIGPIPE nor SIGXFSZ: a closed output or a full disk makes a call fail.
  SetConsoleCtrlHandler(RemoveNamedFileAndEnd, TRUE);
}

bool OpenAndLock(const char* path, OpenFile& movie) {
  for (int attempt = 0; attempt < kOpenTries; ++attempt) {
    HANDLE file = OpenMovieFile(path, movie.writable);
    if (file == INVALID_HANDLE_VALUE) {
      return false;
    }
    movie.file = FromHandle(file);
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        !Lock(file, LOCKFILE_EXCLUSIVE_LOCK)) {
      CloseOpenFile(movie);
      return false;
    }
    if (FindEntry(file, movie) && GetFileInformationByHandle(file, &information)) {
      // Windows refuses to write a read-only file, but wine lets its root user open one for
      // writing: the attribute decides either way.
      if ((information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        movie.writable = false;
      }
      movie.facts = FactsOf(information);
      return true;
    }
    // The path names another file now, or none: a run that went first replaced the movie.
    CloseOpenFile(movie);
  }
  return false;
}

void CloseOpenFile(OpenFile& movie) {
  CloseQuietly(movie.file);
  CloseQuietly(movie.folder);
}

bool ReadFacts(FileHandle file, FileFacts& facts) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(Handle(file), &information)) {
    return false;
  }
  facts = FactsOf(information);
  return true;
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
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  return SetFileInformationByHandle(Handle(file), FileEndOfFileInfo, &end, sizeof end) != 0;
}

void CloseSynced(FileHandle& file) {
  CloseQuietly(file);
}

void CloseQuietly(FileHandle& file) {
  if (file != kNoFile) {
    CloseHandle(Handle(file));
    file = kNoFile;
  }
}

void HoldInterruptions() {
  if (g_hold_depth++ == 0) {
    AcquireSRWLockExclusive(&g_guard);
  }
}

void ReleaseInterruptions() {
  if (--g_hold_depth == 0) {
    ReleaseSRWLockExclusive(&g_guard);
  }
}

CreateResult CreateReplacement(const OpenFile& movie, NewFile& replacement) {
  // Windows offers no file without a name: the new movie is named from the start.
  replacement.folder = movie.folder;
  return CreateNamed(movie.folder_path, movie.name, replacement);
}

CreateResult CreateBackup(const OpenFile& movie, NewFile& backup) {
  backup.folder = movie.folder;
  const CreateResult beside = CreateNamed(movie.folder_path, movie.name, backup);
  if (beside != CreateResult::kFolderRefuses) {
    return beside;
  }
  const std::string temporary = TemporaryFolder();
  HANDLE folder = temporary.empty() ? INVALID_HANDLE_VALUE : OpenFolder(temporary);
  if (folder == INVALID_HANDLE_VALUE) {
    backup.folder = kNoFile;
    return CreateResult::kFailed;
  }
  backup.folder = FromHandle(folder);
  backup.own_folder = true;
  if (CreateNamed(temporary, movie.name, backup) != CreateResult::kCreated) {
    CloseQuietly(backup.folder);
    backup.own_folder = false;
    return CreateResult::kFailed;
  }
  return CreateResult::kCreated;
}

namespace {

// The movie's owner, given to file where it differs (which takes a privilege): a new movie owned
// by the runner would let the runner change who may use it.
bool KeepOwner(HANDLE movie, HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR movie_security = nullptr;
  if (GetSecurityInfo(movie, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &movie_security) != ERROR_SUCCESS) {
    return false;
  }
  PSID file_owner = nullptr;
  PSECURITY_DESCRIPTOR file_security = nullptr;
  bool kept = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &file_owner,
                              nullptr, nullptr, nullptr, &file_security) == ERROR_SUCCESS;
  if (kept && !EqualSid(owner, file_owner)) {
    kept = SetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr,
                           nullptr, nullptr) == ERROR_SUCCESS;
  }
  LocalFree(file_security);
  LocalFree(movie_security);
  return kept;
}

}  // namespace

// ReplaceFile gives the replacement the movie's access control list itself, and fails, leaving
// both files as they were, where it cannot (see PutInPlace); until then the replacement is open
// to the runner alone. The owner and the attributes are given here. Wine's replace merges no
// access control list: under wine the new movie keeps the runner-only access.
bool KeepDescription(const OpenFile& movie, FileHandle file) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(Handle(movie.file), &information) ||
      !KeepOwner(Handle(movie.file), Handle(file))) {
    return false;
  }
  FILE_BASIC_INFO basic{};  // zero times: left as they are
  basic.FileAttributes = information.dwFileAttributes & kKeptAttributes;
  if (basic.FileAttributes == 0) {
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  }
  return SetFileInformationByHandle(Handle(file), FileBasicInfo, &basic, sizeof basic) != 0;
}

// The interface lets an implementation update the movie; this one only reads it.
// cppcheck-suppress constParameter
PutResult PutInPlace(OpenFile& movie, NewFile& replacement) {
  HoldInterruptions();
  if (!NamesTheMovie(movie)) {
    ReleaseInterruptions();
    return PutResult::kNotTheSameFile;
  }
  // ReplaceFile opens the replacement itself, and under wine fails while any other handle on it
  // is open; the movie's own handle, which shares removal, and its lock do not stand in its way.
  // The replacement is synced, so closing it loses nothing; from here on an interruption
  // removes it by its name.
  g_named_handle = INVALID_HANDLE_VALUE;
  CloseQuietly(replacement.file);
  const std::string target = EntryPath(movie.folder_path, movie.name);
  const std::string source = EntryPath(replacement.folder_path, replacement.name);
  // Without REPLACEFILE_IGNORE_MERGE_ERRORS: a replacement that could not be given the movie's
  // access control list never takes its place.
  if (ReplaceFileA(target.c_str(), source.c_str(), nullptr, 0, nullptr, nullptr)) {
    Unregister();
    replacement.name.clear();
    ReleaseInterruptions();
    return PutResult::kReplaced;
  }
  const DWORD error = GetLastError();
  if (error != ERROR_UNABLE_TO_MOVE_REPLACEMENT) {
    ReleaseInterruptions();
    // Nothing was changed: the movie keeps its name, and the replacement its own.
    return RefusedByTheFolder(error) || error == ERROR_SHARING_VIOLATION ||
                   error == ERROR_UNABLE_TO_REMOVE_REPLACED
               ? PutResult::kRefused
               : PutResult::kFailed;
  }
  // The old movie is gone and the complete new one still has the temporary name: give it the
  // movie's name, and keep it whatever happens, since it is now the only copy.
  Unregister();
  const bool moved = MoveFileExA(source.c_str(), target.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  replacement.name.clear();
  ReleaseInterruptions();
  return moved ? PutResult::kReplaced : PutResult::kFailed;
}

// Windows offers a program no sync of a folder's entries; NTFS records them in its journal.
bool SyncName(const NewFile& /*file*/) {
  return true;
}

void DiscardNewFile(NewFile& file) {
  HoldInterruptions();
  if (!file.name.empty()) {
    if (file.file != kNoFile) {
      (void)RemoveOnClose(Handle(file.file));
    } else {
      (void)DeleteFileA(EntryPath(file.folder_path, file.name).c_str());
    }
    file.name.clear();
    Unregister();
  }
  ReleaseInterruptions();
  KeepNewFile(file);
}

void KeepNewFile(NewFile& file) {
  HoldInterruptions();
  if (!file.name.empty()) {
    Unregister();
  }
  ReleaseInterruptions();
  CloseQuietly(file.file);
  if (file.own_folder) {
    CloseQuietly(file.folder);
    file.own_folder = false;
  }
  file.folder = kNoFile;
}

bool OpenAndLockShared(const char* path, OpenFile& movie) {
  for (int attempt = 0; attempt < kOpenTries; ++attempt) {
    HANDLE file = CreateFileA(path, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      return false;
    }
    movie.file = FromHandle(file);
    movie.writable = false;
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !Lock(file, 0)) {
      CloseOpenFile(movie);
      return false;
    }
    // What the path names now, through any symbolic link.
    HANDLE named = CreateFileA(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool same = named != INVALID_HANDLE_VALUE && SameFile(named, file);
    if (named != INVALID_HANDLE_VALUE) {
      CloseHandle(named);
    }
    if (same && GetFileInformationByHandle(file, &information)) {
      movie.facts = FactsOf(information);  // as the run that held the lock left it
      return true;
    }
    // The path names another file now, or none: a run that held the lock replaced the movie.
    CloseOpenFile(movie);
  }
  return false;
}
