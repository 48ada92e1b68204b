#include "file/movie_change.h"

#include <optional>
#include <utility>
#include <vector>

#include "file/entry_facts.h"
#include "file/file_copy.h"
#include "file/journal.h"
#include "file/movie_state.h"
#include "file/temporary_file.h"
#include "file/write_check.h"

namespace {

// The complete new movie in `from`, copied over the movie itself.
MovieWriter CopyOf(FileHandle from, std::uint64_t length) {
  return [from, length](WriterFiles& files) {
    return WriterResult{AppendRange(files, from, 0, length), ""};
  };
}

enum class ReplaceOutcome { kDone, kOverItself, kNewFileOverItself };

// Where a replace through a new file ended: done, with its result, or to go on over the movie
// itself, with the old movie (kOverItself) or with the complete new movie that the new
// file holds, new_length bytes of it (kNewFileOverItself).
struct Replaced {
  ReplaceOutcome next = ReplaceOutcome::kDone;
  WriteResult result = WriteResult::kWriteFailed;
  std::uint64_t new_length = 0;
};

Replaced Done(WriteResult result) {
  return {ReplaceOutcome::kDone, result, 0};
}

Replaced GoOn(ReplaceOutcome next) {
  return {next, WriteResult::kWriteFailed, 0};
}

// The folder's sync failed once the old movie's name was removed: the new name might not
// survive a power cut, and the old movie is written, from the movie as opened, to a file of its
// own that the message names.
WriteResult KeepCopyOfOldMovie(MovieState& movie) {
  FileSystem& fs = *movie.fs;
  TemporaryFile old_movie(fs);
  const FolderEntry entry{movie.open.folder, movie.open.folder_path, OldMovieName(movie.open)};
  if (old_movie.CreateNamed(entry) != CreateResult::kCreated ||
      CopyRange(fs, movie.open.file, 0, movie.open.facts.size, old_movie.file(), 0) !=
          WriteResult::kWritten ||
      !fs.SyncFile(old_movie.file())) {
    // No copy can be kept either. The movie's name holds the whole new movie, which only a
    // power cut could take back, with no other copy to name: the change is made, and is not
    // reported as a movie left as it was.
    return WriteResult::kWritten;
  }
  (void)fs.SyncFolder(movie.open.folder, old_movie.file());
  movie.kept_in = old_movie.Keep();
  return WriteResult::kOldMovieKept;
}

// After an exchange: the movie's name must hold the new movie, and the name exchanged out the
// old movie, which goes only once the new name is durable; where the folder's sync fails, the
// old movie stays, under a name that says so. Otherwise a file that another user put at either
// name meanwhile was moved, and the exchange is undone.
WriteResult CheckExchange(MovieState& movie, TemporaryFile& replacement) {
  FileSystem& fs = *movie.fs;
  const FolderEntry movie_entry{movie.open.folder, movie.open.folder_path, movie.open.name};
  const std::optional<FileFacts> new_movie = fs.ReadFacts(replacement.file());
  if (new_movie && EntryNamesFile(fs, movie_entry, *new_movie) &&
      EntryNamesFile(fs, replacement.entry(), movie.open.facts)) {
    // The name exchanged out holds the old movie. It goes before the one folder sync that makes
    // the exchange durable, so that no power cut after that sync brings it back; a removal that
    // fails leaves a name that the next run removes.
    (void)replacement.Discard();
    if (fs.SyncFolder(movie.open.folder, movie.open.file)) {
      return WriteResult::kWritten;
    }
    return KeepCopyOfOldMovie(movie);
  }
  if (replacement.Exchange(movie.open) != NameResult::kDone || !new_movie ||
      !EntryNamesFile(fs, replacement.entry(), *new_movie)) {
    // The names could not be put back as they were: whatever they hold now, nothing is removed.
    (void)replacement.Keep();
  }
  return WriteResult::kWriteFailed;  // the new movie is thrown away with its name
}

// Where the system has no exchange: the rename replaces the old movie in one step, and the
// folder is synced once. Where that sync fails, the old movie is kept in a file of its own, as
// after an exchange.
Replaced RenameOverMovie(MovieState& movie, TemporaryFile& replacement) {
  FileSystem& fs = *movie.fs;
  switch (replacement.RenameOver(movie.open)) {
    case NameResult::kDone:
      break;
    case NameResult::kRefused:
      return GoOn(ReplaceOutcome::kNewFileOverItself);
    case NameResult::kLost:
      movie.kept_in = replacement.Keep();
      return Done(WriteResult::kNewMovieKept);
    default:
      return Done(WriteResult::kWriteFailed);
  }
  replacement.Keep();
  if (fs.SyncFolder(movie.open.folder, movie.open.file)) {
    return Done(WriteResult::kWritten);
  }
  return Done(KeepCopyOfOldMovie(movie));
}

// Gives the complete, synced replacement the movie's name, once the folder entry is checked to
// still name the movie that was read and the movie is checked to be as it was read.
Replaced GiveMovieName(MovieState& movie, TemporaryFile& replacement) {
  FileSystem& fs = *movie.fs;
  const InterruptionsHeld held(fs.process());
  const FolderEntry movie_entry{movie.open.folder, movie.open.folder_path, movie.open.name};
  if (!EntryNamesFile(fs, movie_entry, movie.open.facts)) {
    return Done(WriteResult::kWriteFailed);  // another file has the name now: it is left alone
  }
  if (WrittenSinceOpened(movie)) {
    return Done(WriteResult::kReadFailed);
  }
  if (!replacement.named()) {
    const NameResult linked = replacement.Link(NewMovieName(movie.open));
    if (linked == NameResult::kRefused) {
      return GoOn(ReplaceOutcome::kNewFileOverItself);
    }
    if (linked != NameResult::kDone) {
      return Done(WriteResult::kWriteFailed);
    }
  }
  switch (replacement.Exchange(movie.open)) {
    case NameResult::kDone:
      return Done(CheckExchange(movie, replacement));
    case NameResult::kNotOffered:
      break;
    case NameResult::kRefused:
      return GoOn(ReplaceOutcome::kNewFileOverItself);
    default:
      return Done(WriteResult::kWriteFailed);
  }
  return RenameOverMovie(movie, replacement);
}

// Writes the new movie to a new file beside the old one and puts it in the old one's place, so
// that the path names the complete old movie until the complete new one takes its place.
Replaced ReplaceThroughNewFile(MovieState& movie, const MovieWriter& write,
                               TemporaryFile& replacement) {
  FileSystem& fs = *movie.fs;
  switch (CreateReplacement(fs, movie.open, replacement)) {
    case CreateResult::kCreated:
      break;
    case CreateResult::kFolderRefuses:
      return GoOn(ReplaceOutcome::kOverItself);
    default:
      return Done(WriteResult::kWriteFailed);
  }
  if (!fs.GiveDescription(movie.open, replacement.file())) {
    (void)replacement.Discard();
    return GoOn(ReplaceOutcome::kOverItself);
  }
  const Written written = WriteNewMovie(fs, write, {movie.open.file, 0}, movie.open.facts.size,
                                        replacement.file(), nullptr, movie.refusal);
  if (written.result != WriteResult::kWritten) {
    return Done(written.result);
  }
  if (!(fs.GiveBackAfterWrite(movie.open, replacement.file()) && fs.SyncFile(replacement.file()))) {
    return Done(WriteResult::kWriteFailed);
  }
  Replaced replaced = GiveMovieName(movie, replacement);
  replaced.new_length = written.length;
  return replaced;
}

}  // namespace

