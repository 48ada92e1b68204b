// File calls on POSIX systems, with Linux's own where they make the replace safer: files with no
// name until they are complete (O_TMPFILE), copies inside the kernel, and file flags.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <acl/libacl.h>
#include <attr/libattr.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "file/platform_file.h"

namespace {

// How much the kernel copies between two starts of write-back.
constexpr std::uint64_t kCopyChunk = std::uint64_t{8} << 20;
constexpr const char kTempMarker[] = ".kestrune-";
constexpr std::size_t kRandomLength = 6;
constexpr std::size_t kLongestName = 255;
constexpr int kNameTries = 100;
// A run that finds the movie replaced under it (by a run that held the lock first) opens the
// new one; this many times at most.
constexpr int kOpenTries = 100;

// The signals that end a run by default and that a user or a system may send it. SIGPIPE and
// SIGXFSZ are ignored instead: a closed output or a file size limit makes a call fail.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2};

// The one file the run has named and not yet kept, which an ending signal removes. Only
// changed with the ending signals held.
int g_named_folder = -1;
char g_named_file[kLongestName + 1];
volatile sig_atomic_t g_named = 0;

int g_hold_depth = 0;
sigset_t g_mask_before_hold;

int Fd(FileHandle file) {
  return static_cast<int>(file);
}

void RemoveNamedFileAndEnd(int signal_number) {
  if (g_named != 0) {
    unlinkat(g_named_folder, g_named_file, 0);
    g_named = 0;
  }
  (void)signal(signal_number, SIG_DFL);
  (void)raise(signal_number);  // delivered, with its default action, once the handler returns
}

sigset_t EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : kEndingSignals) {
    sigaddset(&set, signal_number);
  }
  return set;
}

void Register(int folder, const std::string& name) {
  std::memcpy(g_named_file, name.c_str(), name.size() + 1);
  g_named_folder = folder;
  g_named = 1;
}

void Unregister() {
  g_named = 0;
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
  return facts;
}

bool SameFile(const struct stat& status, const FileFacts& facts) {
  return static_cast<std::uint64_t>(status.st_dev) == facts.device &&
         static_cast<std::uint64_t>(status.st_ino) == facts.file_id;
}

// A folder handle for the *at() calls: readable where it can be (so that it can be synced),
// else only a reference to the folder, which is all that a folder without read permission
// allows.
int OpenFolder(const std::string& path) {
  const int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0 || errno != EACCES) {
    return folder;
  }
  return open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Where the open movie is: the folder and entry that the path names, through any symbolic
