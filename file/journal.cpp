#include "file/journal.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "file/entry_facts.h"
#include "file/journal_record.h"
#include "file/movie_copy.h"

namespace {

// A journal as a run holds it: its name, its open file and its record.
struct Journal {
  FolderEntry entry;
  bool own_folder = false;  // entry.folder was opened for it (the state folder)
  FileHandle file = kNoFile;
  FileFacts facts;
  JournalRecord record;
};

void CloseJournal(FileSystem& fs, Journal& journal) {
  fs.Close(journal.file);
  if (journal.own_folder) {
    fs.Close(journal.entry.folder);
    journal.own_folder = false;
  }
}

// Closes the journal and leaves it where it is; its full name.
std::string KeepJournal(FileSystem& fs, Journal& journal) {
  std::string name = FullName(journal.entry);
  CloseJournal(fs, journal);
  return name;
}

// Removes the journal and makes its removal durable.
bool RemoveJournal(FileSystem& fs, Journal& journal) {
  const bool removed = fs.RemoveEntry(journal.entry.folder, journal.entry.folder_path.c_str(),
                                      journal.entry.name.c_str(), journal.file) &&
                       fs.SyncFolder(journal.entry.folder, journal.file);
  CloseJournal(fs, journal);
  return removed;
}

// Whether a user's files may be trusted to hold what they say: the runner's own and the
// superuser's.
bool Trusted(Process& process, std::uint64_t owner) {
  return owner == process.RunnerId() || owner == kSuperuserId;
}

FolderEntry BesideMovie(const MovieFile& movie,
                        std::string (*name_of)(const std::string&, std::size_t, std::uint64_t,
                                               std::uint64_t)) {
  const FileFacts& facts = movie.open.facts;
  return {movie.open.folder, movie.open.folder_path,
          name_of(movie.open.name, movie.open.longest_name, facts.device, facts.file_id)};
}

// The journal's name beside the movie that every name of it in that folder gives: for a movie with
// several links.
std::string IdNameBeside(const std::string& /*name*/, std::size_t /*longest*/, std::uint64_t device,
                         std::uint64_t file_id) {
  return JournalNameById(device, file_id);
}

// The journal's place in the runner's state folder, opened (and made, with create); its folder
// is kNoFile where there is none.
FolderEntry InStateFolder(const MovieFile& movie, bool create) {
  FolderEntry entry;
  FolderOpened state = movie.fs->OpenStateFolder(create);
  entry.folder = state.folder;
  entry.folder_path = std::move(state.path);
  entry.name = JournalNameInStateFolder(movie.open.facts.device, movie.open.facts.file_id);
  return entry;
}

// Opens the journal at its entry, where it is a regular file; its kind.
EntryKind OpenJournal(FileSystem& fs, Journal& journal) {
  const EntryOpened opened = fs.OpenEntry(journal.entry);
  journal.file = opened.file;
  journal.facts = opened.facts;
  return opened.kind;
}

// Creates the journal at its entry; true once it is.
bool CreateJournalFile(FileSystem& fs, Journal& journal) {
  const Created created = fs.CreateNamed(journal.entry);
  journal.file = created.file;
  return created.result == CreateResult::kCreated;
}

// ---- What a journal found at a name holds.

enum class JournalCheck {
  kWhole,       // whole, of this movie, and its old and new content match their checksums
  kNotNeeded,   // of this movie, and never needed: still being written, or no mark named it
  kOtherMovie,  // whole, but of another movie
  kDamaged,     // not a journal of this format, or its content fails its checksums
};

JournalCheck CheckJournal(const MovieFile& movie, Journal& journal, bool movie_marked) {
  FileSystem& fs = *movie.fs;
  // Shorter than a record: cut short as its record was first written, before anything else.
  if (journal.facts.size < kJournalRecordLength) {
    return JournalCheck::kNotNeeded;
  }
  std::uint8_t bytes[kJournalRecordLength];
  if (!fs.ReadAt(journal.file, bytes, sizeof bytes, 0) ||
      !DecodeJournalRecord(bytes, sizeof bytes, journal.record)) {
    return JournalCheck::kDamaged;
  }
  const JournalRecord& record = journal.record;
  if (record.device != movie.open.facts.device || record.file_id != movie.open.facts.file_id) {
    return JournalCheck::kOtherMovie;
  }
  // The movie is written over only once the journal is whole, and, where it was marked, only
  // while it carries the mark.
  if (record.state == JournalState::kBeingWritten || (record.marked && !movie_marked)) {
    return JournalCheck::kNotNeeded;
  }
  const bool whole =
      journal.facts.size == kJournalDataOffset + record.old_size + record.new_length &&
      ChecksumRange(fs, journal.file, kJournalDataOffset, record.old_size) == record.old_checksum &&
      ChecksumRange(fs, journal.file, kJournalDataOffset + record.old_size, record.new_length) ==
          record.new_checksum;
  return whole ? JournalCheck::kWhole : JournalCheck::kDamaged;
}

// Gives the movie back what a write removed (set-ID bits, file capability), as the journal's
// record has it from before the rewrite began.
bool RestoreAsItWas(const MovieFile& movie, const Journal& journal) {
  OpenedFile as_it_was = movie.open;
  as_it_was.facts.mode = journal.record.old_mode;
  as_it_was.capability = journal.record.capability;
  return movie.fs->RestoreAfterWrite(as_it_was, movie.open.write_file);
}

// Writes the old movie from the journal over the movie, in place, so that its links, owner and
// mode stay, and syncs it.
bool PutBack(MovieFile& movie, const Journal& journal) {
  FileSystem& fs = *movie.fs;
  const FileHandle file = movie.open.write_file;
  const InterruptionsHeld held(fs.process());
  return CopyRange(fs, journal.file, kJournalDataOffset, journal.record.old_size, file, 0) ==
             WriteResult::kWritten &&
         fs.SetFileLength(file, journal.record.old_size) && RestoreAsItWas(movie, journal) &&
         fs.SyncFile(file);
}

// The rewrite is over: the mark goes first, durably, then the journal, so that a movie never
// carries a mark whose journal is gone.
bool EndTransaction(MovieFile& movie, Journal& journal, bool movie_marked) {
  FileSystem& fs = *movie.fs;
  if (movie_marked &&
      !(fs.RemoveMark(movie.open.write_file) && fs.SyncFile(movie.open.write_file))) {
    CloseJournal(fs, journal);
    return false;
  }
  return RemoveJournal(fs, journal);
}

// What the movie holds, against a whole journal of it.
enum class MovieState {
  kWhole,       // the whole old movie or the whole new one
  kHalf,        // neither: a rewrite over itself was cut short
  kNotThisRun,  // a size that no cut-short rewrite of this journal leaves, where no mark says so
};

MovieState StateOf(const MovieFile& movie, const Journal& journal, bool movie_marked) {
  FileSystem& fs = *movie.fs;
  const JournalRecord& record = journal.record;
  const std::uint64_t size = movie.open.facts.size;
  if (!movie_marked && (size < std::min(record.old_size, record.new_length) ||
                        size > std::max(record.old_size, record.new_length))) {
    return MovieState::kNotThisRun;
  }
  return FileHolds(fs, movie.open.file, record.new_length, record.new_checksum) ||
                 FileHolds(fs, movie.open.file, record.old_size, record.old_checksum)
             ? MovieState::kWhole
             : MovieState::kHalf;
}

// A whole journal of this movie: where the movie holds neither its old nor its new content, the
// old content is put back. Either way the journal has done its work and goes.
InterruptedRunFound Settle(MovieFile& movie, Journal& journal, bool movie_marked) {
  FileSystem& fs = *movie.fs;
  InterruptedRunFound found;
  found.journal = FullName(journal.entry);
  if (!OpenMovieForWriting(movie)) {
    CloseJournal(fs, journal);
    found.what = InterruptedRun::kCannotWrite;
    return found;
  }
  const MovieState state = StateOf(movie, journal, movie_marked);
  if (state == MovieState::kNotThisRun) {
    CloseJournal(fs, journal);
    return found;
  }
  const JournalRecord& record = journal.record;
  const bool whole_already = state == MovieState::kWhole;
  // A movie cut short after its last write, but before what the write removed was given back,
  // gets it back now.
  if (whole_already && !(RestoreAsItWas(movie, journal) && fs.SyncFile(movie.open.write_file))) {
    CloseJournal(fs, journal);
    found.what = InterruptedRun::kWriteFailed;
    return found;
  }
  if (!whole_already && !PutBack(movie, journal)) {
    CloseJournal(fs, journal);
    found.what = InterruptedRun::kWriteFailed;
    return found;
  }
  movie.open.capability = record.capability;
  // The movie is whole and synced: a mark or journal that cannot be removed now is found not
  // needed by a later run, and blocks nobody.
  (void)EndTransaction(movie, journal, movie_marked);
  // The run's own work starts from the movie as it is now.
  if (!ReadFactsAgain(movie)) {
    found.what = InterruptedRun::kReadFailed;
    return found;
  }
  found.what = whole_already ? InterruptedRun::kNone : InterruptedRun::kPutBack;
  movie.interrupted_run_undone = !whole_already;
  return found;
}

// A journal at one of the places the movie determines. Only the runner's own journal of this
// movie is acted on; anything else is left alone and blocks nobody.
InterruptedRunFound LookAtPlace(MovieFile& movie, const FolderEntry& place, bool marks_kept) {
  FileSystem& fs = *movie.fs;
  Journal journal;
  journal.entry = place;
  if (OpenJournal(fs, journal) != EntryKind::kFile) {
    return {};
  }
  if (!Trusted(fs.process(), journal.facts.owner)) {
    CloseJournal(fs, journal);
    return {};
  }
  // Where the file system keeps marks, a journal the movie's mark does not name was never
  // needed or is no longer.
  switch (CheckJournal(movie, journal, !marks_kept)) {
    case JournalCheck::kWhole:
      return Settle(movie, journal, false);
    case JournalCheck::kNotNeeded:
      if (journal.facts.owner == fs.process().RunnerId()) {
        (void)RemoveJournal(fs, journal);  // a later run tries again
      }
      break;
    case JournalCheck::kOtherMovie:
    case JournalCheck::kDamaged:
      break;
  }
  CloseJournal(fs, journal);
  return {};
}

InterruptedRunFound Lost(const std::string& journal) {
  InterruptedRunFound found;
  found.what = InterruptedRun::kJournalLost;
  found.journal = journal;
  return found;
}

// What following the movie's mark found; stale where the mark named a journal of another movie.
struct MarkFollowed {
  InterruptedRunFound found;
  bool stale = false;
};

// The journal that the movie's mark names. A mark that names a whole journal of another movie
// came with a copy of that movie: it is removed, and the look goes on.
MarkFollowed FollowMark(MovieFile& movie, const std::string& mark) {
  FileSystem& fs = *movie.fs;
  Journal journal;
  if (!DecodeJournalMark(mark, journal.entry.folder_path, journal.entry.name)) {
    return {Lost(std::string())};
  }
  const std::string full_name = FullName(journal.entry);
  journal.entry.folder = fs.OpenFolderByPath(journal.entry.folder_path);
  journal.own_folder = journal.entry.folder != kNoFile;
  const EntryKind kind = journal.own_folder ? OpenJournal(fs, journal) : EntryKind::kUnreadable;
  InterruptedRunFound found;
  found.journal = full_name;
  if (kind == EntryKind::kUnreadable ||
      (kind == EntryKind::kFile && !Trusted(fs.process(), journal.facts.owner))) {
    if (kind == EntryKind::kFile) {
      found.owner = fs.process().UserName(journal.facts.owner);
    }
    CloseJournal(fs, journal);
    found.what = InterruptedRun::kOthersJournal;
    return {found};
  }
  if (kind != EntryKind::kFile) {
    CloseJournal(fs, journal);
    return {Lost(full_name)};
  }
  switch (CheckJournal(movie, journal, true)) {
    case JournalCheck::kWhole:
      return {Settle(movie, journal, true)};
    case JournalCheck::kOtherMovie:
      CloseJournal(fs, journal);
      if (!OpenMovieForWriting(movie)) {
        found.what = InterruptedRun::kCannotWrite;
      } else if (!(fs.RemoveMark(movie.open.write_file) && fs.SyncFile(movie.open.write_file))) {
        found.what = InterruptedRun::kWriteFailed;
      }
      return {found, true};
    case JournalCheck::kNotNeeded:
    case JournalCheck::kDamaged:
      break;
  }
  CloseJournal(fs, journal);
  return {Lost(full_name)};
}

// False when the movie's facts cannot be read again after one of its names went.
// What an earlier run left beside the movie under a name the movie determines: a new movie,
// which before its exchange is not whole or was never put in place and after it is the old
// movie; or an old movie kept where the new movie's name could not be made durable. Either way
// the movie's name holds a whole movie, and running the same command again makes the new one:
// it is not needed.
bool RemoveLeftMovies(MovieFile& movie) {
  FileSystem& fs = *movie.fs;
  bool a_name_of_the_movie = false;
  for (const auto name_of : {NewMovieNameBeside, OldMovieNameBeside}) {
    const FolderEntry left = BesideMovie(movie, name_of);
    const EntryFound found = fs.LookAt(left);
    const FileFacts& facts = found.facts;
    if (found.kind != EntryKind::kFile || facts.owner != fs.process().RunnerId()) {
      continue;
    }
    // The old movie's second name, given just before a rename cut short, is a name of the movie
    // itself: it goes, and the movie has the links it had.
    const bool the_movie =
        facts.device == movie.open.facts.device && facts.file_id == movie.open.facts.file_id;
    const bool removable = the_movie ? name_of == OldMovieNameBeside : facts.link_count == 1;
    if (removable &&
        fs.RemoveEntry(left.folder, left.folder_path.c_str(), left.name.c_str(), kNoFile)) {
      (void)fs.SyncFolder(left.folder, movie.open.file);  // a later run removes it again
      a_name_of_the_movie = a_name_of_the_movie || the_movie;
    }
  }
  return !a_name_of_the_movie || ReadFactsAgain(movie);
}

// A whole journal at entry, trusted, of this movie, which holds neither its old nor its new
// content: true with the journal open.
bool IsPending(const MovieFile& movie, Journal& journal, bool movie_marked) {
  FileSystem& fs = *movie.fs;
  const bool pending = OpenJournal(fs, journal) == EntryKind::kFile &&
                       Trusted(fs.process(), journal.facts.owner) &&
                       CheckJournal(movie, journal, movie_marked) == JournalCheck::kWhole &&
                       StateOf(movie, journal, movie_marked) == MovieState::kHalf;
  if (!pending) {
    CloseJournal(fs, journal);
  }
  return pending;
}

// The journal that names the movie, for a reader: through the mark, or where the file system
// keeps no marks, at the movie's places. Acts on nothing it finds.
bool FindPendingJournal(MovieFile& movie, Journal& journal) {
  FileSystem& fs = *movie.fs;
  const MarkRead read = fs.ReadMark(movie.open.file);
  const MarkResult marked = read.result;
  if (marked == MarkResult::kDone) {
    if (!DecodeJournalMark(read.mark, journal.entry.folder_path, journal.entry.name)) {
      return false;
    }
    journal.entry.folder = fs.OpenFolderByPath(journal.entry.folder_path);
    journal.own_folder = journal.entry.folder != kNoFile;
    return journal.own_folder && IsPending(movie, journal, true);
  }
  if (marked != MarkResult::kNotOffered || !fs.FindEntry(movie.path, movie.open)) {
    return false;
  }
  for (const auto name_of : {JournalNameBeside, IdNameBeside}) {
    journal = Journal();
    journal.entry = BesideMovie(movie, name_of);
    if (IsPending(movie, journal, false)) {
      return true;
    }
  }
  journal = Journal();
  journal.entry = InStateFolder(movie, false);
  if (journal.entry.folder == kNoFile) {
    return false;
  }
  journal.own_folder = true;
  return IsPending(movie, journal, false);
}

// ---- Writing the journal.

// A new journal, beside the movie where its folder takes one and the name is free, else in the
// runner's state folder, where a restart does not empty it unless it empties the movie too.
WriteResult CreateJournal(const MovieFile& movie, Journal& journal) {
  FileSystem& fs = *movie.fs;
  if (!FolderKeepsEveryName(fs, movie.open.folder)) {
    // A movie with several names gets the name that each of them in this folder finds.
    const bool several_names = movie.open.facts.link_count > 1;
    journal.entry = BesideMovie(movie, several_names ? IdNameBeside : JournalNameBeside);
    if (CreateJournalFile(fs, journal)) {
      return WriteResult::kWritten;
    }
  }
  journal = Journal();
  journal.entry = InStateFolder(movie, true);
  if (journal.entry.folder == kNoFile) {
    return WriteResult::kNoJournalPlace;
  }
  journal.own_folder = true;
  if ((FolderEmptiedByRestart(fs, journal.entry.folder) &&
       !FolderEmptiedByRestart(fs, movie.open.folder)) ||
      !CreateJournalFile(fs, journal)) {
    CloseJournal(fs, journal);
    return WriteResult::kNoJournalPlace;
  }
  return WriteResult::kWritten;
}

bool WriteRecord(FileSystem& fs, const Journal& journal) {
  const std::vector<std::uint8_t> bytes = EncodeJournalRecord(journal.record);
  return fs.WriteAt(journal.file, bytes.data(), bytes.size(), 0) && fs.SyncFile(journal.file);
}

// The record, the old movie and the new one, synced; then the record that says the journal is
// whole, synced, and its name made durable.
WriteResult FillJournal(MovieFile& movie, const MovieWriter& write, Journal& journal) {
  FileSystem& fs = *movie.fs;
  JournalRecord& record = journal.record;
  record.device = movie.open.facts.device;
  record.file_id = movie.open.facts.file_id;
  record.old_size = movie.open.facts.size;
  record.old_modified = movie.open.facts.modified;
  record.old_mode = movie.open.facts.mode;
  record.capability = movie.open.capability;
  record.marked = true;
  if (!WriteRecord(fs, journal)) {
    return WriteResult::kWriteFailed;
  }
  const CopyChecked old_movie =
      CopyWithChecksum(fs, movie.open.file, record.old_size, journal.file, kJournalDataOffset);
  record.old_checksum = old_movie.checksum;
  if (old_movie.result != WriteResult::kWritten) {
    return old_movie.result;
  }
  const std::uint64_t new_base = kJournalDataOffset + record.old_size;
  const Written new_movie = WriteNewMovie(movie, write, movie.open.file, journal.file, new_base);
  record.new_length = new_movie.length;
  if (new_movie.result != WriteResult::kWritten) {
    return new_movie.result;
  }
  const std::optional<std::uint64_t> new_checksum =
      ChecksumRange(fs, journal.file, new_base, record.new_length);
  if (!new_checksum || !fs.SyncFile(journal.file)) {
    return WriteResult::kWriteFailed;
  }
  record.new_checksum = *new_checksum;
  if (ChangedSinceOpened(movie)) {
    return WriteResult::kReadFailed;
  }
  record.state = JournalState::kWhole;
  return WriteRecord(fs, journal) && fs.SyncFolder(journal.entry.folder, journal.file)
             ? WriteResult::kWritten
             : WriteResult::kWriteFailed;
}

// Whether the movie's mark, or the record's word that there is none, is durable; and whether the
// movie carries the mark, durable or not.
struct Marking {
  bool done = false;
  bool marked = false;
};

// Marks the movie with the journal's name, durably. Where the file system keeps no marks, the
// record says so, and the journal is found by its name alone.
Marking MarkMovie(const MovieFile& movie, Journal& journal) {
  FileSystem& fs = *movie.fs;
  const std::optional<std::string> folder_path = fs.AbsolutePath(journal.entry);
  MarkResult set = MarkResult::kNotOffered;
  if (folder_path) {
    set = fs.SetMark(movie.open.write_file, EncodeJournalMark(*folder_path, journal.entry.name));
  }
  if (set == MarkResult::kDone) {
    return {fs.SyncFile(movie.open.write_file), true};
  }
  if (set == MarkResult::kFailed) {
    return {false, false};
  }
  journal.record.marked = false;
  return {WriteRecord(fs, journal), false};
}

// The new movie, copied from the journal over the movie itself, cut to its length, given back
// what the writing removed, and synced.
bool CopyNewMovieOver(const MovieFile& movie, const Journal& journal) {
  FileSystem& fs = *movie.fs;
  const FileHandle file = movie.open.write_file;
  const JournalRecord& record = journal.record;
  return CopyRange(fs, journal.file, kJournalDataOffset + record.old_size, record.new_length, file,
                   0) == WriteResult::kWritten &&
         (record.new_length >= record.old_size || fs.SetFileLength(file, record.new_length)) &&
         fs.RestoreAfterWrite(movie.open, file) && fs.SyncFile(file);
}

}  // namespace

