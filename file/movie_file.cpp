#include "file/movie_file.h"

#include <memory>
#include <new>

namespace {

constexpr std::size_t kCopyBlock = std::size_t{1} << 20;

CopyResult CopyThroughBuffer(FileHandle from, std::uint64_t offset, std::uint64_t length,
                             FileHandle to, std::uint64_t to_offset) {
  std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[kCopyBlock]);
  if (!block) {
    return CopyResult::kWriteFailed;
  }
  while (length > 0) {
    const std::size_t want = length < kCopyBlock ? static_cast<std::size_t>(length) : kCopyBlock;
    if (!ReadAt(from, block.get(), want, offset)) {
      return CopyResult::kReadFailed;
    }
    if (!WriteAt(to, block.get(), want, to_offset)) {
      return CopyResult::kWriteFailed;
    }
    StartWriteback(to, to_offset, want);
    offset += want;
    to_offset += want;
    length -= want;
  }
  return CopyResult::kCopied;
}

CopyResult CopyRange(FileHandle from, std::uint64_t offset, std::uint64_t length, FileHandle to,
                     std::uint64_t to_offset) {
  const CopyResult result = CopyInKernel(from, offset, length, to, to_offset);
  if (result != CopyResult::kNotOffered) {
    return result;
  }
  return CopyThroughBuffer(from, offset, length, to, to_offset);
}

WriteResult FromCopy(CopyResult result) {
  switch (result) {
    case CopyResult::kCopied:
      return WriteResult::kWritten;
    case CopyResult::kReadFailed:
      return WriteResult::kReadFailed;
    case CopyResult::kWriteFailed:
    case CopyResult::kNotOffered:
      break;
  }
  return WriteResult::kWriteFailed;
}

// Someone ignored the lock and changed the movie while it was read: its new content would be
// lost in the copy, so the copy is not used.
bool ChangedSinceOpened(const MovieFile& movie) {
  FileFacts now;
  return !ReadFacts(movie.open.file, now) || now.size != movie.open.facts.size ||
         now.modified != movie.open.facts.modified;
}

// Runs the writer from `from` (the movie or a copy of it) into `to`.
WriteResult WriteWhole(const MovieFile& movie, const MovieWriter& write, FileHandle from,
                       FileHandle to, std::uint64_t& length) {
  MovieStreams streams;
  streams.old_movie = from;
  streams.old_size = movie.open.facts.size;
  streams.new_movie = to;
  const WriteResult result = write(streams);
  length = streams.written;
  return result;
}

// Writes the movie from `from` over the movie file itself: length bytes, then the file is cut
// to length when it was longer.
WriteResult OverwriteMovie(const MovieFile& movie, const MovieWriter& write, FileHandle from) {
  std::uint64_t length = 0;
  const WriteResult result = WriteWhole(movie, write, from, movie.open.file, length);
  if (result != WriteResult::kWritten) {
    return result;
  }
  const bool cut = length >= movie.open.facts.size || SetFileLength(movie.open.file, length);
  return cut && SyncFile(movie.open.file) ? WriteResult::kWritten : WriteResult::kWriteFailed;
}

bool PutBackFromBackup(const MovieFile& movie, const NewFile& backup) {
  const std::uint64_t size = movie.open.facts.size;
  const FileHandle file = movie.open.file;
  return CopyRange(backup.file, 0, size, file, 0) == CopyResult::kCopied &&
         SetFileLength(file, size) && SyncFile(file);
}

// Rewrites the movie over itself, keeping its identity: for hard links, and where a new file
// cannot take its place. A synced copy of the old movie comes first, so that the movie is
// never the only copy of itself while it is being rewritten: after a crash, either the movie is
// whole or the copy is. Memory use stays the same whatever the movie's size.
WriteResult RewriteOverItself(const MovieFile& movie, const MovieWriter& write) {
  NewFile backup;
  if (CreateBackup(movie.open, backup) != CreateResult::kCreated) {
    return WriteResult::kWriteFailed;
  }
  const std::uint64_t size = movie.open.facts.size;
  WriteResult result = FromCopy(CopyRange(movie.open.file, 0, size, backup.file, 0));
  if (result == WriteResult::kWritten && ChangedSinceOpened(movie)) {
    result = WriteResult::kReadFailed;
  }
  if (result == WriteResult::kWritten && !(SyncFile(backup.file) && SyncName(backup))) {
    result = WriteResult::kWriteFailed;
  }
  if (result != WriteResult::kWritten) {
    DiscardNewFile(backup);
    return result;
  }

  HoldInterruptions();
  result = OverwriteMovie(movie, write, backup.file);
  const bool whole = result == WriteResult::kWritten || PutBackFromBackup(movie, backup);
  if (whole) {
    DiscardNewFile(backup);
  } else {
    // The movie could be neither finished nor put back: the copy is now the only whole one,
    // and stays where it is.
    KeepNewFile(backup);
  }
  ReleaseInterruptions();
  return whole ? result : WriteResult::kWriteFailed;
}

