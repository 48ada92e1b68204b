#include "file/journal.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "file/entry_facts.h"
#include "file/file_copy.h"
#include "file/journal_record.h"
#include "file/temporary_file.h"
#include "file/write_check.h"

namespace {

// ---- The mark, as the movie carries it.

// What the movie's mark says: the form it has, and what it holds.
struct MarkSeen {
  enum class Form {
    kNone,        // no mark, on a file system that keeps marks
    kNotOffered,  // the movie's file system keeps no marks
    kVersion2,
    kVersion1,  // an earlier build's: the journal's folder and name
    kDamaged,
  };
  Form form = Form::kNone;
  JournalMark mark;
  std::string version1_folder;
  std::string version1_name;
};

// Reads the movie's mark through file; none when it cannot be read.
std::optional<MarkSeen> ReadMovieMark(FileSystem& fs, FileHandle file) {
  const MarkRead read = fs.ReadMark(file);
  MarkSeen seen;
  switch (read.result) {
    case MarkResult::kFailed:
      return std::nullopt;
    case MarkResult::kNone:
      return seen;
    case MarkResult::kNotOffered:
      seen.form = MarkSeen::Form::kNotOffered;
      return seen;
    case MarkResult::kDone:
      break;
  }
  if (DecodeJournalMark(read.mark, seen.mark)) {
    seen.form = MarkSeen::Form::kVersion2;
  } else if (DecodeJournalMarkVersion1(read.mark, seen.version1_folder, seen.version1_name)) {
    seen.form = MarkSeen::Form::kVersion1;
  } else {
    seen.form = MarkSeen::Form::kDamaged;
  }
  return seen;
}

// A mark's hint holds the journal's folder and name, apart as a version 1 mark holds them.
std::string EncodeHint(const FolderEntry& journal) {
  return journal.folder_path + std::string(1, '\0') + journal.name;
}

// Removes the movie's mark; the removal need not be durable, since a mark whose journal is gone
// is cleared by the next run wherever the movie is whole.
bool RemoveMovieMark(const MovieState& movie) {
  return movie.fs->RemoveMark(movie.open.write_file);
}

// ---- Where a journal can be: the one list.

enum class Where { kBeside, kStateFolder, kByPath };

struct Place {
  Where where = Where::kBeside;
  std::string folder_path;  // for kByPath
  std::string name;
};

// Every place a journal of the movie can be, in the order they are looked at: beside the movie in
// the folder it is opened from, in the runner's state folder, then where the mark remembers it.
// The first place beside the movie and the first in the state folder are where a new journal of
// the transaction goes.
std::vector<Place> JournalPlaces(const MovieState& movie, const MarkSeen& mark) {
  const FileFacts& facts = movie.open.facts;
  switch (mark.form) {
    case MarkSeen::Form::kVersion2: {
      std::vector<Place> places = {
          {Where::kBeside, {}, JournalNameBesideById(mark.mark.id)},
          {Where::kStateFolder, {}, JournalNameInStateFolderById(mark.mark.id)}};
      std::string folder;
      std::string name;
      if (DecodeJournalMarkVersion1(mark.mark.hint, folder, name)) {
        places.push_back({Where::kByPath, folder, name});
      }
      return places;
    }
    case MarkSeen::Form::kVersion1:
      return {{Where::kByPath, mark.version1_folder, mark.version1_name}};
    case MarkSeen::Form::kNone:
    case MarkSeen::Form::kNotOffered: {
      // No ID to go by: the names the movie determines, where a run whose mark was refused, or
      // whose file system keeps none, made its journal; the one a movie with its links now
      // takes first, then the other, for a movie whose links changed since.
      const bool several_names = facts.link_count > 1;
      return {
          {Where::kBeside,
           {},
           JournalNameBesideUnmarked(movie.open.name, movie.open.longest_name, facts.file_id,
                                     several_names)},
          {Where::kBeside,
           {},
           JournalNameBesideUnmarked(movie.open.name, movie.open.longest_name, facts.file_id,
                                     !several_names)},
          {Where::kBeside, {}, JournalNameBesideVersion1(facts.device, facts.file_id)},
          {Where::kStateFolder, {}, JournalNameInStateFolderUnmarked(facts.file_id)},
          {Where::kStateFolder, {}, JournalNameInStateFolderVersion1(facts.device, facts.file_id)}};
    }
    case MarkSeen::Form::kDamaged:
      break;
  }
  return {};
}

// ---- A journal as a run holds it.

struct Journal {
  FolderEntry entry;
  bool own_folder = false;  // entry.folder was opened for it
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
std::string LeaveJournal(FileSystem& fs, Journal& journal) {
  std::string name = FullName(journal.entry);
  CloseJournal(fs, journal);
  return name;
}

// Removes the journal and makes its removal durable: the commit point of a rewrite over itself.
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

// The runner's state folder, opened once for all the places of one look, and closed with it.
class StateFolder {
 public:
  explicit StateFolder(FileSystem& fs) : fs_(fs) {}
  ~StateFolder() { fs_.Close(opened_.folder); }
  StateFolder(const StateFolder&) = delete;
  StateFolder& operator=(const StateFolder&) = delete;