InterruptedRunFound UndoInterruptedRun(MovieFile& movie) {
  FileSystem& fs = *movie.fs;
  const MarkRead read = fs.ReadMark(movie.open.file);
  const MarkResult marked = read.result;
  if (marked == MarkResult::kFailed) {
    InterruptedRunFound found;
    found.what = InterruptedRun::kReadFailed;
    return found;
  }
  if (marked == MarkResult::kDone) {
    const MarkFollowed followed = FollowMark(movie, read.mark);
    InterruptedRunFound found = followed.found;
    if (!followed.stale || found.what != InterruptedRun::kNone) {
      if ((found.what == InterruptedRun::kNone || found.what == InterruptedRun::kPutBack) &&
          !RemoveLeftMovies(movie)) {
        found.what = InterruptedRun::kReadFailed;
      }
      return found;
    }
  }
  movie.keeps_marks = marked != MarkResult::kNotOffered;
  InterruptedRunFound found;
  for (const auto name_of : {JournalNameBeside, IdNameBeside}) {
    if (found.what == InterruptedRun::kNone) {
      found = LookAtPlace(movie, BesideMovie(movie, name_of), movie.keeps_marks);
    }
  }
  if (found.what == InterruptedRun::kNone) {
    FolderEntry state = InStateFolder(movie, false);
    if (state.folder != kNoFile) {
      found = LookAtPlace(movie, state, movie.keeps_marks);
      fs.Close(state.folder);
    }
  }
  if ((found.what == InterruptedRun::kNone || found.what == InterruptedRun::kPutBack) &&
      !RemoveLeftMovies(movie)) {
    found.what = InterruptedRun::kReadFailed;
  }
  return found;
}

