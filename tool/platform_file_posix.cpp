// File calls on POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "tool/platform_file.h"

namespace {

// How much the kernel copies between two starts of write-back.
constexpr std::uint64_t kCopyChunk = std::uint64_t{8} << 20;
// Keeps the temporary file's name within the 255 bytes that most file systems allow.
constexpr std::size_t kLongestNameStem = 200;
constexpr const char kTempMarker[] = ".kestrune-XXXXXX";

// The temporary file that a signal handler must remove. Only written with the interrupting
// signals blocked, and read only by the handler.
char g_temp_path[PATH_MAX + sizeof kTempMarker];
volatile sig_atomic_t g_temp_exists = 0;

constexpr int kInterruptingSignals[] = {SIGINT, SIGTERM, SIGHUP};

int Fd(FileHandle file) {
  return static_cast<int>(file);
}

void RemoveTempAndReraise(int signal_number) {
  if (g_temp_exists != 0) {
    unlink(g_temp_path);
    g_temp_exists = 0;
  }
  (void)signal(signal_number, SIG_DFL);
  (void)raise(signal_number);
}

void InstallInterruptHandlers() {
  for (int signal_number : kInterruptingSignals) {
    struct sigaction current {};
    sigaction(signal_number, nullptr, &current);
    if (current.sa_handler == SIG_IGN) {
      continue;  // run under nohup or similar: the signal cannot interrupt us
    }
    struct sigaction handler {};
    handler.sa_handler = RemoveTempAndReraise;
    sigemptyset(&handler.sa_mask);
    sigaction(signal_number, &handler, nullptr);
  }
}

sigset_t BlockInterruptingSignals() {
  sigset_t block;
  sigset_t previous;
  sigemptyset(&block);
  for (int signal_number : kInterruptingSignals) {
    sigaddset(&block, signal_number);
  }
  sigprocmask(SIG_BLOCK, &block, &previous);
  return previous;
}

void RestoreSignalMask(const sigset_t& previous) {
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// The file that the path finally names, through any symbolic links, so that a link stays a
// link and its target receives the new movie.
bool ResolveTarget(const char* path, std::string& target) {
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr) {
    return false;
  }
  target = resolved;
  return true;
}

std::string FolderOf(const std::string& absolute_path) {
  const std::size_t slash = absolute_path.rfind('/');
  return slash == 0 ? std::string("/") : absolute_path.substr(0, slash);
}

bool SyncFolder(const std::string& folder) {
  FileHandle file = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (file < 0) {
    return false;
  }
  const bool synced = SyncFile(file);
  return CloseFile(file) && synced;
}

// The new file gets the old one's owner, group and permission bits; the owner only where the
// process may set it, and the group only where it may.
bool CopyOwnershipAndMode(int fd, const struct stat& original) {
  if (fchown(fd, original.st_uid, original.st_gid) != 0) {
    (void)fchown(fd, static_cast<uid_t>(-1), original.st_gid);
  }
  return fchmod(fd, original.st_mode & 07777) == 0;
}

}  // namespace

bool OpenRegularFile(const char* path, FileHandle& file, FileFacts& facts) {
  // Non-blocking, so that naming a pipe cannot hang the run before it is refused.
  file = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (file < 0) {
    return false;
  }
  struct stat status {};
  if (fstat(Fd(file), &status) != 0 || !S_ISREG(status.st_mode)) {
    CloseQuietly(file);
    return false;
  }
  facts.size = static_cast<std::uint64_t>(status.st_size);
  facts.link_count = static_cast<std::uint64_t>(status.st_nlink);
  return true;
}

bool OpenForWriting(const char* path, FileHandle& file) {
  file = open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  return file >= 0;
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

bool CloseFile(FileHandle& file) {
  const int result = close(Fd(file));
  file = kNoFile;
  // After EINTR the descriptor is gone on Linux; every close here follows a sync, which has
  // already made sure that the data landed.
  return result == 0 || errno == EINTR;
}

void CloseQuietly(FileHandle& file) {
  if (file != kNoFile) {
    close(Fd(file));
    file = kNoFile;
  }
}

TempResult CreateTempBeside(const char* movie_path, FileHandle movie, TempFile& temp) {
  struct stat original {};
  if (fstat(Fd(movie), &original) != 0 || !ResolveTarget(movie_path, temp.target)) {
    return TempResult::kFailed;
  }
  const std::size_t slash = temp.target.rfind('/');
  const std::string name = temp.target.substr(0, slash + 1) +
                           temp.target.substr(slash + 1, kLongestNameStem) + kTempMarker;
  if (name.size() >= sizeof g_temp_path) {
    return TempResult::kFailed;
  }
  InstallInterruptHandlers();
  const sigset_t previous = BlockInterruptingSignals();
  std::memcpy(g_temp_path, name.c_str(), name.size() + 1);
  const int fd = mkostemp(g_temp_path, O_CLOEXEC);
  const int error = errno;
  if (fd >= 0) {
    g_temp_exists = 1;
    temp.path = g_temp_path;
  }
  RestoreSignalMask(previous);
  if (fd < 0) {
    return error == EACCES || error == EPERM ? TempResult::kFolderNotWritable : TempResult::kFailed;
  }
  temp.file = fd;
  if (!CopyOwnershipAndMode(fd, original)) {
    DiscardTemp(temp);
    return TempResult::kFailed;
  }
  return TempResult::kCreated;
}

bool ReplaceWithTemp(TempFile& temp) {
  const sigset_t previous = BlockInterruptingSignals();
  const bool renamed = rename(temp.path.c_str(), temp.target.c_str()) == 0;
  if (renamed) {
    g_temp_exists = 0;
  }
  RestoreSignalMask(previous);
  // The rename is durable only once the folder that records it is synced.
  return renamed && SyncFolder(FolderOf(temp.target));
}

void DiscardTemp(TempFile& temp) {
  CloseQuietly(temp.file);
  const sigset_t previous = BlockInterruptingSignals();
  if (g_temp_exists != 0) {
    unlink(g_temp_path);
    g_temp_exists = 0;
  }
  RestoreSignalMask(previous);
}
