// The rewrite over itself as a rollback journal, for movies whose identity must stay (hard
// links) or whose place no new file can take.
//
// Each rewrite over itself is one transaction, known by an ID drawn at random for it. The
// journal holds the old movie and a record of the transaction (journal_record.h); the movie
// carries a mark with the transaction's ID, where its file system keeps marks. A journal belongs
// to a movie when the IDs agree and its record is whole; where it was made, and the movie's
// device and file ID, only help find it. The commit point is the removal of the journal: a whole
// journal that a later run finds is rolled back, whether or not the movie had been finished.
//
// The states of a rewrite over itself, the function of journal.cpp that moves each on, what is
// on disk once it has, and what the next run does where a run ends in that state:
//
//   state               moved on by       on disk                       the next run
//   none                MarkMovie         the movie, as it was          nothing to do
//   marked              CreateJournal     + the mark with the ID only,  clears the mark: the
//                                           synced                      movie was not touched
//   being written       FillJournal       + the journal, no record yet  removes the journal and
//                                                                       the mark
//   whole               MarkJournalWhole  + the journal's record and    rolls back (a no-op: the
//                                           the old movie, synced, and  movie is the old one),
//                                           its name                    removes journal and mark
//   movie marked whole  WriteOverMovie    + the mark with the old       as for whole
//                                           movie's length and sum
//   half rewritten      SyncNewMovie      the movie neither old nor     puts the old movie back
//                                           new                         from the journal, and
//                                                                       says so
//   new movie synced    Commit            the new movie, synced, and    rolls back quietly, then
//                                           the mark (or, with no mark, does its own work
//                                           the record) with its sum
//   committed           RemoveMovieMark   the journal removed, durably  clears the mark: the
//                                                                       movie is whole and new
//   removed             (the end)         the new movie                 nothing to do
//
// Before the first byte over the movie, a failure removes the journal and the mark; after it,
// BackFromJournal puts the old movie back.
//
// A mark whose journal is nowhere (a copy of the movie, a lost journal) is cleared where the
// movie holds the whole old or the whole new movie; only one holding neither is refused.
//
// Where the movie's file system keeps no marks, the journal is named by the movie (its name, or
// its file ID for a movie with several names) and its record alone says what it knows.
#ifndef KESTRUNE_FILE_JOURNAL_H
#define KESTRUNE_FILE_JOURNAL_H

#include <cstdint>
#include <string>
#include <vector>

#include "file/movie.h"
#include "file/movie_state.h"
#include "file/new_movie.h"
#include "file/write_result.h"

// What the look for an interrupted run found, and did.
enum class InterruptedRun {
  kNone,           // nothing to put back; what an earlier run left and no longer needs is gone
  kPutBack,        // the movie was half rewritten: its old content is back
  kRolledBack,     // the movie held the new movie of a run that had not committed: the old is back
  kOthersJournal,  // its journal belongs to another user, or the runner may not read it
  kJournalLost,    // the movie carries a mark, holds neither movie, and its journal is nowhere
  kCannotWrite,    // the old content must be put back, and the runner may not write the movie
  kReadFailed,     // the movie or its mark could not be read
  kWriteFailed,    // the old content could not be put back, or the journal not removed
};

struct InterruptedRunFound {
  InterruptedRun what = InterruptedRun::kNone;
  std::string journal;  // the journal's full name, where a message names it
  std::string owner;    // the journal's owner, for kOthersJournal, where it is known
};

// Looks for a journal of the opened, locked movie and rolls it back: the old content is put
// back where the movie does not hold it. Removes what an earlier run left beside the movie and no
// longer needs, where it is the runner's own regular file; leaves anything else alone. The
// movie's facts are read again once the movie changed.
InterruptedRunFound RollBackInterruptedRun(Movie& opened);

// For a reader: where a whole journal of the movie is found, the old content is read from it
// from now on (Movie::OldContent, Movie::ReadHead), with its size; true when it is. Writes
// nothing, puts nothing back, and takes no lock: a reader must not take a movie that the next
// writing run rolls back for that movie.
bool OpenPendingJournal(Movie& opened);

// Rewrites the movie over itself through a journal. kNoJournalPlace when no folder can take
// the journal: the movie is untouched.
WriteResult RewriteOverItself(MovieState& movie, const MovieWriter& write);

// What became of a journal in the runner's state folder, as `Kestrune-unpack --recover` with no
// movie tells it.
enum class StateJournalFate {
  kNeeded,          // its movie carries its transaction's mark: the next run on it rolls it back
  kMovieElsewhere,  // its movie is not where it was (moved, on a disk not there): it is kept
  kNotNeeded,       // its movie is where it was and has moved on: it was removed
  kNeverWhole,      // cut short before it was whole: it was removed
  kDamaged,         // its record or its old movie fails its checks: it is kept
  kOthers,          // another user's, or one the runner may not read: left alone
  kNotRemoved,      // one that no movie needs, which could not be removed
};

struct StateJournal {
  std::string name;           // its full name
  std::string movie;          // the movie's full name as its run had it, where the record says
  std::uint64_t size = 0;     // the old movie's
  std::int64_t modified = 0;  // the journal's modification time, in the platform's unit
  StateJournalFate fate = StateJournalFate::kDamaged;
};

// Lists the journals in the runner's state folder and removes the runner's own that no movie
// needs; none where there is no state folder the runs would use. False when it cannot be
// listed. folder is its full name.
bool TidyStateFolder(FileSystem& fs, std::string& folder, std::vector<StateJournal>& journals);

#endif