  const FolderOpened& Get() {
    if (!tried_) {
      opened_ = fs_.OpenStateFolder(false);
      tried_ = true;
    }
    return opened_;
  }

 private:
  FileSystem& fs_;
  FolderOpened opened_;
  bool tried_ = false;
};

// Opens the folder of a place into journal.entry; false where there is none. The state folder
// comes from state where one is given (a look), and is opened for the journal otherwise (made,
// with create).
bool OpenPlaceFolder(const MovieState& movie, const Place& place, bool create, StateFolder* state,
                     Journal& journal) {
  FileSystem& fs = *movie.fs;
  journal.entry.name = place.name;
  switch (place.where) {
    case Where::kBeside:
      journal.entry.folder = movie.open.folder;
      journal.entry.folder_path = movie.open.folder_path;
      return journal.entry.folder != kNoFile;
    case Where::kStateFolder: {
      if (state != nullptr) {
        journal.entry.folder = state->Get().folder;
        journal.entry.folder_path = state->Get().path;
        return journal.entry.folder != kNoFile;
      }
      FolderOpened opened = fs.OpenStateFolder(create);
      journal.entry.folder = opened.folder;
      journal.entry.folder_path = std::move(opened.path);
      break;
    }
    case Where::kByPath:
      journal.entry.folder = fs.OpenFolderByPath(place.folder_path);
      journal.entry.folder_path = place.folder_path;
      break;
  }
  journal.own_folder = journal.entry.folder != kNoFile;
  return journal.own_folder;
}

// ---- What a journal found at a place holds.

enum class JournalCheck {
  kWhole,       // whole, of this movie's transaction, and its old movie matches its checksum
  kNeverWhole,  // its record was never written: the movie was never written over from it
  kOtherMovie,  // whole, but of another movie or transaction
  kDamaged,     // a record of this transaction whose old movie fails its checksum
};

bool BelongsToMovie(const MovieState& movie, const JournalRecord& record, const MarkSeen& mark) {
  const FileFacts& facts = movie.open.facts;
  switch (mark.form) {
    case MarkSeen::Form::kVersion2:
      return record.version == 2 && record.marked && record.id == mark.mark.id;
    case MarkSeen::Form::kVersion1:
      return record.version == 1 && record.device == facts.device &&
             record.file_id == facts.file_id;
    case MarkSeen::Form::kNone:
    case MarkSeen::Form::kNotOffered:
      // Nothing on the movie carries an ID: a journal at the movie's own names is its own where
      // it was made for a movie without a mark, of the same file.
      return !record.marked && record.file_id == facts.file_id;
    case MarkSeen::Form::kDamaged:
      break;
  }
  return false;
}

// What the first bytes of a journal hold: no record yet, a record that fails its checks, or one.
enum class RecordRead { kNone, kDamaged, kRead };

// The record is written last, once the old movie in the journal is synced: a journal with no
// record at all (its first bytes still zeros, or fewer than a magic's) was cut short before the
// movie was touched.
RecordRead ReadRecord(FileSystem& fs, FileHandle file, std::uint64_t size, JournalRecord& record) {
  constexpr std::size_t kMagicLength = 8;
  std::uint8_t bytes[kJournalRecordLength] = {};
  const std::size_t readable =
      size < kJournalRecordLength ? static_cast<std::size_t>(size) : kJournalRecordLength;
  if (readable < kMagicLength || !fs.ReadAt(file, bytes, readable, 0)) {
    return RecordRead::kNone;
  }
  if (DecodeJournalRecord(bytes, readable, record)) {
    return RecordRead::kRead;
  }
  const bool no_record =
      std::all_of(bytes, bytes + kMagicLength, [](std::uint8_t b) { return b == 0; });
  return no_record ? RecordRead::kNone : RecordRead::kDamaged;
}

JournalCheck CheckJournal(const MovieState& movie, Journal& journal, const MarkSeen& mark) {
  FileSystem& fs = *movie.fs;
  switch (ReadRecord(fs, journal.file, journal.facts.size, journal.record)) {
    case RecordRead::kNone:
      return JournalCheck::kNeverWhole;
    case RecordRead::kDamaged:
      return JournalCheck::kDamaged;
    case RecordRead::kRead:
      break;
  }
  const JournalRecord& record = journal.record;
  if (!BelongsToMovie(movie, record, mark)) {
    return JournalCheck::kOtherMovie;
  }
  if (record.state == JournalState::kBeingWritten) {
    return JournalCheck::kNeverWhole;
  }
  const bool whole = journal.facts.size >= kJournalDataOffset + record.old_movie.length &&
                     ChecksumRange(fs, journal.file, kJournalDataOffset, record.old_movie.length) ==
                         record.old_movie.checksum;
  return whole ? JournalCheck::kWhole : JournalCheck::kDamaged;
}

// Gives the movie back what a write removed (set-ID bits, file capability), as the journal's
// record has it from before the rewrite began.
bool GiveBackAsItWas(const MovieState& movie, const Journal& journal) {
  OpenedFile as_it_was = movie.open;
  as_it_was.facts.mode = journal.record.old_mode;
  as_it_was.capability = journal.record.capability;
  return movie.fs->GiveBackAfterWrite(as_it_was, movie.open.write_file);
}

// Writes the old movie from the journal over the movie, in place, so that its links, owner and
// mode stay, and syncs it.
bool PutBack(const MovieState& movie, const Journal& journal) {
  FileSystem& fs = *movie.fs;
  const FileHandle file = movie.open.write_file;
  const InterruptionsHeld held(fs.process());
  const std::uint64_t length = journal.record.old_movie.length;
  return CopyRange(fs, journal.file, kJournalDataOffset, length, file, 0) ==
             WriteResult::kWritten &&
         fs.SetFileLength(file, length) && GiveBackAsItWas(movie, journal) && fs.SyncFile(file);
}

bool MovieHolds(const MovieState& movie, const MovieSum& sum) {
  return sum.length != 0 && FileHolds(*movie.fs, movie.open.file, sum.length, sum.checksum);
}

// The new movie as the journal or the mark knows it; none until it was synced.
std::optional<MovieSum> NewMovieOf(const JournalRecord& record, const MarkSeen& mark) {
  if (record.new_known) {
    return record.new_movie;
  }
  if (mark.form == MarkSeen::Form::kVersion2 && mark.mark.new_known) {
    return mark.mark.new_movie;
  }
  return std::nullopt;
}

// A whole journal of this movie: the transaction did not commit, and is rolled back. The old
// movie is put back where the movie does not hold it; then the journal goes, durably, and the
// mark.
InterruptedRunFound RollBack(MovieState& movie, Journal& journal, const MarkSeen& mark) {
  assert(journal.record.state == JournalState::kWhole);  // whole: only such a journal rolls back
  FileSystem& fs = *movie.fs;
  InterruptedRunFound found;
  found.journal = FullName(journal.entry);
  if (!OpenMovieForWriting(movie)) {
    CloseJournal(fs, journal);
    found.what = InterruptedRun::kCannotWrite;
    return found;
  }
  const bool held_old = MovieHolds(movie, journal.record.old_movie);
  const std::optional<MovieSum> new_movie = NewMovieOf(journal.record, mark);
  const bool held_new = !held_old && new_movie && MovieHolds(movie, *new_movie);
  // A movie cut short after its last write, but before what the write removed was given back,
  // gets it back too.
  const bool back = held_old ? GiveBackAsItWas(movie, journal) && fs.SyncFile(movie.open.write_file)
                             : PutBack(movie, journal);
  if (!back) {
    CloseJournal(fs, journal);
    found.what = InterruptedRun::kWriteFailed;
    return found;
  }
  movie.open.capability = journal.record.capability;
  const bool marked = journal.record.marked;
  if (!RemoveJournal(fs, journal)) {
    found.what = InterruptedRun::kWriteFailed;
    return found;
  }
  if (marked) {
    (void)RemoveMovieMark(movie);  // a mark left on the whole old movie is cleared next time
  }
  if (!ReadFactsAgain(movie)) {
    found.what = InterruptedRun::kReadFailed;
    return found;
  }
  found.what = held_old   ? InterruptedRun::kNone
               : held_new ? InterruptedRun::kRolledBack
                          : InterruptedRun::kPutBack;
  movie.interrupted_run_undone = found.what != InterruptedRun::kNone;
  movie.rolled_back_quietly = found.what == InterruptedRun::kRolledBack;
  return found;
}

// A version 2 mark whose journal is nowhere, or damaged: the movie came with a copy of the mark,
// or its journal was lost. Where the movie holds its whole old or whole new movie, or was never
// written over, the mark goes; otherwise the movie cannot be put back.
InterruptedRunFound ClearMarkWithoutJournal(MovieState& movie, const MarkSeen& mark,
                                            const std::string& journal_name) {
  InterruptedRunFound found;
  found.journal = journal_name;
  const JournalMark& known = mark.mark;
  const bool never_written_over = known.old_movie.length == 0;
  const bool whole = never_written_over || MovieHolds(movie, known.old_movie) ||
                     (known.new_known && MovieHolds(movie, known.new_movie));
  if (!whole) {
    found.what = InterruptedRun::kJournalLost;
    return found;
  }
  if (!OpenMovieForWriting(movie)) {
    found.what = InterruptedRun::kCannotWrite;
    return found;
  }
  if (!RemoveMovieMark(movie)) {
    found.what = InterruptedRun::kWriteFailed;
  }
  return found;
}

// What the look at the places found, before it acts.
struct Looked {
  bool rolled_back = false;
  InterruptedRunFound found;
  std::optional<InterruptedRunFound> others;  // a journal another user owns, or none readable
  std::string damaged;                        // a damaged journal of this transaction
  bool never_whole = false;                   // a journal of the runner's own, never whole: gone
};

// Looks at one place; true when the look is over (a whole journal was rolled back).
bool LookAtPlace(MovieState& movie, const Place& place, const MarkSeen& mark, StateFolder& state,
                 Looked& looked) {
  FileSystem& fs = *movie.fs;
  Journal journal;
  if (!OpenPlaceFolder(movie, place, false, &state, journal)) {
    return false;  // no such folder, or none the runner may open: nothing there
  }
  const EntryOpened opened = fs.OpenEntry(journal.entry);
  journal.file = opened.file;
  journal.facts = opened.facts;
  if (opened.kind == EntryKind::kUnreadable ||
      (opened.kind == EntryKind::kFile && !Trusted(fs.process(), journal.facts.owner))) {
    if (!looked.others) {
      InterruptedRunFound others;
      others.what = InterruptedRun::kOthersJournal;
      others.journal = FullName(journal.entry);
      if (opened.kind == EntryKind::kFile) {
        others.owner = fs.process().UserName(journal.facts.owner);
      }
      looked.others = others;
    }
    CloseJournal(fs, journal);
    return false;
  }
  if (opened.kind != EntryKind::kFile) {
    CloseJournal(fs, journal);
    return false;
  }
  switch (CheckJournal(movie, journal, mark)) {
    case JournalCheck::kWhole:
      looked.found = RollBack(movie, journal, mark);
      looked.rolled_back = true;
      return true;
    case JournalCheck::kNeverWhole:
      // Cut short before its record: the movie was never written over from it. The runner's own
      // goes; a later run tries again where this removal fails.
      if (journal.facts.owner == fs.process().RunnerId()) {
        (void)RemoveJournal(fs, journal);
        looked.never_whole = true;
      }
      break;
    case JournalCheck::kDamaged:
      if (looked.damaged.empty()) {
        looked.damaged = FullName(journal.entry);
      }
      break;
    case JournalCheck::kOtherMovie:
      break;
  }
  CloseJournal(fs, journal);
  return false;
}

// What an earlier run left beside the movie under a name the movie determines: a new movie,
// which before its exchange is not whole or was never put in place and after it is the old
// movie; or an old movie kept where the new movie's name could not be made durable. Either way
// the movie's name holds a whole movie, and running the same command again makes the new one:
// it is not needed. False when the movie's facts cannot be read again after one of its names
// went.
bool RemoveLeftMovies(MovieState& movie) {
  FileSystem& fs = *movie.fs;
  bool a_name_of_the_movie = false;
  for (const auto name_of : {NewMovieNameBeside, OldMovieNameBeside}) {
    const FileFacts& facts = movie.open.facts;
    const FolderEntry left{
        movie.open.folder, movie.open.folder_path,
        name_of(movie.open.name, movie.open.longest_name, facts.device, facts.file_id)};
    const EntryFound found = fs.LookAt(left);
    if (found.kind != EntryKind::kFile || found.facts.owner != fs.process().RunnerId()) {
      continue;
    }
    // The old movie's second name, given just before a rename cut short, is a name of the movie
    // itself: it goes, and the movie has the links it had.
    const bool the_movie = SameFile(found.facts, movie.open.facts);
    const bool removable = the_movie ? name_of == OldMovieNameBeside : found.facts.link_count == 1;
    if (removable &&
        fs.RemoveEntry(left.folder, left.folder_path.c_str(), left.name.c_str(), kNoFile)) {
      (void)fs.SyncFolder(left.folder, movie.open.file);  // a later run removes it again
      a_name_of_the_movie = a_name_of_the_movie || the_movie;
    }
  }
  return !a_name_of_the_movie || ReadFactsAgain(movie);
}

InterruptedRunFound LookForJournal(MovieState& movie, const MarkSeen& mark) {
  Looked looked;
  StateFolder state(*movie.fs);
  const std::vector<Place> places = JournalPlaces(movie, mark);
  if (std::any_of(places.begin(), places.end(), [&](const Place& place) {
        return LookAtPlace(movie, place, mark, state, looked);
      })) {
    return looked.found;
  }
  // At the names the movie determines, another user's entry blocks nobody; at the
  // transaction's, it is the journal of a run of theirs.
  const bool by_id =
      mark.form == MarkSeen::Form::kVersion2 || mark.form == MarkSeen::Form::kVersion1;
  if (looked.others && by_id) {
    return *looked.others;
  }
  switch (mark.form) {
    case MarkSeen::Form::kVersion2: {
      std::string hint_folder;
      std::string hint_name;
      std::string name = looked.damaged;
      if (name.empty() && DecodeJournalMarkVersion1(mark.mark.hint, hint_folder, hint_name)) {
        // Named as the run names the movie where it was made beside it.
        const FolderEntry movie_folder{movie.open.folder, movie.open.folder_path, ""};
        if (movie.fs->AbsolutePath(movie_folder) == hint_folder) {
          hint_folder = movie.open.folder_path;
        }
        name = FullName({kNoFile, hint_folder, hint_name});
      }
      return ClearMarkWithoutJournal(movie, mark, name);
    }
    case MarkSeen::Form::kVersion1:
    case MarkSeen::Form::kDamaged: {
      InterruptedRunFound lost;
      lost.what = InterruptedRun::kJournalLost;
      if (mark.form == MarkSeen::Form::kVersion1) {
        lost.journal = FullName({kNoFile, mark.version1_folder, mark.version1_name});
      }
      return lost;
    }
    case MarkSeen::Form::kNone:
    case MarkSeen::Form::kNotOffered:
      break;
  }
  return {};
}

// ---- Writing the journal.

// The transaction's journal, made where it can be: beside the movie where its folder takes one
// and the name is free, else in the runner's state folder, where a restart does not empty it
// unless it empties the movie too. Until the movie is written over, an ending signal removes it.
WriteResult CreateJournal(const MovieState& movie, const TransactionId& id, bool marked,
                          TemporaryFile& file) {
  FileSystem& fs = *movie.fs;
  MarkSeen transaction;
  transaction.form = marked ? MarkSeen::Form::kVersion2 : MarkSeen::Form::kNotOffered;
  transaction.mark.id = id;
  const std::vector<Place> places = JournalPlaces(movie, transaction);
  const auto first = [&places](Where where) {
    return *std::find_if(places.begin(), places.end(),
                         [where](const Place& place) { return place.where == where; });
  };
  if (!FolderTakesOnlyAppends(fs, movie.open.folder)) {
    const FolderEntry beside{movie.open.folder, movie.open.folder_path, first(Where::kBeside).name};
    if (file.CreateNamed(beside) == CreateResult::kCreated) {
      return WriteResult::kWritten;
    }
  }
  const Place state = first(Where::kStateFolder);
  Journal folder;
  if (!OpenPlaceFolder(movie, state, true, nullptr, folder)) {
    return WriteResult::kNoJournalPlace;
  }
  if ((FolderEmptiedByRestart(fs, folder.entry.folder) &&
       !FolderEmptiedByRestart(fs, movie.open.folder)) ||
      file.CreateNamed(folder.entry) != CreateResult::kCreated) {
    CloseJournal(fs, folder);
    return WriteResult::kNoJournalPlace;
  }
  file.OwnFolder();  // the state folder's handle goes with the file
  return WriteResult::kWritten;
}

bool WriteRecord(FileSystem& fs, FileHandle journal, const JournalRecord& record) {
  const std::vector<std::uint8_t> bytes = EncodeJournalRecord(record);
  return fs.WriteAt(journal, bytes.data(), bytes.size(), 0) && fs.SyncFile(journal);
}

// The old movie, copied into the journal and synced; then its record, synced, and the journal's
// name made durable. Once this is done the journal is whole.
WriteResult FillJournal(MovieState& movie, const TemporaryFile& file, JournalRecord& record) {
  assert(file.named() && record.state == JournalState::kBeingWritten);  // being written
  FileSystem& fs = *movie.fs;
  Checksum old_movie;
  const WriteResult copied = CopyRangeTakingChecksum(
      fs, movie.open.file, 0, record.old_movie.length, file.file(), kJournalDataOffset, old_movie);
  if (copied != WriteResult::kWritten) {
    return copied;
  }
  record.old_movie.checksum = old_movie.value();
  // Another program that wrote to the movie since it was read, without the lock: its bytes would
  // be lost.
  if (WrittenSinceCopied(movie, record.old_movie.checksum)) {
    return WriteResult::kReadFailed;
  }
  record.state = JournalState::kWhole;
  return fs.SyncFile(file.file()) && WriteRecord(fs, file.file(), record) &&
                 fs.SyncFolder(file.entry().folder, file.file())
             ? WriteResult::kWritten
             : WriteResult::kWriteFailed;
}

// The new movie, made by the writer from the journal's copy of the old one straight over the
// movie and cut to its length; its length and checksum, taken of the bytes as the writer wrote
// them, so that another program's write since is told by the movie's own.
struct OverMovie {
  WriteResult result = WriteResult::kWriteFailed;
  MovieSum new_movie;
};

OverMovie WriteOverMovie(MovieState& movie, const MovieWriter& write, FileHandle journal) {
  assert(journal != kNoFile && movie.open.write_file != kNoFile);  // whole, movie marked whole
  FileSystem& fs = *movie.fs;
  const FileHandle file = movie.open.write_file;
  Checksum sum;
  const Written written = WriteNewMovie(fs, write, {journal, kJournalDataOffset},
                                        movie.open.facts.size, file, &sum, movie.refusal);
  OverMovie over;
  over.result = written.result;
  over.new_movie.length = written.length;
  if (written.result != WriteResult::kWritten) {
    return over;
  }
  if (written.length < movie.open.facts.size && !fs.SetFileLength(file, written.length)) {
    over.result = WriteResult::kWriteFailed;
    return over;
  }
  over.new_movie.checksum = written.appended_checksum;
  // A writer that wrote over bytes it had appended (a ZWS header's lengths): the movie is read
  // once, and must hold what it appended with those writes over it; another program's write
  // meanwhile is told here.
  if (!written.patches.empty() && !FileHoldsWritten(fs, file, written, over.new_movie.checksum)) {
    over.result = WriteResult::kOtherWriteOldMovieKept;
  }
  return over;
}

// The mark (or, without marks, the record) learns the new movie, so that a run that finds no
// journal knows the movie for a whole one; then what the writing removed is given back and the
// movie is synced, with its mark.
bool SyncNewMovie(const MovieState& movie, Journal& journal, JournalMark& mark,
                  const MovieSum& new_movie) {
  assert(journal.record.state == JournalState::kWhole);  // half rewritten
  FileSystem& fs = *movie.fs;
  const FileHandle file = movie.open.write_file;
  if (journal.record.marked) {
    mark.new_known = true;
    mark.new_movie = new_movie;
    if (fs.SetMark(file, EncodeJournalMark(mark)) != MarkResult::kDone) {
      return false;
    }
  }
  if (!(fs.GiveBackAfterWrite(movie.open, file) && fs.SyncFile(file))) {
    return false;
  }
  if (journal.record.marked) {
    return true;
  }
  journal.record.new_known = true;
  journal.record.new_movie = new_movie;
  return WriteRecord(fs, journal.file, journal.record);
}

// The rewrite failed after the first byte went over the movie: the old movie goes back from the
// journal. Where that fails too, the movie is looked at once more: whole and old, the run failed
// and the journal goes; otherwise the journal keeps the only whole old movie.
WriteResult BackFromJournal(MovieState& movie, Journal& journal, WriteResult failure) {
  assert(journal.file != kNoFile && journal.record.state == JournalState::kWhole);
  FileSystem& fs = *movie.fs;
  if (PutBack(movie, journal) || MovieHolds(movie, journal.record.old_movie)) {
    // The movie is whole and as it was: a journal or mark that cannot be removed now is rolled
    // back, as a no-op, by the next run.
    const bool marked = journal.record.marked;
    if (RemoveJournal(fs, journal) && marked) {
      (void)RemoveMovieMark(movie);
    }
    return failure;
  }
  movie.kept_in = LeaveJournal(fs, journal);
  return WriteResult::kOldMovieKept;
}

// The record of a new transaction: its ID, drawn at random, and the movie as it is now.
JournalRecord RecordOf(const MovieState& movie) {
  FileSystem& fs = *movie.fs;
  JournalRecord record;
  fs.process().FillRandom(record.id.data(), record.id.size());
  record.device = movie.open.facts.device;
  record.file_id = movie.open.facts.file_id;
  record.old_movie.length = movie.open.facts.size;
  record.old_modified = movie.open.facts.modified;
  record.old_mode = movie.open.facts.mode;
  record.capability = movie.open.capability;
  // The movie's name from the root where it can be told, so that a listing from anywhere finds
  // it: the name as the run had it otherwise.
  const FolderEntry movie_entry{movie.open.folder, movie.open.folder_path, movie.open.name};
  const std::optional<std::string> movie_folder = fs.AbsolutePath(movie_entry);
  record.movie_name =
      FullName({kNoFile, movie_folder.value_or(movie.open.folder_path), movie.open.name});
  return record;
}

// None -> marked: the mark with the ID goes first, durably, so that any journal of this
// transaction that a cut leaves is found by the next run. Where the file system keeps no marks,
// the record says so.
WriteResult MarkMovie(const MovieState& movie, const JournalMark& mark, JournalRecord& record) {
  FileSystem& fs = *movie.fs;
  record.marked = false;
  if (!movie.marks_offered) {
    return WriteResult::kWritten;
  }
  const MarkResult set = fs.SetMark(movie.open.write_file, EncodeJournalMark(mark));
  if (set == MarkResult::kFailed) {
    return WriteResult::kWriteFailed;
  }
  record.marked = set == MarkResult::kDone;
  if (record.marked && !fs.SyncFile(movie.open.write_file)) {
    (void)RemoveMovieMark(movie);
    return WriteResult::kWriteFailed;
  }
  return WriteResult::kWritten;
}

// Whole -> movie marked whole: the mark learns the old movie and, as a hint, where the journal
// is, for a run that finds no journal. The hint names the journal's folder from the root, so
// that a run from any folder finds it; a folder whose path cannot be told is left out.
WriteResult MarkJournalWhole(const MovieState& movie, const TemporaryFile& file,
                             const JournalRecord& record, JournalMark& mark) {
  assert(record.state == JournalState::kWhole);
  if (!record.marked) {
    return WriteResult::kWritten;
  }
  FileSystem& fs = *movie.fs;
  mark.old_movie = record.old_movie;
  const std::optional<std::string> journal_folder = fs.AbsolutePath(file.entry());
  if (journal_folder) {
    mark.hint = EncodeHint({kNoFile, *journal_folder, file.entry().name});
  }
  return fs.SetMark(movie.open.write_file, EncodeJournalMark(mark)) == MarkResult::kDone
             ? WriteResult::kWritten
             : WriteResult::kWriteFailed;
}

// New movie synced -> committed: the journal goes, durably. The journal stays open, for the
// put-back where this fails.
bool Commit(FileSystem& fs, Journal& journal) {
  if (!(fs.RemoveEntry(journal.entry.folder, journal.entry.folder_path.c_str(),
                       journal.entry.name.c_str(), journal.file) &&
        fs.SyncFolder(journal.entry.folder, journal.file))) {
    return false;
  }
  CloseJournal(fs, journal);
  return true;
}

}  // namespace

InterruptedRunFound RollBackInterruptedRun(Movie& opened) {
  MovieState& movie = opened.state();
  const std::optional<MarkSeen> mark = ReadMovieMark(*movie.fs, movie.open.file);
  if (!mark) {
    InterruptedRunFound found;
    found.what = InterruptedRun::kReadFailed;
    return found;
  }
  movie.marks_offered = mark->form != MarkSeen::Form::kNotOffered;
  InterruptedRunFound found = LookForJournal(movie, *mark);
  if ((found.what == InterruptedRun::kNone || found.what == InterruptedRun::kPutBack ||
       found.what == InterruptedRun::kRolledBack) &&
      !RemoveLeftMovies(movie)) {
    found.what = InterruptedRun::kReadFailed;
  }
  return found;
}

bool OpenPendingJournal(Movie& opened) {
  MovieState& movie = opened.state();
  FileSystem& fs = *movie.fs;
  const std::optional<MarkSeen> mark = ReadMovieMark(fs, movie.open.file);
  if (!mark || mark->form == MarkSeen::Form::kNone || mark->form == MarkSeen::Form::kDamaged ||
      !fs.FindEntry(movie.path, movie.open)) {
    return false;
  }
  StateFolder state(fs);
  for (const Place& place : JournalPlaces(movie, *mark)) {
    Journal journal;
    if (!OpenPlaceFolder(movie, place, false, &state, journal)) {
      continue;
    }
    const EntryOpened entry = fs.OpenEntry(journal.entry);
    journal.file = entry.file;
    journal.facts = entry.facts;
    // The next writing run rolls a whole journal back: until then, the old movie is the movie.
    if (entry.kind != EntryKind::kFile || !Trusted(fs.process(), journal.facts.owner) ||
        CheckJournal(movie, journal, *mark) != JournalCheck::kWhole ||
        MovieHolds(movie, journal.record.old_movie)) {
      CloseJournal(fs, journal);
      continue;
    }
    movie.open.facts.size = journal.record.old_movie.length;
    movie.old_content = journal.file;
    movie.old_content_offset = kJournalDataOffset;
    journal.file = kNoFile;  // the movie holds it now
    CloseJournal(fs, journal);
    return true;
  }
  return false;
}

WriteResult RewriteOverItself(MovieState& movie, const MovieWriter& write) {
  FileSystem& fs = *movie.fs;
  assert(movie.open.write_file != kNoFile);
  JournalRecord record = RecordOf(movie);
  JournalMark mark;
  mark.id = record.id;
  WriteResult result = MarkMovie(movie, mark, record);
  if (result != WriteResult::kWritten) {
    return result;
  }
  TemporaryFile file(fs);
  result = CreateJournal(movie, record.id, record.marked, file);
  if (result == WriteResult::kWritten) {
    result = FillJournal(movie, file, record);
  }
  if (result == WriteResult::kWritten) {
    result = MarkJournalWhole(movie, file, record, mark);
  }
  if (result != WriteResult::kWritten) {
    // The movie was not touched. A journal that cannot be removed keeps the mark, through which
    // the next run finds it, and removes both.
    if (file.Discard() && record.marked) {
      (void)RemoveMovieMark(movie);
    }
    return result;
  }

  // From the first byte over the movie until the commit, a signal waits, and the journal is no
  // longer a new file that a signal removes: it is what puts the movie back.
  const InterruptionsHeld held(fs.process());
  Journal journal;
  journal.entry = file.entry();
  journal.own_folder = file.owns_folder();
  journal.file = file.Release();
  journal.record = record;
  const OverMovie over = WriteOverMovie(movie, write, journal.file);
  if (over.result == WriteResult::kOtherWriteOldMovieKept) {
    movie.kept_in = LeaveJournal(fs, journal);
    return over.result;
  }
  if (over.result != WriteResult::kWritten) {
    return BackFromJournal(movie, journal, over.result);
  }
  const bool recorded = SyncNewMovie(movie, journal, mark, over.new_movie);
  // Another program that wrote to the movie meanwhile, ignoring the lock, left it other than the
  // new movie: the journal stays, for the next run to put the old movie back.
  if (recorded && !MovieHolds(movie, over.new_movie)) {
    movie.kept_in = LeaveJournal(fs, journal);
    return WriteResult::kOtherWriteOldMovieKept;
  }
  // Where the commit cannot be made, the movie goes back to the old one from the journal, which
  // is still open: whatever of the journal a power cut brings back then stands for the movie as
  // it is.
  if (!recorded || !Commit(fs, journal)) {
    return BackFromJournal(movie, journal, WriteResult::kWriteFailed);
  }
  // Committed -> removed.
  if (record.marked) {
    (void)RemoveMovieMark(movie);  // else the next run clears it: the movie is whole and new
  }
  return WriteResult::kWritten;
}

namespace {

// Whether the movie that a whole journal's record names still needs it: where the movie is still
// the same file at that name and carries the transaction's mark (or, without marks, does not
// hold the old movie), yes; where it is the same file and has moved on, no; where it cannot be
// found there, its journal is kept for it.
StateJournalFate FateOf(FileSystem& fs, const JournalRecord& record) {
  if (record.movie_name.empty()) {
    return StateJournalFate::kMovieElsewhere;  // an earlier build's journal names no movie
  }
  std::optional<OpenedFile> movie = fs.OpenForReading(record.movie_name.c_str());
  if (!movie) {
    return StateJournalFate::kMovieElsewhere;
  }
  StateJournalFate fate = StateJournalFate::kMovieElsewhere;
  if (movie->facts.device == record.device && movie->facts.file_id == record.file_id) {
    const std::optional<MarkSeen> mark = ReadMovieMark(fs, movie->file);
    if (!mark) {
      fate = StateJournalFate::kMovieElsewhere;
    } else if (record.marked) {
      fate = mark->form == MarkSeen::Form::kVersion2 && mark->mark.id == record.id
                 ? StateJournalFate::kNeeded
                 : StateJournalFate::kNotNeeded;
    } else {
      fate = FileHolds(fs, movie->file, record.old_movie.length, record.old_movie.checksum)
                 ? StateJournalFate::kNotNeeded
                 : StateJournalFate::kNeeded;
    }
  }
  fs.Close(movie->file);
  return fate;
}

}  // namespace

namespace {

// What one journal of the state folder is, and what becomes of it: the runner's own that no
// movie needs goes. False where the name holds no regular file, which is not listed.
bool TidyOne(FileSystem& fs, const FolderEntry& entry, StateJournal& told) {
  Journal journal;
  journal.entry = entry;
  const EntryOpened opened = fs.OpenEntry(journal.entry);
  told.name = FullName(journal.entry);
  if (opened.kind == EntryKind::kUnreadable) {
    told.fate = StateJournalFate::kOthers;
    return true;
  }
  if (opened.kind != EntryKind::kFile) {
    return false;
  }
  journal.file = opened.file;
  journal.facts = opened.facts;
  told.modified = journal.facts.modified;
  const RecordRead read = ReadRecord(fs, journal.file, journal.facts.size, journal.record);
  const JournalRecord& record = journal.record;
  if (read == RecordRead::kRead) {
    told.movie = record.movie_name;
    told.size = record.old_movie.length;
  }
  const bool never_whole = read == RecordRead::kNone ||
                           (read == RecordRead::kRead && record.state != JournalState::kWhole);
  if (journal.facts.owner != fs.process().RunnerId()) {
    told.fate = StateJournalFate::kOthers;
  } else if (never_whole) {
    told.fate = StateJournalFate::kNeverWhole;
  } else if (read != RecordRead::kRead ||
             journal.facts.size < kJournalDataOffset + record.old_movie.length ||
             ChecksumRange(fs, journal.file, kJournalDataOffset, record.old_movie.length) !=
                 record.old_movie.checksum) {
    told.fate = StateJournalFate::kDamaged;
  } else {
    told.fate = FateOf(fs, record);
  }
  const bool goes =
      told.fate == StateJournalFate::kNeverWhole || told.fate == StateJournalFate::kNotNeeded;
  if (goes && !RemoveJournal(fs, journal)) {
    told.fate = StateJournalFate::kNotRemoved;
  }
  CloseJournal(fs, journal);
  return true;
}

}  // namespace

bool TidyStateFolder(FileSystem& fs, std::string& folder, std::vector<StateJournal>& journals) {
  FolderOpened state = fs.OpenStateFolder(false);
  folder = state.path;
  if (state.folder == kNoFile) {
    return true;  // none, or none a run would have used: no journal of the runner's is there
  }
  const std::optional<std::vector<std::string>> names = fs.ListFolder(state.folder);
  for (const std::string& name : names.value_or(std::vector<std::string>())) {
    StateJournal told;
    if (IsStateFolderJournalName(name) && TidyOne(fs, {state.folder, state.path, name}, told)) {
      journals.push_back(std::move(told));
    }
  }
  fs.Close(state.folder);
  return names.has_value();
}
