// File calls on POSIX systems, with Linux's own where they make the replace safer: files with no
// name until they are complete (O_TMPFILE), copies inside the kernel, and file flags.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <acl/libacl.h>
#include <attr/libattr.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file/entry_facts.h"
#include "file/paths.h"
#include "file/platform_file.h"

namespace {

// How much the kernel copies between two starts of write-back.
constexpr std::uint64_t kCopyChunk = std::uint64_t{8} << 20;
// How much of a file a write completes before the disk is asked to start writing it.
constexpr std::uint64_t kWritebackPiece = std::uint64_t{8} << 20;
// A path with more symbolic links than this in a row is refused, as the kernel refuses it.
constexpr int kLongestLinkChain = 40;
// How often a run waiting for the lock tries again.
constexpr std::chrono::milliseconds kLockPoll{50};
constexpr const char kCapability[] = "security.capability";
// The mark that names the journal of a rewrite over itself, on the movie while it lasts.
constexpr const char kJournalMark[] = "user.kestrune.journal";

int Fd(FileHandle file) {
  return static_cast<int>(file);
}

std::int64_t ModificationTime(const struct stat& status) {
  return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

FileFacts FactsOf(const struct stat& status) {
  FileFacts facts;
  facts.size = static_cast<std::uint64_t>(status.st_size);
  facts.link_count = static_cast<std::uint64_t>(status.st_nlink);
  facts.device = static_cast<std::uint64_t>(status.st_dev);
  facts.file_id = static_cast<std::uint64_t>(status.st_ino);
  facts.modified = ModificationTime(status);
  facts.mode = static_cast<std::uint32_t>(status.st_mode & 07777);
  facts.owner = static_cast<std::uint64_t>(status.st_uid);
  facts.group = static_cast<std::uint64_t>(status.st_gid);
  facts.fine_times =
      status.st_mtim.tv_nsec != 0 || status.st_ctim.tv_nsec != 0 || status.st_atim.tv_nsec != 0;
  return facts;
}

// A folder handle for the *at() calls: readable where it can be (so that it can be synced),
// else only a reference to the folder, which is all that a folder without read permission
// allows.
int OpenFolderAt(int base, const std::string& path) {
  const char* name = path.empty() ? "." : path.c_str();
  const int folder = openat(base, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0 || errno != EACCES) {
    return folder;
  }
  return openat(base, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int OpenFolder(const std::string& path) {
  return OpenFolderAt(AT_FDCWD, path);
}

bool CannotLock(int error) {
  return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS;
}

// The file capability a write removes; empty when the file has none.
std::string CapabilityOf(int file) {
#if defined(__linux__)
  char value[256];
  const ssize_t length = fgetxattr(file, kCapability, value, sizeof value);
  if (length > 0) {
    return std::string(value, static_cast<std::size_t>(length));
  }
#else
  (void)file;
#endif
  return std::string();
}

// The folder part and the last part of a path: "a/b/m.swf" gives "a/b" and "m.swf", "m.swf"
// gives "" and "m.swf", "/m.swf" gives "/" and "m.swf".
void SplitPath(const std::string& path, std::string& folder, std::string& name) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folder.clear();
    name = path;
    return;
  }
  folder = slash == 0 ? std::string("/") : path.substr(0, slash);
  name = path.substr(slash + 1);
}

// The target of the symbolic link name in folder, however long.
bool ReadLink(int folder, const std::string& name, std::string& target) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = readlinkat(folder, name.c_str(), &buffer[0], buffer.size());
    if (length < 0) {
      return false;
    }
    if (static_cast<std::size_t>(length) < buffer.size()) {
      target.assign(buffer, 0, static_cast<std::size_t>(length));
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool RefusedByTheFolder(int error) {
  return error == EACCES || error == EPERM || error == EROFS || error == ENAMETOOLONG;
}

// Where the runner's state lives: $XDG_STATE_HOME, which must be absolute to count, else
// ~/.local/state, with the home folder from the user database where $HOME is not absolute.
// A user's entry in the user database, read into a buffer of the caller's, so that readers on
// several threads never share one.
bool LookUpUser(uid_t id, struct passwd& user, std::vector<char>& buffer) {
  buffer.assign(16384, '\0');
  struct passwd* found = nullptr;
  return getpwuid_r(id, &user, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
}

std::string StateHome() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') {
    return state;
  }
  const char* home = std::getenv("HOME");
  std::string base = home != nullptr && home[0] == '/' ? home : std::string();
  if (base.empty()) {
    struct passwd user {};
    std::vector<char> buffer;
    if (!LookUpUser(geteuid(), user, buffer) || user.pw_dir == nullptr || user.pw_dir[0] != '/') {
      return std::string();
    }
    base = user.pw_dir;
  }
  return JoinPath(base, ".local/state");
}

// Makes every missing folder of an absolute path, each with access for the runner alone.
void MakeFolders(const std::string& path) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return;
    }
    if (slash == std::string::npos) {
      return;
    }
  }
}

