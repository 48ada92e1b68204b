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
#include <string>

#include "file/movie_file.h"
#include "file/new_files.h"
#include "file/platform_file.h"

namespace {

// How much the kernel copies between two starts of write-back.
constexpr std::uint64_t kCopyChunk = std::uint64_t{8} << 20;
constexpr std::size_t kLongestName = 255;

int g_hold_depth = 0;
sigset_t g_mask_before_hold;
sigset_t g_ending_set;

int Fd(FileHandle file) {
  return static_cast<int>(file);
}

bool EndsTheProcessWhenSent(int signal_number) {
  switch (signal_number) {
    case SIGKILL:
    case SIGSTOP:
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
    case SIGTRAP:
    case SIGSYS:
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGPIPE:
    case SIGXFSZ:
      return false;
    default:
      return true;
  }
}

void RemoveNewFilesAndEnd(int signal_number) {
  RemoveRegisteredFiles();
  (void)signal(signal_number, SIG_DFL);
  (void)raise(signal_number);  // delivered, with its default action, once the handler returns
}

void RemoveNewFilesAtExit() {
  RemoveRegisteredFiles();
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

bool Lock(int file) {
  while (flock(file, LOCK_EX) != 0) {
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

class PosixFileSystem final : public FileSystem {
 public:
  void PrepareProcess() override {
    (void)signal(SIGPIPE, SIG_IGN);
    (void)signal(SIGXFSZ, SIG_IGN);
    sigemptyset(&g_ending_set);
    const std::vector<int> ending = EndingSignals();
    for (int signal_number : ending) {
      sigaddset(&g_ending_set, signal_number);
    }
    for (int signal_number : ending) {
      struct sigaction current {};
      if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
        continue;  // run under nohup or similar: the signal cannot end the run
      }
      struct sigaction handler {};
      handler.sa_handler = RemoveNewFilesAndEnd;
      handler.sa_mask = g_ending_set;
      sigaction(signal_number, &handler, nullptr);
    }
    std::atexit(RemoveNewFilesAtExit);
  }

  bool OpenAndLock(const char* path, OpenFile& movie) override {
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
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode) || !Lock(file) ||
        fstat(file, &status) != 0) {
      Close(movie.file);
      return false;
    }
    movie.facts = FactsOf(status);
    return true;
  }

  // Where the open movie is: the folder and entry that the path names, through any symbolic
  // links, checked to name the open file itself.
  bool FindEntry(const char* path, OpenFile& movie) override {
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr) {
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
    movie.folder = folder;
    struct stat entry {};
    return fstatat(folder, movie.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
           SameFile(entry, movie.facts);
  }

  void Close(FileHandle& file) override {
    if (file != kNoFile) {
      close(Fd(file));
      file = kNoFile;
    }
  }

  bool ReadFacts(FileHandle file, FileFacts& facts) override {
    struct stat status {};
    if (fstat(Fd(file), &status) != 0) {
      return false;
    }
    facts = FactsOf(status);
    return true;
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

  void StartWriteback(FileHandle file, std::uint64_t offset, std::uint64_t length) override {
#if defined(__linux__)
    (void)sync_file_range(Fd(file), static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
    (void)offset;
    (void)length;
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

  void HoldInterruptions() override {
    if (g_hold_depth++ == 0) {
      sigprocmask(SIG_BLOCK, &g_ending_set, &g_mask_before_hold);
    }
  }

  void ReleaseInterruptions() override {
    if (--g_hold_depth == 0) {
      sigprocmask(SIG_SETMASK, &g_mask_before_hold, nullptr);
    }
  }

  bool FolderKeepsEveryName(FileHandle folder) override {
#if defined(__linux__)
    int flags = 0;
    if (ioctl(Fd(folder), FS_IOC_GETFLAGS, &flags) == 0) {
      return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
    }
#else
    (void)folder;
#endif
    return false;
  }

  std::size_t LongestNameIn(FileHandle folder) override {
    const long longest = fpathconf(Fd(folder), _PC_NAME_MAX);
    return longest > 0 && static_cast<std::size_t>(longest) < kLongestName
               ? static_cast<std::size_t>(longest)
               : kLongestName;
  }

  CreateResult CreateUnnamed(FileHandle folder, FileHandle& file) override {
#if defined(O_TMPFILE)
    const int fd = openat(Fd(folder), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      file = fd;
      return CreateResult::kCreated;
    }
    if (RefusedByTheFolder(errno)) {
      return CreateResult::kFolderRefuses;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return CreateResult::kFailed;
    }
#else
    (void)folder;
    (void)file;
#endif
    return CreateResult::kNotOffered;
  }

  CreateResult CreateNamed(const FolderEntry& entry, FileHandle& file) override {
    const int fd = openat(Fd(entry.folder), entry.name.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) {
      file = fd;
      return CreateResult::kCreated;
    }
    if (errno == EEXIST) {
      return CreateResult::kExists;
    }
    return RefusedByTheFolder(errno) ? CreateResult::kFolderRefuses : CreateResult::kFailed;
  }

  FileHandle OpenTemporaryFolder(std::string& path) override {
    const char* temporary = std::getenv("TMPDIR");
    path = temporary != nullptr && *temporary != '\0' ? temporary : "/tmp";
    const int folder = OpenFolder(path);
    return folder >= 0 ? folder : kNoFile;
  }

  bool KeepDescription(const OpenFile& movie, FileHandle file) override {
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

  bool NamesTheMovie(const OpenFile& movie) override {
    struct stat entry {};
    return fstatat(Fd(movie.folder), movie.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
           SameFile(entry, movie.facts);
  }

  NameResult RenameOver(const FolderEntry& from, FileHandle& /*file*/,
                        const OpenFile& movie) override {
    if (renameat(Fd(from.folder), from.name.c_str(), Fd(movie.folder), movie.name.c_str()) == 0) {
      return NameResult::kDone;
    }
    return RefusedByTheFolder(errno) || errno == EBUSY || errno == EXDEV ? NameResult::kRefused
                                                                         : NameResult::kFailed;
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

std::vector<int> EndingSignals() {
  std::vector<int> ending;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    const bool realtime = signal_number >= SIGRTMIN && signal_number <= SIGRTMAX;
    const bool standard = signal_number < 32;
    if ((realtime || standard) && EndsTheProcessWhenSent(signal_number)) {
      ending.push_back(signal_number);
    }
  }
  return ending;
}

FileSystem& SystemFileSystem() {
  static PosixFileSystem system;
  return system;
}
