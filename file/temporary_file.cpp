#include "file/temporary_file.h"

#include <mutex>

#include "file/entry_facts.h"
#include "file/journal_record.h"

namespace {

// The first file of the list of new files; each links the next. Changed only with
// interruptions held, so that a signal handler that walks it finds it whole (the handler walks
// it only while no thread holds them), and under g_list_guard, since threads that change
// different movies join and leave it at once. The handler never takes the guard: it never
// runs while a thread holds interruptions, and so never while one holds the guard.
TemporaryFile* g_listed = nullptr;
std::mutex g_list_guard;
bool g_handlers_in = false;

FolderEntry NewMovieEntry(const OpenedFile& movie) {
  return {
      movie.folder, movie.folder_path,
      NewMovieNameBeside(movie.name, movie.longest_name, movie.facts.device, movie.facts.file_id)};
}

}  // namespace

// The name in folder is ignored: entry_ keeps its empty one, so named() stays false until Link
// succeeds.
CreateResult TemporaryFile::CreateUnnamed(const FolderEntry& folder) {
  const Created created = fs_.CreateUnnamed(folder.folder);
  if (created.result == CreateResult::kCreated) {
    entry_.folder = folder.folder;
    entry_.folder_path = folder.folder_path;
    file_ = created.file;
  }
  return created.result;
}

// The entry is filled in before the file joins the list, because a signal handler reads the folder
// and name from it. If give fails, the earlier entry comes back, so an unnamed file that could not
// be linked is still an open, unnamed file.
bool TemporaryFile::GiveName(const FolderEntry& candidate, const std::function<bool()>& give) {
  const InterruptionsHeld held(fs_.process());
  const FolderEntry before = entry_;
  entry_ = candidate;
  JoinList();
  if (give()) {
    return true;
  }
  LeaveList();
  entry_ = before;
  return false;
}

CreateResult TemporaryFile::CreateNamed(const FolderEntry& entry) {
  CreateResult created = CreateResult::kFailed;
  GiveName(entry, [&] {
    const Created made = fs_.CreateNamed(entry);
    file_ = made.file;
    created = made.result;
    return created == CreateResult::kCreated;
  });
  // Another entry has the name: it is left alone, and the movie is rewritten over itself.
  return created == CreateResult::kExists ? CreateResult::kFolderRefuses : created;
}

NameResult TemporaryFile::Link(const std::string& name) {
  FolderEntry candidate = entry_;
  candidate.name = name;
  NameResult linked = NameResult::kFailed;
  GiveName(candidate, [&] {
    linked = fs_.LinkUnnamed(file_, candidate);
    return linked == NameResult::kDone;
  });
  return linked == NameResult::kExists ? NameResult::kRefused : linked;
}

NameResult TemporaryFile::RenameOver(const OpenedFile& movie) {
  // One hold covers both the rename and the leaving: a signal between them would find a listed
  // file whose name has already passed to the movie.
  const InterruptionsHeld held(fs_.process());
  const NameResult renamed = fs_.RenameOver(entry_, file_, movie);
  if (renamed == NameResult::kDone || renamed == NameResult::kLost) {
    // The file holds the movie's name now, or is the only whole movie left: never removed.
    LeaveList();
    // After kLost the name stays, so Keep can still return where the file is; after kDone, Keep
    // returns an empty string.
    if (renamed == NameResult::kDone) {
      entry_.name.clear();
    }
  }
  return renamed;
}

// The file stays in the list, so after kDone both Discard and an ending signal remove the old
// movie.
NameResult TemporaryFile::Exchange(const OpenedFile& movie) {
  return fs_.Exchange(entry_, movie);
}

void TemporaryFile::Close() {
  fs_.Close(file_);
  if (own_folder_) {
    fs_.Close(entry_.folder);
    own_folder_ = false;
  }
  entry_.folder = kNoFile;
}

FileHandle TemporaryFile::Release() {
  {
    const InterruptionsHeld held(fs_.process());
    LeaveList();
  }
  const FileHandle released = file_;
  file_ = kNoFile;
  entry_ = FolderEntry();
  own_folder_ = false;
  return released;
}

bool TemporaryFile::Discard() {
  bool removed = true;
  {
    const InterruptionsHeld held(fs_.process());
    if (listed_) {
      removed =
          fs_.RemoveEntry(entry_.folder, entry_.folder_path.c_str(), entry_.name.c_str(), file_);
      LeaveList();
    }
    entry_.name.clear();
  }
  Close();
  return removed;
}

std::string TemporaryFile::Keep() {
  {
    const InterruptionsHeld held(fs_.process());
    LeaveList();
  }
  std::string full_name = named() ? FullName(entry_) : std::string();
  Close();
  return full_name;
}

std::string TemporaryFile::KeepAs(const std::string& name) {
  {
    const InterruptionsHeld held(fs_.process());
    LeaveList();
  }
  // A failed rename leaves entry_ as it was, and Keep then returns the name the file already had.
  if (named() && fs_.RenameWithin(entry_, file_, name) == NameResult::kDone) {
    entry_.name = name;
  }
  return Keep();
}

void TemporaryFile::JoinList() {
  const std::lock_guard<std::mutex> guard(g_list_guard);
  if (!g_handlers_in) {
    fs_.process().RemoveNewFilesOnEndingSignals();
    g_handlers_in = true;
  }
  next_ = g_listed;
  g_listed = this;
  listed_ = true;
}

void TemporaryFile::LeaveList() {
  if (!listed_) {
    return;
  }
  const std::lock_guard<std::mutex> guard(g_list_guard);
  for (TemporaryFile** link = &g_listed; *link != nullptr; link = &(*link)->next_) {
    if (*link == this) {
      *link = next_;
      break;
    }
  }
  next_ = nullptr;
  listed_ = false;
}

void RemoveRegisteredFiles() {
  for (TemporaryFile* file = g_listed; file != nullptr; file = file->next_) {
    const FolderEntry& entry = file->entry_;
    (void)file->fs_.RemoveEntry(entry.folder, entry.folder_path.c_str(), entry.name.c_str(),
                                file->file_);
    // Makes a later Discard of the same object skip the removal.
    file->listed_ = false;
  }
  g_listed = nullptr;
}

int RegisteredFileCount() {
  const std::lock_guard<std::mutex> guard(g_list_guard);
  int count = 0;
  for (const TemporaryFile* file = g_listed; file != nullptr; file = file->next_) {
    ++count;
  }
  return count;
}

CreateResult CreateReplacement(FileSystem& fs, const OpenedFile& movie,
                               TemporaryFile& replacement) {
  if (FolderTakesOnlyAppends(fs, movie.folder)) {
    return CreateResult::kFolderRefuses;
  }
  const FolderEntry entry = NewMovieEntry(movie);
  const CreateResult unnamed = replacement.CreateUnnamed(entry);
  if (unnamed != CreateResult::kNotOffered) {
    return unnamed;
  }
  return replacement.CreateNamed(entry);
}

std::string NewMovieName(const OpenedFile& movie) {
  return NewMovieEntry(movie).name;
}

std::string OldMovieName(const OpenedFile& movie) {
  return OldMovieNameBeside(movie.name, movie.longest_name, movie.facts.device,
                            movie.facts.file_id);
}
