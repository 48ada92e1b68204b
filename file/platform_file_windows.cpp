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
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "file/paths.h"
#include "file/platform_file.h"

namespace {

constexpr DWORD kLargestTransfer = DWORD{1} << 30;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The attributes that the movie's replacement keeps.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
// How often a run waiting for the lock tries again, in milliseconds.
constexpr DWORD kLockPoll = 50;
// Runs on one movie take turns through an exclusive lock on one byte far beyond the end of any
// real movie. Byte-range locks on Windows are mandatory: a lock over the data would make other
// programs' reads of the movie fail for the whole run, and the replace open the movie again.
// One byte that nobody reads or writes serializes the runs and blocks no I/O.
constexpr std::uint64_t kLockOffset = 0x7FFFFFFFFFFFFFFEull;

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
  facts.owner = kWindowsRunnerId;
  return facts;
}

bool HandlesOfOneFile(HANDLE a, HANDLE b) {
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
  const bool same = HandlesOfOneFile(entry, file);
  CloseHandle(entry);
  return same;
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

bool CannotLock(DWORD error) {
  // A file system without locks.
  return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
}

std::wstring Wide(const std::string& text) {
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (length <= 0) {
    return std::wstring();
  }
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &wide[0], length);
  wide.resize(static_cast<std::size_t>(length - 1));
  return wide;
}

