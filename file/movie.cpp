#include "file/movie.h"

#include <optional>
#include <utility>

#include "file/movie_state.h"

namespace {

// A run that finds the movie replaced under it (by a run that held the lock first) opens the
// new one; this many times at most.
constexpr int kOpenTries = 100;

}  // namespace

Movie::Movie() : state_(std::make_unique<MovieState>()) {}

Movie::~Movie() {
  Close();
}

OpenResult Movie::Open(FileSystem& fs, const char* path) {
  state_->fs = &fs;
  state_->path = path;
  attempt_ = 0;
  return LockOpened(0);
}

OpenResult Movie::WaitForLock() {
  return LockOpened(kLockWaitSeconds);
}

// Takes the lock of the file that the path names, waiting for it at most wait_seconds once it
// is busy. A busy lock with no wait leaves the file open for WaitForLock, which goes on with it.
OpenResult Movie::LockOpened(int wait_seconds) {
  FileSystem& fs = *state_->fs;
  for (; attempt_ < kOpenTries; ++attempt_) {
    LockResult locked = LockResult::kBusy;
    if (state_->open.file == kNoFile) {
      std::optional<OpenedFile> opened = fs.OpenForReading(state_->path);
      if (!opened) {
        return OpenResult::kFailed;
      }
      state_->open = std::move(*opened);
      locked = fs.Lock(state_->open.file, LockKind::kExclusive, 0);
    }
    if (locked == LockResult::kBusy) {
      if (wait_seconds == 0) {
        return OpenResult::kBusy;
      }
      locked = fs.Lock(state_->open.file, LockKind::kExclusive, wait_seconds);
    }
    // A file system without locks: the run goes on unlocked rather than refuse the movie, as
    // README says; the write check still sees another program's write.
    if (locked == LockResult::kNotOffered) {
      locked = LockResult::kLocked;
    }
    if (locked != LockResult::kLocked || !ReadFactsAgain(*state_)) {
      Close();
      return OpenResult::kFailed;
    }
    if (fs.FindEntry(state_->path, state_->open)) {
      return OpenResult::kOpened;
    }
    Close();
  }
  return OpenResult::kFailed;
}

bool Movie::OpenToRead(FileSystem& fs, const char* path) {
  state_->fs = &fs;
  state_->path = path;
  std::optional<OpenedFile> opened = fs.OpenForReading(path);
  if (opened) {
    state_->open = std::move(*opened);
  }
  return opened.has_value();
}

bool Movie::ReadHead() {
  const std::uint64_t length = size();
  state_->head_length =
      length < kMovieHeadLength ? static_cast<std::size_t>(length) : kMovieHeadLength;
  return ReadOldBytes(OldContent(), state_->head, state_->head_length, 0);
}

const char* Movie::path() const {
  return state_->path;
}

const std::uint8_t* Movie::head() const {
  return state_->head;
}

std::size_t Movie::head_length() const {
  return state_->head_length;
}

const FileFacts& Movie::facts() const {
  return state_->open.facts;
}

std::uint64_t Movie::size() const {
  return state_->open.facts.size;
}

bool Movie::interrupted_run_undone() const {
  return state_->interrupted_run_undone;
}

bool Movie::rolled_back_quietly() const {
  return state_->rolled_back_quietly;
}

const std::string& Movie::refusal() const {
  return state_->refusal;
}

const std::string& Movie::kept_in() const {
  return state_->kept_in;
}

std::uint64_t Movie::old_bytes_offset() const {
  return state_->old_bytes_offset;
}

std::size_t Movie::old_bytes_length() const {
  return state_->old_bytes_length;
}

const std::uint8_t* Movie::old_bytes() const {
  return state_->old_bytes.data();
}

WriterFiles Movie::OldContent() const {
  WriterFiles files;
  files.fs = state_->fs;
  files.old_movie = state_->old_content != kNoFile ? state_->old_content : state_->open.file;
  files.old_base = state_->old_content_offset;
  files.old_size = state_->open.facts.size;
  return files;
}

void Movie::Close() {
  if (state_->fs != nullptr) {
    state_->fs->Close(state_->open.write_file);
    state_->fs->Close(state_->open.file);
    state_->fs->Close(state_->open.folder);
    state_->fs->Close(state_->old_content);
  }
}