enum class ReplaceOutcome { kDone, kRewriteOverItself };

// Writes the new movie to a new file beside the old one and puts it in the old one's place, so
// that the path names the complete old movie until the complete new one takes its place.
ReplaceOutcome ReplaceThroughNewFile(MovieFile& movie, const MovieWriter& write,
                                     WriteResult& result) {
  result = WriteResult::kWriteFailed;
  NewFile replacement;
  switch (CreateReplacement(movie.open, replacement)) {
    case CreateResult::kFolderRefuses:
      return ReplaceOutcome::kRewriteOverItself;
    case CreateResult::kFailed:
      return ReplaceOutcome::kDone;
    case CreateResult::kCreated:
      break;
  }
  if (!KeepDescription(movie.open, replacement.file)) {
    DiscardNewFile(replacement);
    return ReplaceOutcome::kRewriteOverItself;
  }
  std::uint64_t length = 0;
  result = WriteWhole(movie, write, movie.open.file, replacement.file, length);
  if (result == WriteResult::kWritten && ChangedSinceOpened(movie)) {
    result = WriteResult::kReadFailed;
  }
  if (result == WriteResult::kWritten && !SyncFile(replacement.file)) {
    result = WriteResult::kWriteFailed;
  }
  if (result != WriteResult::kWritten) {
    DiscardNewFile(replacement);
    return ReplaceOutcome::kDone;
  }
  const PutResult put = PutInPlace(movie.open, replacement);
  if (put != PutResult::kReplaced) {
    DiscardNewFile(replacement);
    result = WriteResult::kWriteFailed;
  }
  return put == PutResult::kRefused ? ReplaceOutcome::kRewriteOverItself : ReplaceOutcome::kDone;
}

}  // namespace

bool PutBytes(MovieStreams& streams, const std::uint8_t* data, std::size_t length) {
  if (!WriteAt(streams.new_movie, data, length, streams.written)) {
    return false;
  }
  streams.written += length;
  return true;
}

bool PutBytesAt(const MovieStreams& streams, const std::uint8_t* data, std::size_t length,
                std::uint64_t offset) {
  return offset + length <= streams.written && WriteAt(streams.new_movie, data, length, offset);
}

WriteResult PutOldBytes(MovieStreams& streams, std::uint64_t offset, std::uint64_t length) {
  const CopyResult result =
      CopyRange(streams.old_movie, offset, length, streams.new_movie, streams.written);
  if (result == CopyResult::kCopied) {
    streams.written += length;
  }
  return FromCopy(result);
}

bool GetOldBytes(const MovieStreams& streams, std::uint8_t* data, std::size_t length,
                 std::uint64_t offset) {
  return ReadAt(streams.old_movie, data, length, offset);
}

void PrepareMovieRun() {
  PrepareProcess();
}

bool OpenMovie(const char* path, MovieFile& movie) {
  movie.path = path;
  return OpenAndLock(path, movie.open);
}

bool OpenMovieToRead(const char* path, MovieFile& movie) {
  movie.path = path;
  return OpenAndLockShared(path, movie.open);
}

bool ReadMovieHead(MovieFile& movie) {
  const std::uint64_t size = movie.open.facts.size;
  movie.head_length =
      size < kLongestHeaderPrefix ? static_cast<std::size_t>(size) : kLongestHeaderPrefix;
  return ReadAt(movie.open.file, movie.head, movie.head_length, 0);
}

bool MovieIsWritable(const MovieFile& movie) {
  return movie.open.writable;
}

WriteResult RewriteInPlace(MovieFile& movie, const std::uint8_t* data, std::size_t length,
                           std::uint64_t offset) {
  if (offset + length > movie.head_length) {
    return WriteResult::kWriteFailed;  // only bytes of the head can be put back
  }
  const FileHandle file = movie.open.file;
  HoldInterruptions();
  WriteResult result = WriteResult::kWritten;
  if (!WriteAt(file, data, length, offset) || !SyncFile(file)) {
    (void)WriteAt(file, movie.head + offset, length, offset);
    (void)SyncFile(file);
    result = WriteResult::kWriteFailed;
  }
  ReleaseInterruptions();
  return result;
}

WriteResult ReplaceMovie(MovieFile& movie, const MovieWriter& write) {
  WriteResult result = WriteResult::kWriteFailed;
  if (movie.open.facts.link_count > 1 ||
      ReplaceThroughNewFile(movie, write, result) == ReplaceOutcome::kRewriteOverItself) {
    result = RewriteOverItself(movie, write);
  }
  return result;
}

void CloseMovie(MovieFile& movie) {
  CloseOpenFile(movie.open);
}
