// The user's movie, open, as every program works on it: the one object a program holds for it,
// which holds the movie's open files, its folder, the lock that comes with them and the journal a
// reader reads the old content from, and closes them all when it goes. The acts on it are the
// file layer's, each in the file of its own: journal.h, write_check.h, movie_change.h.
//
// The calling sequence, which every program keeps (the acts' order matters: each one relies on
// what the one before it made sure of):
//   1. FileSystem::process().PrepareProcess(), once, before anything is printed;
//   2. Movie::Open, and Movie::WaitForLock where it answers kBusy;
//   3. RollBackInterruptedRun (journal.h), before anything of the movie's content is read or
//      judged: an interrupted rewrite over itself is rolled back first;
//   4. ReadyWriteCheck (write_check.h), then Movie::ReadHead: the movie as the run's work finds
//      it;
//   5. the program's own checks of the head; then OpenForWriting (movie_change.h);
//   6. one change: RewriteInPlace or Replace (movie_change.h), whose WriteResult the program
//      reports.
// A reader keeps a sequence of its own: Movie::OpenToRead, OpenPendingJournal (journal.h),
// Movie::ReadHead, the reading, StillAsOpened (write_check.h).
//
// The words of the file layer, each for one act or one thing:
// - change: what a run does to the movie, seen from outside: the movie holds the new content
//   once it is done, and the old one until then. A change is made one of two ways:
// - rewrite in place (RewriteInPlace): bytes that keep their length are written over the movie
//   through its open file; where that fails, the old bytes are put back;
// - replace (Replace): the whole new movie, made by a MovieWriter from the old one, takes the
//   old one's place. Through a new file beside the movie, unnamed or named "<name>.kestrune-new",
//   given the movie's description and then the movie's name by an exchange of the two names;
//   after the exchange that name holds the old movie for the moment until it is removed, which
//   is why it is removed at once, before the folder's sync. Where no new file can take the
//   movie's place: a rewrite over itself;
// - rewrite over itself (RewriteOverItself, journal.h): the new movie is written over the
//   movie's own file, for a movie with several hard links, one whose description cannot be
//   given to a new file, or one whose name cannot be replaced;
// - transaction: one rewrite over itself, known by an ID drawn at random for it;
// - journal: the file that holds the old movie of a transaction, synced before the first byte of
//   the rewrite over itself goes over the movie; found by the transaction's ID;
// - mark: the extended attribute on the movie that carries the transaction's ID, and what the
//   transaction knows of the old and the new movie;
// - commit: the removal of the journal, which makes the rewrite over itself the movie's;
// - roll back: what a run does with a whole journal it finds: it puts the old movie back where
//   the movie does not hold it, then removes the journal and the mark (RollBackInterruptedRun);
// - pending: a movie whose whole journal the next writing run rolls back; a reader reads the old
//   movie from that journal (OpenPendingJournal);
// - put back: the old content written back over the movie: from the journal, or the old bytes
//   of a failed rewrite in place;
// - append: a writer adding bytes to the end of the new movie (AppendBytes, AppendOldBytes);
// - give back: what a write removes from a file (set-ID bits, a file capability), given back
//   after its last write (GiveBackAfterWrite);
// - description: what describes the file apart from its bytes (owner, mode, access control
//   lists, extended attributes, flags); a new file is given the movie's (GiveDescription);
// - keep: to leave a whole movie in a file of its own for the user, when the change can be
//   neither finished nor undone; the message names the file (kOldMovieKept, kNewMovieKept,
//   TemporaryFile::Keep);
// - write check: the look for another program's write since the run read the movie
//   (write_check.h);
// - head: the first kMovieHeadLength bytes of the movie, which the layer reads for the
//   programs (movie_head.h); the header is the SWF header itself, which swf/ reads from it.
//
// The movie is opened once and locked for the whole run; from then on the run works on that
// open file alone, and the path holds the complete old movie until the complete new one takes
// its place. Where the name is refused only after the new movie is complete, that new movie is
// what is written over the old one: the new movie is made once per run.
#ifndef KESTRUNE_FILE_MOVIE_H
#define KESTRUNE_FILE_MOVIE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "file/file_system.h"
#include "file/movie_head.h"
#include "file/new_movie.h"

struct MovieState;

enum class OpenResult {
  kOpened,
  kBusy,  // another program holds the lock: the movie stays open, and WaitForLock waits
  kFailed,
};

class Movie {
 public:
  Movie();
  ~Movie();
  Movie(const Movie&) = delete;
  Movie& operator=(const Movie&) = delete;

  // Opens and locks the movie and records its facts, without waiting for the lock. Where the
  // path names another file once the lock is held (a run that went first replaced the movie),
  // the new one is opened, a few times at most. kFailed when it cannot be opened or locked, or
  // is not a regular file (a folder, a pipe, a device).
  OpenResult Open(FileSystem& fs, const char* path);
  // After kBusy: waits for the other program to release the lock, kLockWaitSeconds at most, and
  // goes on as Open does; kBusy again is not returned.
  OpenResult WaitForLock();

  // Opens the movie for reading only and records its facts. Takes no lock and never waits: a
  // reader never holds up a run that writes the movie, and no other program holds a reader up.
  // Takes no handle on its folder, so that it stays quick for many movies in a row.
  bool OpenToRead(FileSystem& fs, const char* path);

  // Reads the first min(size, kMovieHeadLength) bytes into the head: of the movie, or of the old
  // content a pending journal holds. False on a read error or a short read.
  bool ReadHead();

  const char* path() const;
  // The start of the movie as read, head_length() bytes of it.
  const std::uint8_t* head() const;
  std::size_t head_length() const;
  // What the movie's file was once opened: its identity, size, links and description.
  const FileFacts& facts() const;
  // The movie's size, as opened (or its old content's, from a pending journal).
  std::uint64_t size() const;
  // Where a codec reads the old content: the movie, or the journal that holds it.
  WriterFiles OldContent() const;
  // Whether this run put back the old content of a rewrite over itself that was cut short, and
  // whether that run had left the whole new movie, not yet committed, so that nothing was said.
  bool interrupted_run_undone() const;
  bool rolled_back_quietly() const;

  // What a change's result names. After kContentRefused: the writer's words for it. After
  // kOldMovieKept, kOtherWriteOldMovieKept or kNewMovieKept: the file that holds the whole movie.
  // After kOldBytesNotPutBack: the old bytes, old_bytes_length() of them, old_bytes(), which
  // stood from old_bytes_offset() on.
  const std::string& refusal() const;
  const std::string& kept_in() const;
  std::uint64_t old_bytes_offset() const;
  std::size_t old_bytes_length() const;
  const std::uint8_t* old_bytes() const;

  // What the file layer's acts work on (movie_state.h); of no use to a program.
  MovieState& state() { return *state_; }
  const MovieState& state() const { return *state_; }

 private:
  OpenResult LockOpened(int wait_seconds);
  void Close();

  std::unique_ptr<MovieState> state_;
  int attempt_ = 0;  // how many times Open found the movie replaced under it
};

#endif
