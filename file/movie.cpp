#include "file/movie.h"

#include <optional>
#include <utility>

#include "file/entry_facts.h"
#include "file/movie_copy.h"

namespace {

// A run that finds the movie replaced under it (by a run that held the lock first) opens the
// new one; this many times at most.
constexpr int kOpenTries = 100;

}  // namespace

Movie::~Movie() {
  Close();
}

OpenResult Movie::Open(FileSystem& fs, const char* path) {
  file_.fs = &fs;
  file_.path = path;
  attempt_ = 0;
  return LockOpened(0);
}

OpenResult Movie::WaitForLock() {
  return LockOpened(kLockWaitSeconds);
}

// Takes the lock of the file that the path names, waiting for it at most wait_seconds once it
// is busy. A busy lock with no wait leaves the file open for WaitForLock, which goes on with it.
OpenResult Movie::LockOpened(int wait_seconds) {
  FileSystem& fs = *file_.fs;
  for (; attempt_ < kOpenTries; ++attempt_) {
    LockResult locked = LockResult::kBusy;
    if (file_.open.file == kNoFile) {
      std::optional<OpenedFile> opened = fs.OpenForReading(file_.path);
      if (!opened) {
        return OpenResult::kFailed;
      }
      file_.open = std::move(*opened);
      locked = fs.Lock(file_.open.file, LockKind::kExclusive, 0);
    }
    if (locked == LockResult::kBusy) {
      if (wait_seconds == 0) {
        return OpenResult::kBusy;
      }
      locked = fs.Lock(file_.open.file, LockKind::kExclusive, wait_seconds);
    }
    if (locked != LockResult::kLocked || !ReadFactsAgain(file_)) {
      Close();
      return OpenResult::kFailed;
    }
    if (fs.FindEntry(file_.path, file_.open)) {
      return OpenResult::kOpened;
    }
    Close();
  }
  return OpenResult::kFailed;
}

bool Movie::OpenToRead(FileSystem& fs, const char* path) {
  file_.fs = &fs;
  file_.path = path;
  std::optional<OpenedFile> opened = fs.OpenForReading(path);
  if (opened) {
    file_.open = std::move(*opened);
  }
  return opened.has_value();
}

InterruptedRunFound Movie::UndoInterruptedRun() {
  return ::UndoInterruptedRun(file_);
}

bool Movie::OpenPendingJournal() {
  return ::OpenPendingJournal(file_);
}

bool Movie::ReadHead() {
  const std::uint64_t length = size();
  file_.head_length =
      length < kMovieHeadLength ? static_cast<std::size_t>(length) : kMovieHeadLength;
  return file_.fs->ReadAt(file_.open.file, file_.head, file_.head_length, 0);
}

bool Movie::ReadyForChange() {
  // Where the clock cannot tell another program's change from the movie as it is now, its
  // content is what tells.
  return ReadyChangeCheck(file_);
}

bool Movie::StillAsOpened() const {
  if (file_.open.file == kNoFile) {
    return true;
  }
  FileSystem& fs = *file_.fs;
  // What the path names now, through any symbolic links, opened for a look at its facts.
  std::optional<OpenedFile> named = fs.OpenForReading(file_.path);
  if (!named) {
    return false;
  }
  fs.Close(named->file);
  if (!SameFile(named->facts, file_.open.facts)) {
    return false;
  }
  const std::optional<FileFacts> now = fs.ReadFacts(file_.open.file);
  return now && !ContentChanged(file_.open.facts, *now);
}

bool Movie::OpenForWriting() {
  return OpenMovieForWriting(file_);
}

WriteResult Movie::RewriteInPlace(const std::uint8_t* data, std::size_t length,
                                  std::uint64_t offset) {
  return ::RewriteInPlace(file_, data, length, offset);
}

WriteResult Movie::Replace(const MovieWriter& write) {
  return ReplaceMovie(file_, write);
}

WriterFiles Movie::OldContent() const {
  WriterFiles files;
  files.fs = file_.fs;
  files.old_movie = file_.old_content != kNoFile ? file_.old_content : file_.open.file;
  files.old_base = file_.old_content_offset;
  files.old_size = file_.open.facts.size;
  return files;
}

void Movie::Close() {
  if (file_.fs != nullptr) {
    file_.fs->Close(file_.open.write_file);
    file_.fs->Close(file_.open.file);
    file_.fs->Close(file_.open.folder);
    file_.fs->Close(file_.old_content);
  }
}
