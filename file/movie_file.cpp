#include "file/movie_file.h"

#include <memory>
#include <new>

#include "file/temporary_file.h"

namespace {

constexpr std::size_t kCopyBlock = std::size_t{1} << 20;
// A run that finds the movie replaced under it (by a run that held the lock first) opens the
// new one; this many times at most.
constexpr int kOpenTries = 100;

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

WriteResult CopyThroughBuffer(FileSystem& fs, FileHandle from, std::uint64_t offset,
                              std::uint64_t length, FileHandle to, std::uint64_t to_offset) {
  std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[kCopyBlock]);
  if (!block) {
    return WriteResult::kOutOfMemory;
  }
  while (length > 0) {
    const std::size_t want = length < kCopyBlock ? static_cast<std::size_t>(length) : kCopyBlock;
    if (!fs.ReadAt(from, block.get(), want, offset)) {
      return WriteResult::kReadFailed;
    }
    if (!fs.WriteAt(to, block.get(), want, to_offset)) {
      return WriteResult::kWriteFailed;
    }
    fs.StartWriteback(to, to_offset, want);
    offset += want;
    to_offset += want;
    length -= want;
  }
  return WriteResult::kWritten;
}

WriteResult CopyRange(FileSystem& fs, FileHandle from, std::uint64_t offset, std::uint64_t length,
                      FileHandle to, std::uint64_t to_offset) {
  const CopyResult result = fs.CopyInKernel(from, offset, length, to, to_offset);
  if (result != CopyResult::kNotOffered) {
    return FromCopy(result);
  }
  return CopyThroughBuffer(fs, from, offset, length, to, to_offset);
}

// Someone ignored the lock and changed the movie while it was read: its new content would be
// lost in the copy, so the copy is not used.
bool ChangedSinceOpened(const MovieFile& movie) {
  FileFacts now;
  return !movie.fs->ReadFacts(movie.open.file, now) || now.size != movie.open.facts.size ||
         now.modified != movie.open.facts.modified;
}

// Runs the writer from `from` (the movie or a copy of it) into `to`. Running out of memory
// anywhere in it is one result, so that whoever called it can still put the movie back.
WriteResult WriteWhole(const MovieFile& movie, const MovieWriter& write, FileHandle from,
                       FileHandle to, std::uint64_t& length) {
  MovieStreams streams;
  streams.fs = movie.fs;
  streams.old_movie = from;
  streams.old_size = movie.open.facts.size;
  streams.new_movie = to;
  WriteResult result = WriteResult::kOutOfMemory;
  try {
    result = write(streams);
  } catch (const std::bad_alloc&) {
    result = WriteResult::kOutOfMemory;
  }
  length = streams.written;
  return result;
}

// Writes the movie from `from` over the movie file itself: length bytes, then the file is cut
// to length when it was longer.
WriteResult OverwriteMovie(const MovieFile& movie, const MovieWriter& write, FileHandle from) {
  FileSystem& fs = *movie.fs;
  std::uint64_t length = 0;
  const WriteResult result = WriteWhole(movie, write, from, movie.open.file, length);
  if (result != WriteResult::kWritten) {
    return result;
  }
  const bool cut = length >= movie.open.facts.size || fs.SetFileLength(movie.open.file, length);
  return cut && fs.SyncFile(movie.open.file) ? WriteResult::kWritten : WriteResult::kWriteFailed;
}

bool PutBackFromBackup(const MovieFile& movie, const TemporaryFile& backup) {
  FileSystem& fs = *movie.fs;
  const std::uint64_t size = movie.open.facts.size;
  const FileHandle file = movie.open.file;
  return CopyRange(fs, backup.file(), 0, size, file, 0) == WriteResult::kWritten &&
         fs.SetFileLength(file, size) && fs.SyncFile(file);
}