// Not found, not to be read, or some other failure, for a look at a folder entry.
EntryKind KindOfError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return EntryKind::kNone;
    case EACCES:
    case EPERM:
      return EntryKind::kUnreadable;
    case ELOOP:
      return EntryKind::kOther;
    default:
      return EntryKind::kFailed;
  }
}

#if defined(__linux__)
MarkResult MarkError(int error) {
  return error == ENOTSUP || error == EOPNOTSUPP || error == EPERM ? MarkResult::kNotOffered
                                                                   : MarkResult::kFailed;
}
#endif

#if defined(__linux__)
// The flags that chattr sets and a writable movie may carry: those the kernel lets a user
// change, and No_COW, no compression and the project inheritance, which it does not list so.
// No_COW takes effect only on an empty file: the new file is given it before any data.
constexpr int kSettableFlags =
    FS_FL_USER_MODIFIABLE | FS_NOCOW_FL | FS_NOCOMP_FL | FS_PROJINHERIT_FL;

bool CopyFileFlags(int from, int to) {
  int flags = 0;
  if (ioctl(from, FS_IOC_GETFLAGS, &flags) != 0) {
    return true;  // the file system has no such flags
  }
  const int wanted = flags & kSettableFlags;
  int current = 0;
  if (ioctl(to, FS_IOC_GETFLAGS, &current) != 0) {
    return wanted == 0;
  }
  const int updated = (current & ~kSettableFlags) | wanted;
  return updated == current || ioctl(to, FS_IOC_SETFLAGS, &updated) == 0;
}

// The extended file attributes of xfs, ext4 and btrfs: the project ID, the extent size hint and
// the flags they carry.
bool CopyFsxattr(int from, int to) {
  struct fsxattr wanted {};
  if (ioctl(from, FS_IOC_FSGETXATTR, &wanted) != 0) {
    return true;  // the file system has none
  }
  struct fsxattr current {};
  if (ioctl(to, FS_IOC_FSGETXATTR, &current) != 0) {
    return wanted.fsx_projid == 0 && wanted.fsx_extsize == 0;
  }
  if (current.fsx_projid == wanted.fsx_projid && current.fsx_extsize == wanted.fsx_extsize &&
      current.fsx_xflags == wanted.fsx_xflags) {
    return true;
  }
  current.fsx_projid = wanted.fsx_projid;
  current.fsx_extsize = wanted.fsx_extsize;
  current.fsx_xflags = wanted.fsx_xflags;
  return ioctl(to, FS_IOC_FSSETXATTR, &current) == 0;
}

#endif

// An append-only or immutable folder, through a handle of any kind: statx reads the flags also
// where the ioctl cannot (a folder opened only as a reference).
bool TakesOnlyAppends(int folder) {
#if defined(__linux__)
  struct statx status {};
  if (statx(folder, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &status) == 0) {
    const std::uint64_t both = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    if ((status.stx_attributes_mask & both) == both) {
      return (status.stx_attributes & both) != 0;
    }
  }
  int flags = 0;
  return ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0 &&
         (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
#else
  (void)folder;
  return false;
#endif
}

#if defined(__linux__)
bool OnMemoryFileSystem(const struct statfs& system) {
  return system.f_type == TMPFS_MAGIC || system.f_type == RAMFS_MAGIC;
}

// The upper layer of the overlay mount whose device is `device`, from the mount table
// (/proc/self/mountinfo: "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS ... - TYPE SOURCE SUPER"); empty
// where it is not found.
std::string OverlayUpperLayer(dev_t device) {
  std::ifstream table("/proc/self/mountinfo");
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id;
    std::string parent;
    std::string numbers;
    fields >> id >> parent >> numbers;
    const std::size_t dash = line.find(" - ");
    if (numbers != wanted || dash == std::string::npos) {
      continue;
    }
    std::istringstream rest(line.substr(dash + 3));
    std::string type;
    std::string source;
    std::string super_options;
    rest >> type >> source >> super_options;
    const std::string key = "upperdir=";
    std::size_t at = super_options.find(key);
    if (type != "overlay" || at == std::string::npos) {
      return std::string();
    }
    at += key.size();
    return super_options.substr(at, super_options.find(',', at) - at);
  }
  return std::string();
}