bool OpenPendingJournal(MovieFile& movie) {
  FileSystem& fs = *movie.fs;
  Journal journal;
  if (!FindPendingJournal(movie, journal)) {
    return false;
  }
  const std::uint64_t size = journal.record.old_size;
  movie.head_length = size < kMovieHeadLength ? static_cast<std::size_t>(size) : kMovieHeadLength;
  if (!fs.ReadAt(journal.file, movie.head, movie.head_length, kJournalDataOffset)) {
    CloseJournal(fs, journal);
    return false;
  }
  movie.open.facts.size = size;
  movie.old_content = journal.file;
  movie.old_content_offset = kJournalDataOffset;
  journal.file = kNoFile;  // the movie holds it now
  CloseJournal(fs, journal);
  return true;
}

WriteResult RewriteOverItself(MovieFile& movie, const MovieWriter& write) {
  FileSystem& fs = *movie.fs;
  Journal journal;
  WriteResult result = CreateJournal(movie, journal);
  if (result != WriteResult::kWritten) {
    return result;
  }
  result = FillJournal(movie, write, journal);
  Marking marking;
  if (result == WriteResult::kWritten) {
    marking = MarkMovie(movie, journal);
    if (!marking.done) {
      result = WriteResult::kWriteFailed;
    }
  }
  const bool marked = marking.marked;
  if (result != WriteResult::kWritten) {
    // Nothing was written over the movie: the journal is not needed. A mark that stays keeps
    // its journal, which the next run then finds not needed.
    if (!marked || (fs.RemoveMark(movie.open.write_file) && fs.SyncFile(movie.open.write_file))) {
      (void)RemoveJournal(fs, journal);
    }
    CloseJournal(fs, journal);
    return result;
  }
  // Held until the journal is gone, so that a signal that would end the run leaves the movie
  // whole and nothing behind.
  const InterruptionsHeld held(fs.process());
  if (!CopyNewMovieOver(movie, journal)) {
    if (!PutBack(movie, journal)) {
      // The movie could be neither finished nor put back: the journal holds the whole old
      // movie, and the next run puts it back.
      movie.kept_in = KeepJournal(fs, journal);
      return WriteResult::kOldMovieKept;
    }
    // The movie is whole and as it was; a journal that could not be removed is found not
    // needed by the next run.
    (void)EndTransaction(movie, journal, marked);
    return WriteResult::kWriteFailed;
  }
  // Another program that wrote to the movie meanwhile, ignoring the lock, left it other than the
  // new movie: the journal stays, for the next run to put the old movie back.
  if (!FileHolds(fs, movie.open.write_file, journal.record.new_length,
                 journal.record.new_checksum)) {
    movie.kept_in = KeepJournal(fs, journal);
    return WriteResult::kChangedOldMovieKept;
  }
  // The movie holds the whole new movie, synced. A mark or journal that could not be removed is
  // found not needed, and removed, by the next run.
  (void)EndTransaction(movie, journal, marked);
  return WriteResult::kWritten;
}