// links, checked to name the open file itself.
bool FindEntry(const char* path, int file, OpenFile& movie) {
  char resolved[PATH_MAX];
  struct stat status {};
  if (realpath(path, resolved) == nullptr || fstat(file, &status) != 0) {
    return false;
  }
  const std::string full = resolved;
  const std::size_t slash = full.rfind('/');
  movie.folder_path = slash == 0 ? std::string("/") : full.substr(0, slash);
  movie.name = full.substr(slash + 1);
  const int folder = OpenFolder(movie.folder_path);
  if (folder < 0) {
    return false;
  }
  struct stat entry {};
  if (fstatat(folder, movie.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
      entry.st_dev != status.st_dev || entry.st_ino != status.st_ino) {
    close(folder);
    return false;
  }
  movie.folder = folder;
  movie.facts = FactsOf(status);
  return true;
}

// operation: LOCK_EX to change the movie, LOCK_SH to read it.
bool Lock(int file, int operation) {
  while (flock(file, operation) != 0) {
    if (errno == EINTR) {
      continue;
    }
    // A file system without locks: the run goes on unlocked rather than refuse the movie.
    return errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS;
  }
  return true;
}

bool RefusedByTheFolder(int error) {
  return error == EACCES || error == EPERM || error == EROFS || error == ENAMETOOLONG;
}

// An append-only or immutable folder takes no new name that could later be removed.
bool FolderKeepsEveryName(int folder) {
#if defined(__linux__)
  int flags = 0;
  if (ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0) {
    return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
  }
#else
  (void)folder;
#endif
  return false;
}

std::size_t LongestNameIn(int folder) {
  const long longest = fpathconf(folder, _PC_NAME_MAX);
  return longest > 0 && static_cast<std::size_t>(longest) < kLongestName
             ? static_cast<std::size_t>(longest)
             : kLongestName;
}

// "<name>.kestrune-XXXXXX", the name cut short where the folder's longest name requires it.
std::string TemporaryName(const std::string& name, std::size_t longest) {
  static std::mt19937_64 random{std::random_device{}()};
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  const std::size_t suffix = sizeof kTempMarker - 1 + kRandomLength;
  std::string out = name.substr(0, longest > suffix ? longest - suffix : 0) + kTempMarker;
  for (std::size_t i = 0; i < kRandomLength; ++i) {
    out += kDigits[random() % (sizeof kDigits - 1)];
  }
  return out;
}

// Creates a new, uniquely named file in folder, registered for removal on an interruption.
CreateResult CreateNamed(int folder, const std::string& movie_name, NewFile& created) {
  const std::size_t longest = LongestNameIn(folder);
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    const std::string name = TemporaryName(movie_name, longest);
    HoldInterruptions();
    const int fd = openat(folder, name.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    const int error = errno;
    if (fd >= 0) {
      Register(folder, name);
    }
    ReleaseInterruptions();
    if (fd >= 0) {
      created.file = fd;
      created.folder = folder;
      created.name = name;
      return CreateResult::kCreated;
    }
    if (error != EEXIST) {
      return RefusedByTheFolder(error) ? CreateResult::kFolderRefuses : CreateResult::kFailed;
    }
  }
  return CreateResult::kFailed;
}

// Gives the unnamed file a name in its folder, registered for removal on an interruption. False
// with errno set when the folder refuses it.
bool NameUnnamedFile(NewFile& file, const std::string& movie_name) {
  const std::size_t longest = LongestNameIn(Fd(file.folder));
  const std::string self = "/proc/self/fd/" + std::to_string(file.file);
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    const std::string name = TemporaryName(movie_name, longest);
    int linked = linkat(AT_FDCWD, self.c_str(), Fd(file.folder), name.c_str(), AT_SYMLINK_FOLLOW);
    if (linked != 0 && errno == ENOENT) {  // no /proc: the privileged form
      linked = linkat(Fd(file.file), "", Fd(file.folder), name.c_str(), AT_EMPTY_PATH);
    }
    if (linked == 0) {
      Register(Fd(file.folder), name);
      file.name = name;
      return true;
    }
    if (errno != EEXIST) {
      return false;
    }
  }
  errno = EEXIST;
  return false;
}

// The rename is durable once the folder that records it is synced; a folder that could not be
// opened for reading is synced with the rest of its file system.
bool SyncFolder(FileHandle folder, FileHandle file_in_it) {
  if (fsync(Fd(folder)) == 0) {
    return true;
  }
#if defined(__linux__)
  return syncfs(Fd(file_in_it)) == 0;
#else
  (void)file_in_it;
  sync();
  return true;
#endif
}

#if defined(__linux__)
// The flags that chattr sets and a writable movie may carry.
bool KeepFileFlags(int from, int to) {
  int flags = 0;
  if (ioctl(from, FS_IOC_GETFLAGS, &flags) != 0) {
    return true;  // the file system has no such flags
  }
  const int wanted = flags & FS_FL_USER_MODIFIABLE;
  int current = 0;
  if (ioctl(to, FS_IOC_GETFLAGS, &current) != 0) {
    return wanted == 0;
  }
  const int updated = (current & ~FS_FL_USER_MODIFIABLE) | wanted;
  return updated == current || ioctl(to, FS_IOC_SETFLAGS, &updated) == 0;
}
#endif

}  // namespace