bool OpenForWriting(Movie& movie) {
  return OpenMovieForWriting(movie.state());
}

WriteResult RewriteInPlace(Movie& opened, const std::uint8_t* data, std::size_t length,
                           std::uint64_t offset) {
  MovieState& movie = opened.state();
  if (offset + length > movie.open.facts.size) {
    return WriteResult::kWriteFailed;  // only bytes that keep the movie's length
  }
  FileSystem& fs = *movie.fs;
  const FileHandle file = movie.open.write_file;
  const InterruptionsHeld held(fs.process());
  // Another program that wrote to the movie since it was read, without the lock, keeps what it
  // wrote: the new bytes would go over a movie that is neither the old one nor the new one.
  if (HeadWrittenSinceRead(movie)) {
    return WriteResult::kReadFailed;
  }
  // The old bytes that a failure puts back: the head's as read, or those further in, read now,
  // while the lock keeps any other run away.
  std::vector<std::uint8_t> old_bytes;
  const std::uint8_t* old = movie.head + offset;
  if (offset + length > movie.head_length) {
    old_bytes.resize(length);
    if (!fs.ReadAt(movie.open.file, old_bytes.data(), length, offset)) {
      return WriteResult::kReadFailed;
    }
    old = old_bytes.data();
  }
  if (fs.WriteAt(file, data, length, offset) && fs.GiveBackAfterWrite(movie.open, file) &&
      fs.SyncFile(file)) {
    return WriteResult::kWritten;
  }
  // The old bytes back, as durably as the new ones would have been; where that fails too, the
  // movie may hold either, and the old bytes are told so that the user can write them back.
  if (fs.WriteAt(file, old, length, offset) && fs.GiveBackAfterWrite(movie.open, file) &&
      fs.SyncFile(file)) {
    return WriteResult::kWriteFailed;
  }
  movie.old_bytes_offset = offset;
  movie.old_bytes_length = length;
  movie.old_bytes.assign(old, old + length);
  return WriteResult::kOldBytesNotPutBack;
}

WriteResult Replace(Movie& opened, const MovieWriter& write) {
  MovieState& movie = opened.state();
  if (!ReadyWholeWriteCheck(movie)) {
    return WriteResult::kReadFailed;
  }
  if (movie.open.facts.link_count > 1) {
    return RewriteOverItself(movie, write);
  }
  TemporaryFile replacement(*movie.fs);
  const Replaced replaced = ReplaceThroughNewFile(movie, write, replacement);
  switch (replaced.next) {
    case ReplaceOutcome::kDone:
      return replaced.result;
    case ReplaceOutcome::kOverItself:
      return RewriteOverItself(movie, write);
    case ReplaceOutcome::kNewFileOverItself:
      break;
  }
  const WriteResult result =
      RewriteOverItself(movie, CopyOf(replacement.file(), replaced.new_length));
  // The new file's name goes, durably, so that no power cut brings it back; a name left is one
  // the next run removes.
  if (replacement.named() && replacement.Discard()) {
    (void)movie.fs->SyncFolder(movie.open.folder, movie.open.file);
  }
  return result;
}
