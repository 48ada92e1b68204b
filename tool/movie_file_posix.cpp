// The movie file on POSIX systems.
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
#include <string>

#include "tool/movie_file.h"

namespace {

constexpr std::size_t kCopyBlock = std::size_t{1} << 20;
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

bool WriteAll(int fd, const std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, data, length);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    data += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

bool WriteAllAt(int fd, const std::uint8_t* data, std::size_t length, std::uint64_t offset) {
  while (length > 0) {
    const ssize_t written = pwrite(fd, data, length, static_cast<off_t>(offset));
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

// Reads exactly length bytes at offset; false on an error or an early end of file.
bool ReadAllAt(int fd, std::uint8_t* data, std::size_t length, std::uint64_t offset) {
  while (length > 0) {
    const ssize_t got = pread(fd, data, length, static_cast<off_t>(offset));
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

bool SyncFile(int fd) {
  while (fsync(fd) != 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool CloseChecked(int& fd) {
  const int result = close(fd);
  fd = -1;
  // After EINTR the descriptor is gone on Linux and the data may still fail to land; the sync
  // before every close has already made sure it did.
  return result == 0 || errno == EINTR;
}

void CloseQuietly(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

enum class CopyResult { kCopied, kReadFailed, kWriteFailed };

// Starts writing back what was just copied, so that the disk works while the copy goes on and
// the final sync has little left to wait for.
void StartWriteback(int fd, std::uint64_t offset, std::uint64_t length) {
#if defined(__linux__)
  (void)sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                        SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)offset;
  (void)length;
#endif
}

CopyResult CopyByBlocks(int from, std::uint64_t offset, std::uint64_t length, int to,
                        std::uint64_t to_offset) {
  std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[kCopyBlock]);
  if (!block) {
    return CopyResult::kWriteFailed;
  }
  while (length > 0) {
    const std::size_t want = length < kCopyBlock ? static_cast<std::size_t>(length) : kCopyBlock;
    if (!ReadAllAt(from, block.get(), want, offset)) {
      return CopyResult::kReadFailed;
    }
    if (!WriteAll(to, block.get(), want)) {
      return CopyResult::kWriteFailed;
    }
    StartWriteback(to, to_offset, want);
    to_offset += want;
    offset += want;
    length -= want;
  }
  return CopyResult::kCopied;
}

// Appends length bytes of `from`, starting at offset, to `to`, whose end is at to_offset. The
// kernel copies them itself where it can, so the movie's body never passes through this process.
CopyResult CopyRange(int from, std::uint64_t offset, std::uint64_t length, int to,
                     std::uint64_t to_offset) {
#if defined(__linux__)
  while (length > 0) {
    off_t in_offset = static_cast<off_t>(offset);
    const std::size_t want = static_cast<std::size_t>(length < kCopyChunk ? length : kCopyChunk);
    const ssize_t copied = copy_file_range(from, &in_offset, to, nullptr, want, 0u);
    if (copied < 0 && errno == EINTR) {
      continue;
    }
    if (copied < 0 && (errno == ENOSYS || errno == EXDEV || errno == EINVAL ||
                       errno == EOPNOTSUPP || errno == EPERM)) {
      break;  // not offered for these files: copy through a buffer instead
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
#endif
  return CopyByBlocks(from, offset, length, to, to_offset);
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

std::string TempTemplateFor(const std::string& target) {
  const std::size_t slash = target.rfind('/');
  std::string name = target.substr(slash + 1, kLongestNameStem);
  return target.substr(0, slash + 1) + name + kTempMarker;
}

enum class TempResult { kCreated, kFolderNotWritable, kFailed };

// Creates the temporary file exclusively and registers it for removal on an interrupt.
TempResult CreateTemp(const std::string& target, int& fd) {
  const std::string name = TempTemplateFor(target);
  if (name.size() >= sizeof g_temp_path) {
    return TempResult::kFailed;
  }
  const sigset_t previous = BlockInterruptingSignals();
  std::memcpy(g_temp_path, name.c_str(), name.size() + 1);
  fd = mkostemp(g_temp_path, O_CLOEXEC);
  const int error = errno;
  if (fd >= 0) {
    g_temp_exists = 1;
  }
  RestoreSignalMask(previous);
  if (fd >= 0) {
    return TempResult::kCreated;
  }
  return error == EACCES || error == EPERM ? TempResult::kFolderNotWritable : TempResult::kFailed;
}

void RemoveTemp(int& fd) {
  CloseQuietly(fd);
  const sigset_t previous = BlockInterruptingSignals();
  if (g_temp_exists != 0) {
    unlink(g_temp_path);
    g_temp_exists = 0;
  }
  RestoreSignalMask(previous);
}

bool RenameTempOver(const std::string& target) {
  const sigset_t previous = BlockInterruptingSignals();
  const bool renamed = rename(g_temp_path, target.c_str()) == 0;
  if (renamed) {
    g_temp_exists = 0;
  }
  RestoreSignalMask(previous);
  return renamed;
}

bool SyncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool synced = SyncFile(fd);
  return CloseChecked(fd) && synced;
}

// The new file gets the old one's owner, group and permission bits; the owner only where the
// process may set it, and the group only where it may.
bool CopyOwnershipAndMode(int fd, const struct stat& original) {
  if (fchown(fd, original.st_uid, original.st_gid) != 0) {
    (void)fchown(fd, static_cast<uid_t>(-1), original.st_gid);
  }
  return fchmod(fd, original.st_mode & 07777) == 0;
}

WriteResult ToWriteResult(CopyResult result) {
  return result == CopyResult::kReadFailed ? WriteResult::kReadFailed : WriteResult::kWriteFailed;
}

// The header fields keep their length: nothing after them moves, so only they are rewritten.
WriteResult RewriteFieldsInPlace(MovieFile& movie, const ByteBuffer& new_header) {
  const std::uint8_t* fields = new_header.data() + kFrameSizeOffset;
  const std::size_t length = new_header.size() - kFrameSizeOffset;
  if (WriteAllAt(movie.write_fd, fields, length, kFrameSizeOffset) && SyncFile(movie.write_fd) &&
      CloseChecked(movie.write_fd)) {
    return WriteResult::kWritten;
  }
  if (movie.write_fd >= 0) {
    WriteAllAt(movie.write_fd, movie.head + kFrameSizeOffset, length, kFrameSizeOffset);
    SyncFile(movie.write_fd);
  }
  return WriteResult::kWriteFailed;
}

// Rewrites the movie over itself, keeping its inode: used where a new file would break a hard
// link or cannot be created. The whole movie is held in memory first, so the file is cut to
// its new length only once the new content is in place, and can be put back on a failure.
WriteResult RewriteWholeInPlace(MovieFile& movie, const ByteBuffer& new_header,
                                std::uint64_t body_offset) {
  if (movie.size > static_cast<std::uint64_t>(SIZE_MAX)) {
    return WriteResult::kOutOfMemory;
  }
  const std::size_t size = static_cast<std::size_t>(movie.size);
  std::unique_ptr<std::uint8_t[]> image(new (std::nothrow) std::uint8_t[size]);
  if (!image) {
    return WriteResult::kOutOfMemory;
  }
  if (!ReadAllAt(movie.read_fd, image.get(), size, 0)) {
    return WriteResult::kReadFailed;
  }
  const std::size_t body_length = size - static_cast<std::size_t>(body_offset);
  const std::uint64_t new_size = new_header.size() + body_length;
  const int fd = movie.write_fd;
  const bool written =
      WriteAllAt(fd, new_header.data(), new_header.size(), 0) &&
      WriteAllAt(fd, image.get() + body_offset, body_length, new_header.size()) &&
      (new_size >= movie.size || ftruncate(fd, static_cast<off_t>(new_size)) == 0) && SyncFile(fd);
  if (written && CloseChecked(movie.write_fd)) {
    return WriteResult::kWritten;
  }
  if (movie.write_fd >= 0) {
    WriteAllAt(fd, image.get(), size, 0);
    (void)ftruncate(fd, static_cast<off_t>(size));
    SyncFile(fd);
  }
  return WriteResult::kWriteFailed;
}

// Writes the new movie beside the target and renames it over the target, so that the path
// names the complete old movie until the complete new one takes its place.
WriteResult ReplaceThroughTemp(const MovieFile& movie, const ByteBuffer& new_header,
                               std::uint64_t body_offset, const std::string& target,
                               const std::string& folder, const struct stat& original,
                               int temp_fd) {
  CopyResult copied = CopyResult::kWriteFailed;
  if (CopyOwnershipAndMode(temp_fd, original) &&
      WriteAll(temp_fd, new_header.data(), new_header.size())) {
    copied =
        CopyRange(movie.read_fd, body_offset, movie.size - body_offset, temp_fd, new_header.size());
  }
  if (copied != CopyResult::kCopied || !SyncFile(temp_fd) || !CloseChecked(temp_fd)) {
    RemoveTemp(temp_fd);
    return ToWriteResult(copied);
  }
  if (!RenameTempOver(target)) {
    RemoveTemp(temp_fd);
    return WriteResult::kWriteFailed;
  }
  // The rename is durable only once the folder that records it is synced.
  return SyncFolder(folder) ? WriteResult::kWritten : WriteResult::kWriteFailed;
}

}  // namespace

bool OpenMovie(const char* path, MovieFile& movie) {
  movie.path = path;
  // Non-blocking, so that naming a pipe cannot hang the run before it is refused.
  movie.read_fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (movie.read_fd < 0) {
    return false;
  }
  struct stat status {};
  if (fstat(movie.read_fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    CloseQuietly(movie.read_fd);
    return false;
  }
  movie.size = static_cast<std::uint64_t>(status.st_size);
  return true;
}

bool ReadMovieHead(MovieFile& movie) {
  movie.head_length = movie.size < kLongestHeaderPrefix ? static_cast<std::size_t>(movie.size)
                                                        : kLongestHeaderPrefix;
  return ReadAllAt(movie.read_fd, movie.head, movie.head_length, 0);
}

bool OpenMovieForWriting(MovieFile& movie) {
  movie.write_fd = open(movie.path, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  return movie.write_fd >= 0;
}

WriteResult WriteNewMovie(MovieFile& movie, const ByteBuffer& new_header,
                          std::uint64_t body_offset) {
  if (new_header.size() == body_offset) {
    return RewriteFieldsInPlace(movie, new_header);
  }
  struct stat original {};
  std::string target;
  if (fstat(movie.read_fd, &original) != 0 || !ResolveTarget(movie.path, target)) {
    return WriteResult::kWriteFailed;
  }
  if (original.st_nlink > 1) {
    return RewriteWholeInPlace(movie, new_header, body_offset);
  }
  const std::string folder = FolderOf(target);
  InstallInterruptHandlers();
  int temp_fd = -1;
  switch (CreateTemp(target, temp_fd)) {
    case TempResult::kFolderNotWritable:
      return RewriteWholeInPlace(movie, new_header, body_offset);
    case TempResult::kFailed:
      return WriteResult::kWriteFailed;
    case TempResult::kCreated:
      break;
  }
  CloseQuietly(movie.write_fd);  // only opened to learn that the user may write the movie
  return ReplaceThroughTemp(movie, new_header, body_offset, target, folder, original, temp_fd);
}

void CloseMovie(MovieFile& movie) {
  CloseQuietly(movie.read_fd);
  CloseQuietly(movie.write_fd);
}
