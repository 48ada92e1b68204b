// The rewrite over itself as a journaled transaction, for movies whose identity must stay (hard
// links) or whose place no new file can take.
//
// Before the first byte is written over the movie, the journal holds the whole old movie, the
// whole new one and a record of which movie they belong to (journal_record.h); it is synced and
// named, and its folder synced. The movie then carries a mark that names the journal, where its
// file system keeps one, synced too. The new movie is copied over the old one, synced and
// compared with the journal's; only then are the mark and the journal removed, each durably.
// Nothing else removes a journal: no signal handler, no exit handler.
//
// The journal lives beside the movie, under a name the movie's name determines, or, where the
// movie's folder takes no new file or that name is taken by an entry that is not this movie's
// journal, in the runner's state folder under a name its file ID determines. The next run that
// may write the movie finds it from the mark, or with one lookup in each place, and puts the old
// movie back in place before it looks at the movie's content.
#ifndef KESTRUNE_FILE_JOURNAL_H
#define KESTRUNE_FILE_JOURNAL_H

#include <string>

#include "file/movie_file.h"

// What the look for an interrupted run found, and did.
enum class InterruptedRun {
  kNone,           // nothing to put back; what an earlier run left and no longer needs is gone
  kPutBack,        // the movie was half rewritten: its old content is back
  kOthersJournal,  // its journal belongs to another user, or the runner may not read it
  kJournalLost,    // the movie carries a mark, but its journal is gone or damaged
  kCannotWrite,    // the old content must be put back, and the runner may not write the movie
  kReadFailed,     // the movie or its mark could not be read
  kWriteFailed,    // the old content could not be put back, or the journal not removed
};

struct InterruptedRunFound {
  InterruptedRun what = InterruptedRun::kNone;
  std::string journal;  // the journal's full name, where a message names it
  std::string owner;    // the journal's owner, for kOthersJournal, where it is known
};

// Looks for a journal of the opened, locked movie and, where one holds the movie's old content
// and the movie no longer holds it, puts the old content back. Removes what an earlier run left
// beside the movie and no longer needs, where it is the runner's own regular file; leaves
// anything else alone. movie.open.facts are read again once the movie changed.
InterruptedRunFound UndoInterruptedRun(MovieFile& movie);

// Where a journal names the movie and holds the old content of a movie left half rewritten,
// opens it as movie.old_content, reads the head of the old content into movie.head and takes
// movie.open.facts.size from it; true when it did. Writes nothing, puts nothing back, and takes
// no lock: for a reader, which must not take a half-written movie for a movie.
bool OpenPendingJournal(MovieFile& movie);

// Rewrites the movie over itself through a journal. kNoJournalPlace when no folder can take
// the journal: the movie is untouched.
WriteResult RewriteOverItself(MovieFile& movie, const MovieWriter& write);

#endif
