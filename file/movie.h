// The user's movie, open, as every program works on it: one object that holds the movie's open
// files, its folder, the lock that comes with them and the journal a reader reads the old content
// from, and closes them all when it goes. Its verbs are the acts of movie_file.h: open, read the
// head, the size, a reader of the old content, rewrite in place, replace.
#ifndef KESTRUNE_FILE_MOVIE_H
#define KESTRUNE_FILE_MOVIE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "file/file_system.h"
#include "file/journal.h"
#include "file/movie_file.h"

enum class OpenResult {
  kOpened,
  kBusy,  // another program holds the lock: the movie stays open, and WaitForLock waits
  kFailed,
};

class Movie {
 public:
  Movie() = default;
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
  // A movie in the middle of a rewrite over itself is known by OpenPendingJournal, one replaced
  // or changed while it is read by StillAsOpened. Takes no handle on its folder, so that it
  // stays quick for many movies in a row.
  bool OpenToRead(FileSystem& fs, const char* path);

  // Looks for an earlier run that was cut short while it rewrote the movie over itself, and puts
  // the movie's old content back (journal.h).
  InterruptedRunFound UndoInterruptedRun();
  // For a reader: where a journal holds the old content of the movie left half rewritten, reads
  // it from there from now on, the head included (journal.h).
  bool OpenPendingJournal();

  // Reads the first min(size, kMovieHeadLength) bytes into the head. False on a read error or a
  // short read.
  bool ReadHead();
  // Records the movie as the change check (another program's write during the run) compares it:
  // its facts, and its checksum where the clock could not show a change. Call once the movie is
  // as the run's work finds it, after an interrupted run was undone. False when it cannot be
  // read.
  bool ReadyForChange();
  // Whether the path still names the movie that was opened, with the facts it had then: false
  // when another program replaced it or wrote to it meanwhile, and what was read may be neither
  // the old movie nor the new one. True for a movie that was never opened.
  bool StillAsOpened() const;

  // Gets write access to the movie, through the open file, where the user may change it and the
  // run can give back what its writing removes. False otherwise, and for a hard-linked movie on
  // an overlay file system, which the open itself could take away from its other links.
  bool OpenForWriting();
  // Writes length bytes at offset over the movie itself, where they keep their length and lie
  // within the movie: the fast path for header fields. Puts the old bytes back if that fails.
  WriteResult RewriteInPlace(const std::uint8_t* data, std::size_t length, std::uint64_t offset);
  // Replaces the movie by what write makes of it. The writer runs at most once.
  WriteResult Replace(const MovieWriter& write);

  const char* path() const { return file_.path; }
  // The start of the movie as read, head_length() bytes of it.
  const std::uint8_t* head() const { return file_.head; }
  std::size_t head_length() const { return file_.head_length; }
  // What the movie's file was once opened: its identity, size, links and description.
  const FileFacts& facts() const { return file_.open.facts; }
  // The movie's size, as opened (or its old content's, from a pending journal).
  std::uint64_t size() const { return file_.open.facts.size; }
  // Where a codec reads the old content: the movie, or the journal that holds it.
  WriterFiles OldContent() const;
  // Whether this run put back the old content of a rewrite over itself that was cut short.
  bool interrupted_run_undone() const { return file_.interrupted_run_undone; }
  // Whether that run had left the whole new movie, not yet committed, and was undone quietly.
  bool rolled_back_quietly() const { return file_.rolled_back_quietly; }

  // What a change's result names. After kContentRefused: the writer's words for it. After
  // kOldMovieKept, kChangedOldMovieKept or kNewMovieKept: the file that holds the whole movie.
  // After kOldBytesNotPutBack: the old bytes, old_bytes_length() of them, old_bytes(), which
  // stood from old_bytes_offset() on.
  const std::string& refusal() const { return file_.refusal; }
  const std::string& kept_in() const { return file_.kept_in; }
  std::uint64_t old_bytes_offset() const { return file_.old_bytes_offset; }
  std::size_t old_bytes_length() const { return file_.old_bytes_length; }
  const std::uint8_t* old_bytes() const { return file_.old_bytes.data(); }

 private:
  OpenResult LockOpened(int wait_seconds);
  void Close();

  MovieFile file_;
  int attempt_ = 0;  // how many times Open found the movie replaced under it
};

#endif
