#include "file/movie_file.h"

#include <memory>
#include <new>

#include "file/temporary_file.h"

namespace {

constexpr std::size_t kCopyBlock = std::size_t{1} << 20;
// How much of the new movie a writer makes between two starts of write-back.
constexpr std::uint64_t kWritebackPiece = std::uint64_t{8} << 20;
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

// Whether the content of a file changed between two readings of its facts.
bool ContentChanged(const FileFacts& then, const FileFacts& now) {
  return now.size != then.size || now.modified != then.modified;
}

// Someone ignored the lock and changed the movie since it was opened: its new content would
// be lost, so it is not replaced. Facts that cannot be read count as a change.
bool ChangedSinceOpened(const MovieFile& movie) {
  FileFacts now;
  return !movie.fs->ReadFacts(movie.open.file, now) || ContentChanged(movie.open.facts, now);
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
// to length when it was longer, given back what the writing removed, and synced. A change that
// another program makes meanwhile is found once the sync is done.
WriteResult OverwriteMovie(const MovieFile& movie, const MovieWriter& write, FileHandle from) {
  FileSystem& fs = *movie.fs;
  const FileHandle file = movie.open.write_file;
  std::uint64_t length = 0;
  const WriteResult result = WriteWhole(movie, write, from, file, length);
  if (result != WriteResult::kWritten) {
    return result;
  }
  FileFacts written;
  if (!(length >= movie.open.facts.size || fs.SetFileLength(file, length)) ||
      !fs.RestoreAfterWrite(movie.open, file) || !fs.ReadFacts(movie.open.file, written) ||
      !fs.SyncFile(file)) {
    return WriteResult::kWriteFailed;
  }
  // The movie holds the new content whatever follows: only a change that can be seen counts.
  FileFacts now;
  const bool changed = fs.ReadFacts(movie.open.file, now) && ContentChanged(written, now);
  return changed ? WriteResult::kChangedOldMovieKept : WriteResult::kWritten;
}

bool PutBackFromBackup(const MovieFile& movie, const TemporaryFile& backup) {
  FileSystem& fs = *movie.fs;
  const std::uint64_t size = movie.open.facts.size;
  const FileHandle file = movie.open.write_file;
  return CopyRange(fs, backup.file(), 0, size, file, 0) == WriteResult::kWritten &&
         fs.SetFileLength(file, size) && fs.RestoreAfterWrite(movie.open, file) &&
         fs.SyncFile(file);
}

// A synced copy of the old movie, named only once it is whole, so that the movie is never the
// only copy of itself while it is being rewritten.
WriteResult MakeBackup(const MovieFile& movie, TemporaryFile& backup) {
  FileSystem& fs = *movie.fs;
  if (CreateBackup(fs, movie.open, backup) != CreateResult::kCreated) {
    return WriteResult::kWriteFailed;
  }
  WriteResult result = CopyRange(fs, movie.open.file, 0, movie.open.facts.size, backup.file(), 0);
  if (result == WriteResult::kWritten && !fs.SyncFile(backup.file())) {
    result = WriteResult::kWriteFailed;
  }
  if (result == WriteResult::kWritten && ChangedSinceOpened(movie)) {
    result = WriteResult::kReadFailed;
  }
  if (result == WriteResult::kWritten &&
      NameWholeCopy(fs, movie.open, backup) != NameResult::kDone) {
    result = WriteResult::kWriteFailed;
  }
  return result;
}

// Rewrites the movie over itself, keeping its identity: for hard links, and where a new file
// cannot take its place. write reads the old movie from the copy. After a crash, either the
// movie is whole or the copy is, under its "old" name. Memory use stays the same whatever the
// movie's size.
WriteResult RewriteOverItself(MovieFile& movie, const MovieWriter& write) {
  TemporaryFile backup(*movie.fs);
  WriteResult result = MakeBackup(movie, backup);
  if (result != WriteResult::kWritten) {
    return result;
  }
  const InterruptionsHeld held(*movie.fs);
  result = OverwriteMovie(movie, write, backup.file());
  if (result == WriteResult::kChangedOldMovieKept) {
    movie.kept_in = backup.Keep();
    return result;
  }
  if (result != WriteResult::kWritten && !PutBackFromBackup(movie, backup)) {
    // The movie could be neither finished nor put back: the copy is now the only whole one,
    // and stays where it is.
    movie.kept_in = backup.Keep();
    return WriteResult::kOldMovieKept;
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

// After an exchange: the movie's name must hold the new movie, and the name exchanged out the
// movie that was read. Otherwise a file that another user put at either name meanwhile was
// moved, and the exchange is undone.
WriteResult CheckExchange(const MovieFile& movie, TemporaryFile& replacement) {
  FileSystem& fs = *movie.fs;
  const FolderEntry movie_entry{movie.open.folder, movie.open.folder_path, movie.open.name};
  if (fs.EntryIsFile(movie_entry, replacement.file()) &&
      fs.EntryIsFile(replacement.entry(), movie.open.file)) {
    // The name exchanged out holds the old movie: removing it removes the old movie.
    replacement.Discard();
    (void)fs.SyncFolder(movie.open.folder, movie.open.file);
    return WriteResult::kWritten;
  }
  if (replacement.Exchange(movie.open) != NameResult::kDone ||
      !fs.EntryIsFile(replacement.entry(), replacement.file())) {
    // The names could not be put back as they were: whatever they hold now, nothing is removed.
    (void)replacement.Keep();
  }
  return WriteResult::kWriteFailed;  // the new movie is thrown away with its name
}

// Gives the complete, synced replacement the movie's name, once the folder entry is checked to
// still name the movie that was read and the movie is checked to be as it was read.
ReplaceOutcome PutInPlace(MovieFile& movie, TemporaryFile& replacement, WriteResult& result) {
  FileSystem& fs = *movie.fs;
  const InterruptionsHeld held(fs);
  result = WriteResult::kWriteFailed;
  if (!fs.NamesTheMovie(movie.open)) {
    return ReplaceOutcome::kDone;  // another file has the name now: it is left alone
  }
  if (ChangedSinceOpened(movie)) {
    result = WriteResult::kReadFailed;
    return ReplaceOutcome::kDone;
  }
  if (!replacement.named()) {
    const NameResult linked = replacement.Link(movie.open.name, kNewMovieMarker);
    if (linked == NameResult::kRefused) {
      return ReplaceOutcome::kCopyOverItself;
    }
    if (linked != NameResult::kDone) {
      return ReplaceOutcome::kDone;
    }
  }
  switch (replacement.Exchange(movie.open)) {
    case NameResult::kDone:
      result = CheckExchange(movie, replacement);
      return ReplaceOutcome::kDone;
    case NameResult::kNotOffered:
      break;
    case NameResult::kRefused:
      return ReplaceOutcome::kCopyOverItself;
    default:
      return ReplaceOutcome::kDone;
  }
  switch (replacement.RenameOver(movie.open)) {
    case NameResult::kDone:
      break;
    case NameResult::kRefused:
      return ReplaceOutcome::kCopyOverItself;
    case NameResult::kLost:
      movie.kept_in = replacement.Keep();
      result = WriteResult::kNewMovieKept;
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
  if (result == WriteResult::kWritten &&
      !(fs.RestoreAfterWrite(movie.open, replacement.file()) && fs.SyncFile(replacement.file()))) {
    result = WriteResult::kWriteFailed;
  }
  if (result != WriteResult::kWritten) {
    return ReplaceOutcome::kDone;
  }
  return PutInPlace(movie, replacement, result);
}

// The first name of every copy that this movie's rewrite over itself leaves when it is cut short.
std::string OldCopyPrefix(const MovieFile& movie) {
  return TemporaryNamePrefix(movie.open.name, movie.fs->LongestNameIn(movie.open.folder),
                             kOldCopyMarker);
}

// Opens the movie and takes the lock, saying so through waiting (once) when another program
// holds it. Where the path names another file once the lock is held (a run that went first
// replaced the movie), the new one is opened, kOpenTries times at most.
bool OpenAndLock(FileSystem& fs, const char* path, MovieFile& movie, LockKind kind,
                 const std::function<void()>& waiting,
                 const std::function<bool(MovieFile& movie)>& still_named) {
  movie.fs = &fs;
  movie.path = path;
  bool said = false;
  for (int attempt = 0; attempt < kOpenTries; ++attempt) {
    if (!fs.OpenForReading(path, movie.open)) {
      return false;
    }
    LockResult locked = fs.Lock(movie.open.file, kind, 0);
    if (locked == LockResult::kBusy) {
      if (!said) {
        waiting();
        said = true;
      }
      locked = fs.Lock(movie.open.file, kind, kLockWaitSeconds);
    }
    if (locked != LockResult::kLocked || !fs.ReadFacts(movie.open.file, movie.open.facts)) {
      CloseMovie(movie);
      return false;
    }
    if (still_named(movie)) {
      return true;
    }
    CloseMovie(movie);
  }
  return false;
}

}  // namespace

bool OpenMovie(FileSystem& fs, const char* path, MovieFile& movie,
               const std::function<void()>& waiting) {
  return OpenAndLock(fs, path, movie, LockKind::kExclusive, waiting,
                     [path](MovieFile& opened) { return opened.fs->FindEntry(path, opened.open); });
}

bool OpenMovieToRead(FileSystem& fs, const char* path, MovieFile& movie,
                     const std::function<void()>& waiting) {
  return OpenAndLock(fs, path, movie, LockKind::kShared, waiting, [path](MovieFile& opened) {
    return opened.fs->PathNamesFile(path, opened.open.file);
  });
}

bool PutBytes(MovieStreams& streams, const std::uint8_t* data, std::size_t length) {
  if (!streams.fs->WriteAt(streams.new_movie, data, length, streams.written)) {
    return false;
  }
  streams.written += length;
  // The disk writes the new movie while the writer makes the rest, in large pieces, so that the
  // final sync has little left to wait for.
  if (streams.written - streams.written_back >= kWritebackPiece) {
    streams.fs->StartWriteback(streams.new_movie, streams.written_back,
                               streams.written - streams.written_back);
    streams.written_back = streams.written;
  }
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

bool ReserveNewMovie(const MovieStreams& streams, std::uint64_t length) {
  return streams.fs->Reserve(streams.new_movie, length);
}

bool GetOldBytes(const MovieStreams& streams, std::uint8_t* data, std::size_t length,
                 std::uint64_t offset) {
  return streams.fs->ReadAt(streams.old_movie, data, length, offset);
}

bool ReadMovieHead(MovieFile& movie) {
  const std::uint64_t size = movie.open.facts.size;
  movie.head_length =
      size < kLongestHeaderPrefix ? static_cast<std::size_t>(size) : kLongestHeaderPrefix;
  return movie.fs->ReadAt(movie.open.file, movie.head, movie.head_length, 0);
}

bool OpenMovieForWriting(MovieFile& movie) {
  return movie.fs->OpenForWriting(movie.open) && movie.fs->CanRestoreAfterWrite(movie.open);
}

std::string LeftOverCopy(const MovieFile& movie) {
  FolderEntry copy{movie.open.folder, movie.open.folder_path, std::string()};
  if (!movie.fs->FindName(copy, OldCopyPrefix(movie), copy.name)) {
    return std::string();
  }
  return movie.fs->FullName(copy);
}

WriteResult RewriteInPlace(MovieFile& movie, const std::uint8_t* data, std::size_t length,
                           std::uint64_t offset) {
  if (offset + length > movie.head_length) {
    return WriteResult::kWriteFailed;  // only bytes of the head can be put back
  }
  FileSystem& fs = *movie.fs;
  const FileHandle file = movie.open.write_file;
  const InterruptionsHeld held(fs);
  if (fs.WriteAt(file, data, length, offset) && fs.RestoreAfterWrite(movie.open, file) &&
      fs.SyncFile(file)) {
    return WriteResult::kWritten;
  }
  (void)fs.WriteAt(file, movie.head + offset, length, offset);
  (void)fs.RestoreAfterWrite(movie.open, file);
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
    movie.fs->Close(movie.open.write_file);
    movie.fs->Close(movie.open.file);
    movie.fs->Close(movie.open.folder);
  }
}