void PrepareProcess() {
  (void)signal(SIGPIPE, SIG_IGN);
  (void)signal(SIGXFSZ, SIG_IGN);
  const sigset_t ending = EndingSignals();
  for (int signal_number : kEndingSignals) {
    struct sigaction current {};
    sigaction(signal_number, nullptr, &current);
    if (current.sa_handler == SIG_IGN) {
      continue;  // run under nohup or similar: the signal cannot end the run
    }
    struct sigaction handler {};
    handler.sa_handler = RemoveNamedFileAndEnd;
    handler.sa_mask = ending;
    sigaction(signal_number, &handler, nullptr);
  }
}

bool OpenAndLock(const char* path, OpenFile& movie) {
  for (int attempt = 0; attempt < kOpenTries; ++attempt) {
    // Non-blocking, so that naming a pipe cannot hang the run before it is refused.
    constexpr int kFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int file = open(path, O_RDWR | kFlags);
    movie.writable = file >= 0;
    if (file < 0 && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY ||
                     errno == EISDIR)) {
      file = open(path, O_RDONLY | kFlags);
    }
    if (file < 0) {
      return false;
    }
    movie.file = file;
    struct stat status {};
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode) || !Lock(file, LOCK_EX)) {
      CloseOpenFile(movie);
      return false;
    }
    if (FindEntry(path, file, movie)) {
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
  struct stat status {};
  if (fstat(Fd(file), &status) != 0) {
    return false;
  }
  facts = FactsOf(status);
  return true;
}