// Whether a restart empties the folder: on a tmpfs or ramfs, or on an overlay whose upper layer,
// where every change goes, is on one (a live system, a container).
bool EmptiedByRestart(int folder, const struct stat& status) {
  struct statfs system {};
  if (fstatfs(folder, &system) != 0) {
    return false;
  }
  if (OnMemoryFileSystem(system)) {
    return true;
  }
  if (system.f_type != OVERLAYFS_SUPER_MAGIC) {
    return false;
  }
  const std::string upper = OverlayUpperLayer(status.st_dev);
  struct statfs upper_system {};
  return !upper.empty() && statfs(upper.c_str(), &upper_system) == 0 &&
         OnMemoryFileSystem(upper_system);
}
#endif

// The facts of an open file, with whether it is on an overlay file system where that can
// matter; of an open folder, with what it takes and whether a restart empties it.
FileFacts FactsOfOpen(int file, const struct stat& status) {
  FileFacts facts = FactsOf(status);
#if defined(__linux__)
  struct statfs system {};
  if (S_ISDIR(status.st_mode)) {
    facts.takes_only_appends = TakesOnlyAppends(file);
    facts.emptied_by_restart = EmptiedByRestart(file, status);
    return facts;
  }
  facts.on_overlay =
      status.st_nlink > 1 && fstatfs(file, &system) == 0 && system.f_type == OVERLAYFS_SUPER_MAGIC;
#else
  (void)file;
#endif
  return facts;
}

// The longest name the folder takes, in bytes.
std::size_t LongestNameIn(int folder) {
  const long longest = fpathconf(folder, _PC_NAME_MAX);
  return longest > 0 && static_cast<std::size_t>(longest) < kLongestNameAnywhere
             ? static_cast<std::size_t>(longest)
             : kLongestNameAnywhere;
}

// Asks the system to start writing the range to the disk; only a hint.
void StartWriteback(int file, std::uint64_t offset, std::uint64_t length) {
#if defined(__linux__)
  (void)sync_file_range(file, static_cast<off_t>(offset), static_cast<off_t>(length),
                        SYNC_FILE_RANGE_WRITE);
#else
  (void)file;
  (void)offset;
  (void)length;
#endif
}

// After a write of length bytes at offset: the pieces of kWritebackPiece bytes that it
// completed go to the disk while the writer makes the rest.
void StartWritebackOfCompletedPieces(int file, std::uint64_t offset, std::uint64_t length) {
  const std::uint64_t from = offset / kWritebackPiece * kWritebackPiece;
  const std::uint64_t to = (offset + length) / kWritebackPiece * kWritebackPiece;
  if (to > from) {
    StartWriteback(file, from, to - from);
  }
}

class PosixFileSystem final : public FileSystem {
 public:
  PosixFileSystem() : FileSystem(SystemProcess()) {}