// A synced copy of the old movie, so that the movie is never the only copy of itself while it
// is being rewritten.
WriteResult MakeBackup(const MovieFile& movie, TemporaryFile& backup) {
  FileSystem& fs = *movie.fs;
  if (CreateBackup(fs, movie.open, backup) != CreateResult::kCreated) {
    return WriteResult::kWriteFailed;
  }
  WriteResult result = CopyRange(fs, movie.open.file, 0, movie.open.facts.size, backup.file(), 0);
  if (result == WriteResult::kWritten && ChangedSinceOpened(movie)) {
    result = WriteResult::kReadFailed;
  }
  if (result == WriteResult::kWritten &&
      !(fs.SyncFile(backup.file()) && fs.SyncFolder(backup.entry().folder, backup.file()))) {
    result = WriteResult::kWriteFailed;
  }
  return result;
}

// Rewrites the movie over itself, keeping its identity: for hard links, and where a new file
// cannot take its place. write reads the old movie from the copy. After a crash, either the
// movie is whole or the copy is. Memory use stays the same whatever the movie's size.
WriteResult RewriteOverItself(const MovieFile& movie, const MovieWriter& write) {
  TemporaryFile backup(*movie.fs);
  WriteResult result = MakeBackup(movie, backup);
  if (result != WriteResult::kWritten) {
    return result;
  }
  const InterruptionsHeld held(*movie.fs);
  result = OverwriteMovie(movie, write, backup.file());
  if (result != WriteResult::kWritten && !PutBackFromBackup(movie, backup)) {
    // The movie could be neither finished nor put back: the copy is now the only whole one,
    // and stays where it is.
    backup.Keep();
    return WriteResult::kWriteFailed;
  }
  backup.Discard();
  return result;
}

// The complete new movie in `from`, copied over the movie itself.
MovieWriter CopyOf(FileSystem& fs, FileHandle from, std::uint64_t length) {
  return [&fs, from, length](MovieStreams& streams) {
    const WriteResult result = CopyRange(fs, from, 0, length, streams.new_movie, 0);
    if (result == WriteResult::kWritten) {
      streams.written = length;
    }
    return result;
  };
}

enum class ReplaceOutcome { kDone, kRewriteOverItself, kCopyOverItself };

// Gives the complete, synced replacement the movie's name, once the folder entry is checked to
// still name the movie that was read.
ReplaceOutcome PutInPlace(MovieFile& movie, TemporaryFile& replacement, WriteResult& result) {
  FileSystem& fs = *movie.fs;
  const InterruptionsHeld held(fs);
  result = WriteResult::kWriteFailed;
  if (!fs.NamesTheMovie(movie.open)) {
    return ReplaceOutcome::kDone;  // another file has the name now: it is left alone
  }
  if (!replacement.named()) {
    const NameResult linked = replacement.Link(movie.open.name);
    if (linked == NameResult::kRefused) {
      return ReplaceOutcome::kCopyOverItself;
    }
    if (linked != NameResult::kDone) {
      return ReplaceOutcome::kDone;
    }
  }
  switch (replacement.RenameOver(movie.open)) {
    case NameResult::kDone:
      break;
    case NameResult::kRefused:
      return ReplaceOutcome::kCopyOverItself;
    case NameResult::kLost:
      replacement.Keep();
      return ReplaceOutcome::kDone;
    default:
      return ReplaceOutcome::kDone;
  }
  result = WriteResult::kWritten;
  // The new movie holds the name from here on, whatever the folder's sync says: a failed sync
  // can only mean that a crash now might bring the old movie back.
  (void)fs.SyncFolder(movie.open.folder, replacement.file());
  replacement.Keep();
  return ReplaceOutcome::kDone;
}

// Writes the new movie to a new file beside the old one and puts it in the old one's place, so
// that the path names the complete old movie until the complete new one takes its place.
ReplaceOutcome ReplaceThroughNewFile(MovieFile& movie, const MovieWriter& write,
                                     TemporaryFile& replacement, WriteResult& result,
                                     std::uint64_t& length) {
  FileSystem& fs = *movie.fs;
  result = WriteResult::kWriteFailed;
  switch (CreateReplacement(fs, movie.open, replacement)) {
    case CreateResult::kCreated:
      break;
    case CreateResult::kFolderRefuses:
      return ReplaceOutcome::kRewriteOverItself;
    default:
      return ReplaceOutcome::kDone;
  }
  if (!fs.KeepDescription(movie.open, replacement.file())) {
    replacement.Discard();
    return ReplaceOutcome::kRewriteOverItself;
  }
  result = WriteWhole(movie, write, movie.open.file, replacement.file(), length);
  if (result == WriteResult::kWritten && ChangedSinceOpened(movie)) {
    result = WriteResult::kReadFailed;
  }
  if (result == WriteResult::kWritten && !fs.SyncFile(replacement.file())) {
    result = WriteResult::kWriteFailed;
  }
  if (result != WriteResult::kWritten) {
    return ReplaceOutcome::kDone;
  }
  return PutInPlace(movie, replacement, result);
}

}  // namespace