bool ReadAt(FileHandle file, std::uint8_t* data, std::size_t length, std::uint64_t offset) {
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

bool WriteAt(FileHandle file, const std::uint8_t* data, std::size_t length, std::uint64_t offset) {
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
  return true;
}

CopyResult CopyInKernel(FileHandle from, std::uint64_t& offset, std::uint64_t& length,
                        FileHandle to, std::uint64_t& to_offset) {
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
    StartWriteback(to, to_offset, static_cast<std::uint64_t>(copied));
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

void StartWriteback(FileHandle file, std::uint64_t offset, std::uint64_t length) {
#if defined(__linux__)
  (void)sync_file_range(Fd(file), static_cast<off_t>(offset), static_cast<off_t>(length),
                        SYNC_FILE_RANGE_WRITE);
#else
  (void)file;
  (void)offset;
  (void)length;
#endif
}

bool SyncFile(FileHandle file) {
  while (fsync(Fd(file)) != 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool SetFileLength(FileHandle file, std::uint64_t length) {
  return ftruncate(Fd(file), static_cast<off_t>(length)) == 0;
}

void CloseSynced(FileHandle& file) {
  CloseQuietly(file);
}

void CloseQuietly(FileHandle& file) {
  if (file != kNoFile) {
    close(Fd(file));
    file = kNoFile;
  }
}

void HoldInterruptions() {
  if (g_hold_depth++ == 0) {
    const sigset_t ending = EndingSignals();
    sigprocmask(SIG_BLOCK, &ending, &g_mask_before_hold);
  }
}

void ReleaseInterruptions() {
  if (--g_hold_depth == 0) {
    sigprocmask(SIG_SETMASK, &g_mask_before_hold, nullptr);
  }
}

CreateResult CreateReplacement(const OpenFile& movie, NewFile& replacement) {
  const int folder = Fd(movie.folder);
  if (FolderKeepsEveryName(folder)) {
    return CreateResult::kFolderRefuses;
  }
#if defined(O_TMPFILE)
  const int fd = openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    replacement.file = fd;
    replacement.folder = folder;
    replacement.folder_path = movie.folder_path;
    return CreateResult::kCreated;
  }
  if (RefusedByTheFolder(errno)) {
    return CreateResult::kFolderRefuses;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return CreateResult::kFailed;
  }
#endif
  replacement.folder_path = movie.folder_path;
  return CreateNamed(folder, movie.name, replacement);
}

CreateResult CreateBackup(const OpenFile& movie, NewFile& backup) {
  if (!FolderKeepsEveryName(Fd(movie.folder))) {
    backup.folder_path = movie.folder_path;
    const CreateResult beside = CreateNamed(Fd(movie.folder), movie.name, backup);
    if (beside != CreateResult::kFolderRefuses) {
      return beside;
    }
  }
  const char* temporary = std::getenv("TMPDIR");
  backup.folder_path = temporary != nullptr && *temporary != '\0' ? temporary : "/tmp";
  const int folder = OpenFolder(backup.folder_path);
  if (folder < 0) {
    return CreateResult::kFailed;
  }
  backup.own_folder = true;
  const CreateResult created = CreateNamed(folder, movie.name, backup);
  if (created != CreateResult::kCreated) {
    close(folder);
    backup.own_folder = false;
    return CreateResult::kFailed;
  }
  return created;
}

bool KeepDescription(const OpenFile& movie, FileHandle file) {
  struct stat original {};
  if (fstat(Fd(movie.file), &original) != 0) {
    return false;
  }
  const int to = Fd(file);
  // The owner first: changing it clears the set-user-ID and set-group-ID bits.
  if (fchown(to, original.st_uid, original.st_gid) != 0) {
    return false;
  }
#if defined(__linux__)
  const int from = Fd(movie.file);
  const char* name = movie.name.c_str();
  if (attr_copy_fd(name, from, name, to, nullptr, nullptr) != 0 ||
      perm_copy_fd(name, from, name, to, nullptr) != 0 || !KeepFileFlags(from, to)) {
    return false;
  }
#endif
  return fchmod(to, original.st_mode & 07777) == 0;
}

PutResult PutInPlace(OpenFile& movie, NewFile& replacement) {
  HoldInterruptions();
  struct stat entry {};
  if (fstatat(Fd(movie.folder), movie.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameFile(entry, movie.facts)) {
    ReleaseInterruptions();
    return PutResult::kNotTheSameFile;
  }
  if (replacement.name.empty() && !NameUnnamedFile(replacement, movie.name)) {
    const int error = errno;
    ReleaseInterruptions();
    return RefusedByTheFolder(error) || error == EMLINK ? PutResult::kRefused : PutResult::kFailed;
  }
  if (renameat(Fd(replacement.folder), replacement.name.c_str(), Fd(movie.folder),
               movie.name.c_str()) != 0) {
    const int error = errno;
    ReleaseInterruptions();
    return RefusedByTheFolder(error) || error == EBUSY || error == EXDEV ? PutResult::kRefused
                                                                         : PutResult::kFailed;
  }
  Unregister();
  replacement.name.clear();
  ReleaseInterruptions();
  // The new movie holds the name from here on, whatever the folder's sync says: a failed sync
  // can only mean that a crash now might bring the old movie back.
  (void)SyncFolder(movie.folder, replacement.file);
  CloseSynced(replacement.file);
  return PutResult::kReplaced;
}

bool SyncName(const NewFile& file) {
  return SyncFolder(file.folder, file.file);
}

void DiscardNewFile(NewFile& file) {
  HoldInterruptions();
  if (!file.name.empty()) {
    unlinkat(Fd(file.folder), file.name.c_str(), 0);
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
    const int file = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (file < 0) {
      return false;
    }
    movie.file = file;
    movie.writable = false;
    struct stat status {};
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode) || !Lock(file, LOCK_SH)) {
      CloseOpenFile(movie);
      return false;
    }
    struct stat named {};
    if (stat(path, &named) == 0 && SameFile(named, FactsOf(status)) && fstat(file, &status) == 0) {
      movie.facts = FactsOf(status);  // as the run that held the lock left it
      return true;
    }
    // The path names another file now, or none: a run that held the lock replaced the movie.
    CloseOpenFile(movie);
  }
  return false;
}