  std::optional<OpenedFile> OpenForReading(const char* path) override {
    // Non-blocking, so that naming a pipe cannot hang the run before it is refused.
    const int file = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (file < 0) {
      return std::nullopt;
    }
    struct stat status {};
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
      close(file);
      return std::nullopt;
    }
    OpenedFile movie;
    movie.file = file;
    movie.facts = FactsOfOpen(file, status);
    movie.capability = CapabilityOf(file);
    return movie;
  }

  LockResult Lock(FileHandle file, LockKind kind, int wait_seconds) override {
    const int operation = (kind == LockKind::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
    for (;;) {
      if (flock(Fd(file), operation) == 0) {
        return LockResult::kLocked;
      }
      if (CannotLock(errno)) {
        return LockResult::kNotOffered;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) {
        return LockResult::kFailed;
      }
      if (errno == EWOULDBLOCK && std::chrono::steady_clock::now() >= deadline) {
        return LockResult::kBusy;
      }
      std::this_thread::sleep_for(kLockPoll);
    }
  }

  // Through /proc/self/fd, the open file itself, whatever its name names now; by its entry in
  // the folder where there is no /proc, checked to be the same file.
  bool OpenForWriting(OpenedFile& movie) override {
    if (movie.write_file != kNoFile) {
      return true;
    }
    constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    const std::string self = "/proc/self/fd/" + std::to_string(movie.file);
    int file = open(self.c_str(), kFlags);
    if (file < 0 && errno == ENOENT && movie.folder != kNoFile) {
      file = openat(Fd(movie.folder), movie.name.c_str(), kFlags | O_NOFOLLOW);
    }
    if (file < 0) {
      return false;
    }
    struct stat status {};
    if (fstat(file, &status) != 0 || !SameFile(FactsOf(status), movie.facts)) {
      close(file);
      return false;
    }
    movie.write_file = file;
    return true;
  }

  // Where the open movie is, through descriptors alone: the folder that the path names, opened
  // relative to the working folder, and a symbolic link at its end followed from the folder that
  // holds it. The entry found must name the open file itself.
  bool FindEntry(const char* path, OpenedFile& movie) override {
    std::string folder_path;
    std::string name;
    SplitPath(path, folder_path, name);
    int base = AT_FDCWD;
    std::string base_shown;  // how messages name the folder that base holds
    for (int link = 0; link <= kLongestLinkChain; ++link) {
      const int folder = OpenFolderAt(base, folder_path);
      if (base != AT_FDCWD) {
        close(base);
      }
      if (folder < 0) {
        return false;
      }
      const bool absolute = !folder_path.empty() && folder_path[0] == '/';
      const std::string shown = absolute ? folder_path : JoinPath(base_shown, folder_path);
      struct stat entry {};
      if (fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        close(folder);
        return false;
      }
      if (!S_ISLNK(entry.st_mode)) {
        movie.folder = folder;
        movie.folder_path = shown.empty() ? "." : shown;
        movie.name = name;
        movie.longest_name = LongestNameIn(folder);
        return SameFile(FactsOf(entry), movie.facts);
      }
      std::string target;
      if (!ReadLink(folder, name, target)) {
        close(folder);
        return false;
      }
      SplitPath(target, folder_path, name);
      if (!folder_path.empty() && folder_path[0] == '/') {
        close(folder);
        base = AT_FDCWD;
        base_shown.clear();
      } else {
        base = folder;
        base_shown = shown;
      }
    }
    if (base != AT_FDCWD) {
      close(base);
    }
    return false;
  }

  void Close(FileHandle& file) override {
    if (file != kNoFile) {
      close(Fd(file));
      file = kNoFile;
    }
  }

  std::optional<FileFacts> ReadFacts(FileHandle file) override {
    struct stat status {};
    if (fstat(Fd(file), &status) != 0) {
      return std::nullopt;
    }
    return FactsOfOpen(Fd(file), status);
  }

  bool ReadAt(FileHandle file, std::uint8_t* data, std::size_t length,
              std::uint64_t offset) override {
    while (length > 0) {
      const ssize_t got = pread(Fd(file), data, length, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        return false;
      }
      data += got;
      length -= static_cast<std::size_t>(got);
      offset += static_cast<std::uint64_t>(got);
    }
    return true;
  }

  bool WriteAt(FileHandle file, const std::uint8_t* data, std::size_t length,
               std::uint64_t offset) override {
    const std::uint64_t start = offset;
    while (length > 0) {
      const ssize_t written = pwrite(Fd(file), data, length, static_cast<off_t>(offset));
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written <= 0) {
        return false;
      }
      data += written;
      length -= static_cast<std::size_t>(written);
      offset += static_cast<std::uint64_t>(written);
    }
    StartWritebackOfCompletedPieces(Fd(file), start, offset - start);
    return true;
  }

  CopyResult CopyInKernel(FileHandle from, std::uint64_t& offset, std::uint64_t& length,
                          FileHandle to, std::uint64_t& to_offset) override {
#if defined(__linux__)
    while (length > 0) {
      off_t in_offset = static_cast<off_t>(offset);
      off_t out_offset = static_cast<off_t>(to_offset);
      const std::size_t want = static_cast<std::size_t>(length < kCopyChunk ? length : kCopyChunk);
      const ssize_t copied = copy_file_range(Fd(from), &in_offset, Fd(to), &out_offset, want, 0u);
      if (copied < 0 && errno == EINTR) {
        continue;
      }
      if (copied < 0 && (errno == ENOSYS || errno == EXDEV || errno == EINVAL ||
                         errno == EOPNOTSUPP || errno == EPERM)) {
        return CopyResult::kNotOffered;
      }
      if (copied < 0) {
        return CopyResult::kWriteFailed;
      }
      if (copied == 0) {
        return CopyResult::kReadFailed;  // the movie is shorter than it was
      }
      StartWriteback(Fd(to), to_offset, static_cast<std::uint64_t>(copied));
      offset += static_cast<std::uint64_t>(copied);
      to_offset += static_cast<std::uint64_t>(copied);
      length -= static_cast<std::uint64_t>(copied);
    }
    return CopyResult::kCopied;
#else
    (void)from;
    (void)offset;
    (void)length;
    (void)to;
    (void)to_offset;
    return CopyResult::kNotOffered;
#endif
  }

  bool SyncFile(FileHandle file) override {
    while (fsync(Fd(file)) != 0) {
      if (errno != EINTR) {
        return false;
      }
    }
    return true;
  }

  bool SetFileLength(FileHandle file, std::uint64_t length) override {
    return ftruncate(Fd(file), static_cast<off_t>(length)) == 0;
  }

  bool Reserve(FileHandle file, std::uint64_t length) override {
#if defined(__linux__)
    if (length == 0) {
      return true;
    }
    int result = 0;
    do {
      result = fallocate(Fd(file), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
    } while (result != 0 && errno == EINTR);
    return result == 0 || (errno != ENOSPC && errno != EFBIG && errno != EDQUOT);
#else
    (void)file;
    (void)length;
    return true;
#endif
  }

  Created CreateUnnamed(FileHandle folder) override {
#if defined(O_TMPFILE)
    const int fd = openat(Fd(folder), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      return {CreateResult::kCreated, fd};
    }
    if (RefusedByTheFolder(errno)) {
      return {CreateResult::kFolderRefuses, kNoFile};
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return {CreateResult::kFailed, kNoFile};
    }
#else
    (void)folder;
#endif
    return {CreateResult::kNotOffered, kNoFile};
  }

  Created CreateNamed(const FolderEntry& entry) override {
    const int fd = openat(Fd(entry.folder), entry.name.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) {
      return {CreateResult::kCreated, fd};
    }
    if (errno == EEXIST) {
      return {CreateResult::kExists, kNoFile};
    }
    return {RefusedByTheFolder(errno) ? CreateResult::kFolderRefuses : CreateResult::kFailed,
            kNoFile};
  }

  FolderOpened OpenStateFolder(bool create) override {
    const std::string home = StateHome();
    if (home.empty()) {
      return {};
    }
    FolderOpened state{kNoFile, JoinPath(home, "kestrune")};
    if (create) {
      MakeFolders(state.path);
    }
    const int folder = open(state.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
      return state;
    }
    // Only the runner's own folder, which nobody else may reach, keeps the runner's journals.
    struct stat status {};
    if (fstat(folder, &status) != 0 || status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
      close(folder);
      return state;
    }
    state.folder = folder;
    return state;
  }

  std::optional<std::string> AbsolutePath(const FolderEntry& folder) override {
    std::string target;
    if (ReadLink(AT_FDCWD, "/proc/self/fd/" + std::to_string(folder.folder), target) &&
        !target.empty() && target[0] == '/') {
      return target;
    }
    if (!folder.folder_path.empty() && folder.folder_path[0] == '/') {
      return folder.folder_path;
    }
    char* working = getcwd(nullptr, 0);
    if (working == nullptr) {
      return std::nullopt;
    }
    std::string path =
        folder.folder_path == "." ? std::string(working) : JoinPath(working, folder.folder_path);
    std::free(working);
    return path;
  }

  FileHandle OpenFolderByPath(const std::string& path) override {
    const int folder = OpenFolder(path);
    return folder >= 0 ? folder : kNoFile;
  }

  std::optional<std::vector<std::string>> ListFolder(FileHandle folder) override {
    // A listing of its own: reading a folder moves its descriptor's position.
    const int copy = openat(Fd(folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = copy >= 0 ? fdopendir(copy) : nullptr;
    if (listing == nullptr) {
      if (copy >= 0) {
        close(copy);
      }
      return std::nullopt;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const struct dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") {
        names.push_back(name);
      }
    }
    const bool whole = errno == 0;
    closedir(listing);
    if (!whole) {
      return std::nullopt;
    }
    return names;
  }

  EntryFound LookAt(const FolderEntry& entry) override {
    struct stat status {};
    if (fstatat(Fd(entry.folder), entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return {KindOfError(errno), {}};
    }
    if (!S_ISREG(status.st_mode)) {
      return {EntryKind::kOther, {}};
    }
    return {EntryKind::kFile, FactsOf(status)};
  }

  // A look first, so that a device or a pipe is never opened; then the file, checked to be the
  // one looked at.
  EntryOpened OpenEntry(const FolderEntry& entry) override {
    const EntryFound seen = LookAt(entry);
    if (seen.kind != EntryKind::kFile) {
      return {seen.kind, kNoFile, {}};
    }
    const int opened = openat(Fd(entry.folder), entry.name.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (opened < 0) {
      return {KindOfError(errno), kNoFile, {}};
    }
    struct stat status {};
    if (fstat(opened, &status) != 0 || !S_ISREG(status.st_mode) ||
        !SameFile(FactsOf(status), seen.facts)) {
      close(opened);
      return {EntryKind::kOther, kNoFile, {}};
    }
    return {EntryKind::kFile, opened, FactsOf(status)};
  }

  MarkRead ReadMark(FileHandle file) override {
#if defined(__linux__)
    for (;;) {
      const ssize_t size = fgetxattr(Fd(file), kJournalMark, nullptr, 0);
      if (size < 0) {
        return {errno == ENODATA ? MarkResult::kNone : MarkError(errno), {}};
      }
      std::string value(static_cast<std::size_t>(size), '\0');
      const ssize_t got = fgetxattr(Fd(file), kJournalMark, &value[0], value.size());
      if (got >= 0) {
        value.resize(static_cast<std::size_t>(got));
        return {MarkResult::kDone, value};
      }
      if (errno == ENODATA) {
        return {MarkResult::kNone, {}};
      }
      if (errno != ERANGE) {
        return {MarkError(errno), {}};
      }
    }
#else
    (void)file;
    return {MarkResult::kNotOffered, {}};
#endif
  }

  MarkResult SetMark(FileHandle file, const std::string& mark) override {
#if defined(__linux__)
    if (fsetxattr(Fd(file), kJournalMark, mark.data(), mark.size(), 0) == 0) {
      return MarkResult::kDone;
    }
    return MarkError(errno);
#else
    (void)file;
    (void)mark;
    return MarkResult::kNotOffered;
#endif
  }

  bool RemoveMark(FileHandle file) override {
#if defined(__linux__)
    return fremovexattr(Fd(file), kJournalMark) == 0 || errno == ENODATA;
#else
    (void)file;
    return true;
#endif
  }

  // The permission bits come after the last write (GiveBackAfterWrite): until then the new file
  // is open to the runner alone.
  bool GiveDescription(const OpenedFile& movie, FileHandle file) override {
    struct stat original {};
    if (fstat(Fd(movie.file), &original) != 0) {
      return false;
    }
    const int to = Fd(file);
    if (fchown(to, original.st_uid, original.st_gid) != 0) {
      return false;
    }
#if defined(__linux__)
    const int from = Fd(movie.file);
    const char* name = movie.name.c_str();
    return attr_copy_fd(name, from, name, to, nullptr, nullptr) == 0 &&
           perm_copy_fd(name, from, name, to, nullptr) == 0 && CopyFileFlags(from, to) &&
           CopyFsxattr(from, to);
#else
    return true;
#endif
  }

  // A write by a user without the privilege clears the set-user-ID and set-group-ID bits, and
  // the kernel removes a file capability at the first write: both are given back.
  // Only what differs is set: a user may write a movie that another user owns, but not change its
  // mode.
  bool GiveBackAfterWrite(const OpenedFile& movie, FileHandle file) override {
    struct stat status {};
    if (fstat(Fd(file), &status) != 0) {
      return false;
    }
    const mode_t wanted = static_cast<mode_t>(movie.facts.mode);
    if ((status.st_mode & 07777) != wanted && fchmod(Fd(file), wanted) != 0) {
      return false;
    }
#if defined(__linux__)
    if (!movie.capability.empty() && fsetxattr(Fd(file), kCapability, movie.capability.data(),
                                               movie.capability.size(), 0) != 0) {
      return false;
    }
#endif
    return true;
  }

  NameResult LinkUnnamed(FileHandle file, const FolderEntry& entry) override {
    const std::string self = "/proc/self/fd/" + std::to_string(file);
    int linked =
        linkat(AT_FDCWD, self.c_str(), Fd(entry.folder), entry.name.c_str(), AT_SYMLINK_FOLLOW);
    if (linked != 0 && errno == ENOENT) {  // no /proc: the privileged form
      linked = linkat(Fd(file), "", Fd(entry.folder), entry.name.c_str(), AT_EMPTY_PATH);
    }
    if (linked == 0) {
      return NameResult::kDone;
    }
    if (errno == EEXIST) {
      return NameResult::kExists;
    }
    return RefusedByTheFolder(errno) || errno == EMLINK ? NameResult::kRefused
                                                        : NameResult::kFailed;
  }

  NameResult Exchange(const FolderEntry& from, const OpenedFile& movie) override {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
    if (renameat2(Fd(from.folder), from.name.c_str(), Fd(movie.folder), movie.name.c_str(),
                  RENAME_EXCHANGE) == 0) {
      return NameResult::kDone;
    }
    if (errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
      return NameResult::kNotOffered;
    }
    return RefusedByTheFolder(errno) || errno == EBUSY || errno == EXDEV ? NameResult::kRefused
                                                                         : NameResult::kFailed;
#else
    (void)from;
    (void)movie;
    return NameResult::kNotOffered;
#endif
  }

  NameResult RenameOver(const FolderEntry& from, FileHandle& /*file*/,
                        const OpenedFile& movie) override {
    if (renameat(Fd(from.folder), from.name.c_str(), Fd(movie.folder), movie.name.c_str()) == 0) {
      return NameResult::kDone;
    }
    return RefusedByTheFolder(errno) || errno == EBUSY || errno == EXDEV ? NameResult::kRefused
                                                                         : NameResult::kFailed;
  }

  NameResult RenameWithin(const FolderEntry& from, FileHandle /*file*/,
                          const std::string& to_name) override {
    const int folder = Fd(from.folder);
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (renameat2(folder, from.name.c_str(), folder, to_name.c_str(), RENAME_NOREPLACE) == 0) {
      return NameResult::kDone;
    }
    if (errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      return errno == EEXIST ? NameResult::kExists : NameResult::kFailed;
    }
#endif
    if (linkat(folder, from.name.c_str(), folder, to_name.c_str(), 0) != 0) {
      return errno == EEXIST ? NameResult::kExists : NameResult::kFailed;
    }
    if (unlinkat(folder, from.name.c_str(), 0) != 0) {
      (void)unlinkat(folder, to_name.c_str(), 0);  // the link just made, and nothing else
      return NameResult::kFailed;
    }
    return NameResult::kDone;
  }

  // A folder that could not be opened for reading is synced with the rest of its file system.
  bool SyncFolder(FileHandle folder, FileHandle file) override {
    if (fsync(Fd(folder)) == 0) {
      return true;
    }
#if defined(__linux__)
    return syncfs(Fd(file)) == 0;
#else
    (void)file;
    sync();
    return true;
#endif
  }

  bool RemoveEntry(FileHandle folder, const char* /*folder_path*/, const char* name,
                   FileHandle /*file*/) override {
    return unlinkat(Fd(folder), name, 0) == 0;
  }
};

}  // namespace

FileSystem& SystemFileSystem() {
  static PosixFileSystem system;
  return system;
}