bool PutBytes(MovieStreams& streams, const std::uint8_t* data, std::size_t length) {
  if (!streams.fs->WriteAt(streams.new_movie, data, length, streams.written)) {
    return false;
  }
  streams.written += length;
  return true;
}

bool PutBytesAt(const MovieStreams& streams, const std::uint8_t* data, std::size_t length,
                std::uint64_t offset) {
  return offset + length <= streams.written &&
         streams.fs->WriteAt(streams.new_movie, data, length, offset);
}

WriteResult PutOldBytes(MovieStreams& streams, std::uint64_t offset, std::uint64_t length) {
  const WriteResult result =
      CopyRange(*streams.fs, streams.old_movie, offset, length, streams.new_movie, streams.written);
  if (result == WriteResult::kWritten) {
    streams.written += length;
  }
  return result;
}

bool GetOldBytes(const MovieStreams& streams, std::uint8_t* data, std::size_t length,
                 std::uint64_t offset) {
  return streams.fs->ReadAt(streams.old_movie, data, length, offset);
}

bool OpenMovie(FileSystem& fs, const char* path, MovieFile& movie) {
  movie.fs = &fs;
  movie.path = path;
  for (int attempt = 0; attempt < kOpenTries; ++attempt) {
    if (!fs.OpenAndLock(path, movie.open)) {
      return false;
    }
    if (fs.FindEntry(path, movie.open)) {
      return true;
    }
    // The path names another file now, or none: a run that went first replaced the movie.
    CloseMovie(movie);
  }
  return false;
}

bool ReadMovieHead(MovieFile& movie) {
  const std::uint64_t size = movie.open.facts.size;
  movie.head_length =
      size < kLongestHeaderPrefix ? static_cast<std::size_t>(size) : kLongestHeaderPrefix;
  return movie.fs->ReadAt(movie.open.file, movie.head, movie.head_length, 0);
}

bool MovieIsWritable(const MovieFile& movie) {
  return movie.open.writable;
}

WriteResult RewriteInPlace(MovieFile& movie, const std::uint8_t* data, std::size_t length,
                           std::uint64_t offset) {
  if (offset + length > movie.head_length) {
    return WriteResult::kWriteFailed;  // only bytes of the head can be put back
  }
  FileSystem& fs = *movie.fs;
  const FileHandle file = movie.open.file;
  const InterruptionsHeld held(fs);
  if (fs.WriteAt(file, data, length, offset) && fs.SyncFile(file)) {
    return WriteResult::kWritten;
  }
  (void)fs.WriteAt(file, movie.head + offset, length, offset);
  (void)fs.SyncFile(file);
  return WriteResult::kWriteFailed;
}

WriteResult ReplaceMovie(MovieFile& movie, const MovieWriter& write) {
  if (movie.open.facts.link_count > 1) {
    return RewriteOverItself(movie, write);
  }
  TemporaryFile replacement(*movie.fs);
  WriteResult result = WriteResult::kWriteFailed;
  std::uint64_t length = 0;
  switch (ReplaceThroughNewFile(movie, write, replacement, result, length)) {
    case ReplaceOutcome::kDone:
      return result;
    case ReplaceOutcome::kRewriteOverItself:
      return RewriteOverItself(movie, write);
    case ReplaceOutcome::kCopyOverItself:
      break;
  }
  return RewriteOverItself(movie, CopyOf(*movie.fs, replacement.file(), length));
}

void CloseMovie(MovieFile& movie) {
  if (movie.fs != nullptr) {
    movie.fs->Close(movie.open.file);
    movie.fs->Close(movie.open.folder);
  }
}