bool RefusedByTheFolder(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT ||
         error == ERROR_FILENAME_EXCED_RANGE || error == ERROR_INVALID_NAME ||
         error == ERROR_NOT_SUPPORTED;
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

// The runner's folder for journals: %LOCALAPPDATA%\kestrune, which is never emptied at a
// restart, unlike the temporary folder.
std::string StateFolder() {
  char buffer[MAX_PATH + 1];
  const DWORD length = GetEnvironmentVariableA("LOCALAPPDATA", buffer, sizeof buffer);
  if (length == 0 || length >= sizeof buffer) {
    return std::string();
  }
  return JoinPath(std::string(buffer, length), "kestrune");
}

// What the entry is, itself and not what a link there names; file is opened with access,
// kNoFile for a look alone.
EntryKind OpenEntryItself(const std::string& path, DWORD access, HANDLE& file, FileFacts& facts) {
  file = CreateFileA(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? EntryKind::kNone
           : error == ERROR_ACCESS_DENIED                                 ? EntryKind::kUnreadable
                                                                          : EntryKind::kFailed;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  const bool regular =
      GetFileInformationByHandle(file, &information) &&
      (information.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
  if (!regular) {
    CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
    return EntryKind::kOther;
  }
  facts = FactsOf(information);
  return EntryKind::kFile;
}

// The movie's owner, given to file where it differs (which takes a privilege): a new movie owned
// by the runner would let the runner change who may use it.
bool CopyOwner(HANDLE movie, HANDLE file) {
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

// A named file the run made, opened again after the replace gave it back untouched.
HANDLE ReopenNewFile(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

class WindowsFileSystem final : public FileSystem {
 public:
  WindowsFileSystem() : FileSystem(SystemProcess()) {}

  std::optional<OpenedFile> OpenForReading(const char* path) override {
    HANDLE file = CreateFileA(path, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      CloseHandle(file);
      return std::nullopt;
    }
    OpenedFile movie;
    movie.file = FromHandle(file);
    movie.facts = FactsOf(information);
    return movie;
  }

  LockResult Lock(FileHandle file, LockKind kind, int wait_seconds) override {
    const DWORD flags =
        (kind == LockKind::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY;
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(wait_seconds) * 1000;
    for (;;) {
      OVERLAPPED position = At(kLockOffset);
      if (LockFileEx(Handle(file), flags, 0, 1, 0, &position)) {
        return LockResult::kLocked;
      }
      const DWORD error = GetLastError();
      if (CannotLock(error)) {
        return LockResult::kNotOffered;
      }
      if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
        return LockResult::kFailed;
      }
      if (GetTickCount64() >= deadline) {
        return LockResult::kBusy;
      }
      Sleep(kLockPoll);
    }
  }

  // The same open file again, for writing: ReOpenFile goes through the handle, not the name.
  // Windows refuses to write a read-only file, but wine lets its root user open one for
  // writing: the attribute decides either way.
  bool OpenForWriting(OpenedFile& movie) override {
    if (movie.write_file != kNoFile) {
      return true;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(Handle(movie.file), &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
      return false;
    }
    HANDLE file = ReOpenFile(Handle(movie.file), GENERIC_READ | GENERIC_WRITE, kShareAll, 0);
    if (file == INVALID_HANDLE_VALUE) {
      return false;
    }
    if (!HandlesOfOneFile(file, Handle(movie.file))) {
      CloseHandle(file);
      return false;
    }
    movie.write_file = FromHandle(file);
    return true;
  }

  // Where the open movie is: the folder and entry of its final path, checked to name the open
  // file itself.
  bool FindEntry(const char* /*path*/, OpenedFile& movie) override {
    std::string full;
    if (!FinalPath(Handle(movie.file), full)) {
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
    return NamesTheSameFile(JoinPath(movie.folder_path, movie.name), Handle(movie.file));
  }

  void Close(FileHandle& file) override {
    if (file != kNoFile) {
      CloseHandle(Handle(file));
      file = kNoFile;
    }
  }

  std::optional<FileFacts> ReadFacts(FileHandle file) override {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(Handle(file), &information)) {
      return std::nullopt;
    }
    return FactsOf(information);
  }

  bool ReadAt(FileHandle file, std::uint8_t* data, std::size_t length,
              std::uint64_t offset) override {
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

  bool WriteAt(FileHandle file, const std::uint8_t* data, std::size_t length,
               std::uint64_t offset) override {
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
                          FileHandle /*to*/, std::uint64_t& /*to_offset*/) override {
    return CopyResult::kNotOffered;
  }

  bool SyncFile(FileHandle file) override { return FlushFileBuffers(Handle(file)) != 0; }

  bool SetFileLength(FileHandle file, std::uint64_t length) override {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    return SetFileInformationByHandle(Handle(file), FileEndOfFileInfo, &end, sizeof end) != 0;
  }

  // Only ever grows the room set aside: a smaller allocation would cut the file.
  bool Reserve(FileHandle file, std::uint64_t length) override {
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(Handle(file), FileStandardInfo, &standard, sizeof standard) ||
        static_cast<std::uint64_t>(standard.AllocationSize.QuadPart) >= length) {
      return true;
    }
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
    if (SetFileInformationByHandle(Handle(file), FileAllocationInfo, &allocation,
                                   sizeof allocation)) {
      return true;
    }
    return GetLastError() != ERROR_DISK_FULL;
  }

  // Windows offers no file without a name: the new movie is named from the start.
  Created CreateUnnamed(FileHandle /*folder*/) override {
    return {CreateResult::kNotOffered, kNoFile};
  }

  // Open to nobody else for writing or removal while the run holds it.
  Created CreateNamed(const FolderEntry& entry) override {
    PSECURITY_DESCRIPTOR descriptor = RunnerOnly();
    if (descriptor == nullptr) {
      return {CreateResult::kFailed, kNoFile};
    }
    SECURITY_ATTRIBUTES security{};
    security.nLength = sizeof security;
    security.lpSecurityDescriptor = descriptor;
    const std::string path = JoinPath(entry.folder_path, entry.name);
    HANDLE created =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER,
                    FILE_SHARE_READ, &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    if (created != INVALID_HANDLE_VALUE) {
      return {CreateResult::kCreated, FromHandle(created)};
    }
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
      return {CreateResult::kExists, kNoFile};
    }
    return {RefusedByTheFolder(error) ? CreateResult::kFolderRefuses : CreateResult::kFailed,
            kNoFile};
  }

  FolderOpened OpenStateFolder(bool create) override {
    const std::string path = StateFolder();
    if (path.empty()) {
      return {};
    }
    if (create) {
      PSECURITY_DESCRIPTOR descriptor = RunnerOnly();
      SECURITY_ATTRIBUTES security{};
      security.nLength = sizeof security;
      security.lpSecurityDescriptor = descriptor;
      (void)CreateDirectoryA(path.c_str(), descriptor != nullptr ? &security : nullptr);
      LocalFree(descriptor);
    }
    HANDLE folder = OpenFolder(path);
    return {folder == INVALID_HANDLE_VALUE ? kNoFile : FromHandle(folder), path};
  }

  // The folder's path is its final path already.
  std::optional<std::string> AbsolutePath(const FolderEntry& folder) override {
    if (folder.folder_path.empty()) {
      return std::nullopt;
    }
    return folder.folder_path;
  }

  FileHandle OpenFolderByPath(const std::string& path) override {
    HANDLE folder = OpenFolder(path);
    return folder == INVALID_HANDLE_VALUE ? kNoFile : FromHandle(folder);
  }

  std::optional<std::vector<std::string>> ListFolder(FileHandle folder) override {
    std::string path;
    if (!FinalPath(Handle(folder), path)) {
      return std::nullopt;
    }
    WIN32_FIND_DATAA found{};
    HANDLE listing = FindFirstFileA((path + "\\*").c_str(), &found);
    if (listing == INVALID_HANDLE_VALUE) {
      return std::nullopt;
    }
    std::vector<std::string> names;
    do {
      const std::string name = found.cFileName;
      if (name != "." && name != "..") {
        names.push_back(name);
      }
    } while (FindNextFileA(listing, &found));
    const bool whole = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(listing);
    if (!whole) {
      return std::nullopt;
    }
    return names;
  }

  // Through the folder held: an entry is looked at only where the folder's path still names
  // that folder.
  EntryFound LookAt(const FolderEntry& entry) override {
    EntryFound found;
    if (entry.folder != kNoFile && !NamesTheSameFile(entry.folder_path, Handle(entry.folder))) {
      return found;
    }
    HANDLE file = INVALID_HANDLE_VALUE;
    found.kind = OpenEntryItself(JoinPath(entry.folder_path, entry.name), FILE_READ_ATTRIBUTES,
                                 file, found.facts);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
    }
    return found;
  }

  // With the right to remove it, which a journal put back needs.
  EntryOpened OpenEntry(const FolderEntry& entry) override {
    EntryOpened opened;
    HANDLE file = INVALID_HANDLE_VALUE;
    opened.kind = OpenEntryItself(JoinPath(entry.folder_path, entry.name), GENERIC_READ | DELETE,
                                  file, opened.facts);
    if (opened.kind == EntryKind::kFile) {
      opened.file = FromHandle(file);
    }
    return opened;
  }

  // NTFS keeps no mark that every tool leaves alone: the journal is found by its name alone.
  MarkRead ReadMark(FileHandle /*file*/) override { return {MarkResult::kNotOffered, {}}; }
  MarkResult SetMark(FileHandle /*file*/, const std::string& /*mark*/) override {
    return MarkResult::kNotOffered;
  }
  bool RemoveMark(FileHandle /*file*/) override { return true; }

  // ReplaceFile gives the replacement the movie's access control list itself, and fails,
  // leaving both files as they were, where it cannot (see RenameOver); until then the
  // replacement is open to the runner alone. The owner and the attributes are given here.
  // Wine's replace merges no access control list: under wine the new movie keeps the
  // runner-only access.
  bool GiveDescription(const OpenedFile& movie, FileHandle file) override {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(Handle(movie.file), &information) ||
        !CopyOwner(Handle(movie.file), Handle(file))) {
      return false;
    }
    FILE_BASIC_INFO basic{};  // zero times: left as they are
    basic.FileAttributes = information.dwFileAttributes & kKeptAttributes;
    if (basic.FileAttributes == 0) {
      basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    return SetFileInformationByHandle(Handle(file), FileBasicInfo, &basic, sizeof basic) != 0;
  }

  // A write on Windows removes nothing that describes the file.
  bool GiveBackAfterWrite(const OpenedFile& /*movie*/, FileHandle /*file*/) override {
    return true;
  }

  NameResult LinkUnnamed(FileHandle /*file*/, const FolderEntry& /*entry*/) override {
    return NameResult::kFailed;  // there are no unnamed files to name
  }

  NameResult Exchange(const FolderEntry& /*from*/, const OpenedFile& /*movie*/) override {
    return NameResult::kNotOffered;
  }

  // Through the file's own handle, which alone may rename it while the run holds it open.
  NameResult RenameWithin(const FolderEntry& from, FileHandle file,
                          const std::string& to_name) override {
    const std::wstring target = Wide(JoinPath(from.folder_path, to_name));
    if (target.empty() || file == kNoFile) {
      return NameResult::kFailed;
    }
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, target.c_str(), target.size() * sizeof(wchar_t));
    if (SetFileInformationByHandle(Handle(file), FileRenameInfo, rename,
                                   static_cast<DWORD>(buffer.size()))) {
      return NameResult::kDone;
    }
    const DWORD error = GetLastError();
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? NameResult::kExists
                                                                       : NameResult::kFailed;
  }

  // ReplaceFile opens the replacement itself, and under wine fails while any other handle on it
  // is open; the movie's own handle, which shares removal, and its lock do not stand in its
  // way. The replacement is synced, so closing it loses nothing; where the replace gives it back
  // untouched, it is opened again.
  NameResult RenameOver(const FolderEntry& from, FileHandle& file,
                        const OpenedFile& movie) override {
    Close(file);
    const std::string target = JoinPath(movie.folder_path, movie.name);
    const std::string source = JoinPath(from.folder_path, from.name);
    // Without REPLACEFILE_IGNORE_MERGE_ERRORS: a replacement that could not be given the
    // movie's access control list never takes its place.
    if (ReplaceFileA(target.c_str(), source.c_str(), nullptr, 0, nullptr, nullptr)) {
      return NameResult::kDone;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_UNABLE_TO_MOVE_REPLACEMENT) {
      // Nothing was changed: the movie keeps its name, and the replacement its own.
      HANDLE reopened = ReopenNewFile(source);
      file = reopened == INVALID_HANDLE_VALUE ? kNoFile : FromHandle(reopened);
      return RefusedByTheFolder(error) || error == ERROR_SHARING_VIOLATION ||
                     error == ERROR_UNABLE_TO_REMOVE_REPLACED
                 ? NameResult::kRefused
                 : NameResult::kFailed;
    }
    // The old movie is gone and the complete new one still has the temporary name: give it the
    // movie's name.
    return MoveFileExA(source.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0
               ? NameResult::kDone
               : NameResult::kLost;
  }

  // Windows offers a program no sync of a folder's entries; NTFS records them in its journal.
  bool SyncFolder(FileHandle /*folder*/, FileHandle /*file*/) override { return true; }

  // Through its handle while the run holds it open (no other handle may remove it), else by
  // its name.
  bool RemoveEntry(FileHandle /*folder*/, const char* folder_path, const char* name,
                   FileHandle file) override {
    if (file != kNoFile) {
      return RemoveOnClose(Handle(file));
    }
    return DeleteFileA(JoinPath(folder_path, name).c_str()) != 0;
  }
};

}  // namespace

FileSystem& SystemFileSystem() {
  static WindowsFileSystem system;
  return system;
}
