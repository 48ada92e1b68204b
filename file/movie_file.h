// Every access to the user's movie file goes through these functions and the Movie (movie.h), and
// they reach the disk only through a FileSystem (file_system.h): the system's own in the programs,
// a scripted one in the tests. Every program of the project uses them alike.
//
// The words of the file layer, one for each act:
// - change: what a run does to the movie, seen from outside: the movie holds the new content
//   once it is done, and the old one until then. A change is made one of two ways:
// - rewrite in place (RewriteInPlace): bytes that keep their length are written over the movie
//   through its open file; where that fails, the old bytes are put back;
// - replace (ReplaceMovie): the whole new movie, made by a MovieWriter from the old one, takes
//   the old one's place. Through a new file beside the movie, named "<name>.kestrune-new" or
//   unnamed, given the movie's description and then the movie's name; or, where that cannot be,
//   by a rewrite over itself;
// - rewrite over itself (RewriteOverItself, journal.h): the new movie is copied over the movie's
//   own file, for a movie with several hard links, one whose description cannot be given to a
//   new file, or one whose name cannot be replaced;
// - journal: the file that holds the old and the new movie, synced, before the first byte of a
//   rewrite over itself goes over the movie; the next run finds it by the movie;
// - put back: the old content written back over the movie, from the journal, by the next run
//   (UndoInterruptedRun), or the old bytes of a failed rewrite in place;
// - description: what describes the file apart from its bytes (owner, mode, access control
//   lists, extended attributes, flags); a new file is given the movie's (GiveDescription);
// - keep: to leave a whole movie in a file of its own for the user, when the change can be
//   neither finished nor undone; the message names the file (kOldMovieKept, kNewMovieKept,
//   TemporaryFile::Keep).
//
// The movie is opened once and locked for the whole run; from then on the run works on that
// open file alone, and the path holds the complete old movie until the complete new one takes
// its place. Where the name is refused only after the new movie is complete, that new movie is
// what is copied over the old one: the new movie is made once per run.
#ifndef KESTRUNE_FILE_MOVIE_FILE_H
#define KESTRUNE_FILE_MOVIE_FILE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "file/file_system.h"
#include "file/journal_record.h"

// How long a run waits for another program to release the movie's lock before it gives up.
constexpr int kLockWaitSeconds = 60;

// How much of the start of the movie the layer reads, and can put back after a failed rewrite in
// place: the SWF header's eight fixed bytes, its longest frame size (a RECT of 17 bytes) and its
// frame rate (2 bytes).
constexpr std::size_t kMovieHeadLength = 27;

struct MovieFile {
  FileSystem* fs = nullptr;
  const char* path = nullptr;  // as the user gave it
  OpenedFile open;
  // The start of the file as read.
  std::uint8_t head[kMovieHeadLength] = {};
  std::size_t head_length = 0;
  // After kContentRefused: why the writer refused the old movie's content, in its own words.
  std::string refusal;
  // After kOldMovieKept or kNewMovieKept: the full name of the file that holds the whole movie.
  std::string kept_in;
  // Where the file system's clock could not tell a change made during the run by its
  // modification time, the checksum of the movie as opened, which the change check compares.
  bool compare_content = false;
  bool opened_checksum_taken = false;
  std::uint64_t opened_checksum = 0;
  // After kOldBytesNotPutBack: where the old bytes were, and what they were.
  std::uint64_t old_bytes_offset = 0;
  std::size_t old_bytes_length = 0;
  std::vector<std::uint8_t> old_bytes;
  // Whether the movie's file system keeps the mark of a rewrite over itself (journal.h), and
  // whether this run put back the old content of one that was cut short.
  bool keeps_marks = true;
  bool interrupted_run_undone = false;
  bool rolled_back_quietly = false;  // undone, and the movie held the new movie: nothing said
  // Where a reader finds the movie's old content while a journal holds it (journal.h):
  // the journal, open for reading, and where the old content begins in it.
  FileHandle old_content = kNoFile;
  std::uint64_t old_content_offset = 0;
};

enum class WriteResult {
  kWritten,
  kReadFailed,      // the movie could not be read whole, or changed while it was read
  kWriteFailed,     // the new movie could not be written whole; the old one is kept
  kOutOfMemory,     // memory ran out; the old movie is kept
  kContentRefused,  // the writer refused the old movie's content; its refusal says why
  // The movie is no longer what it was and could not be finished: the whole old movie is in the
  // file kept_in names. kChangedOldMovieKept: because another program wrote to it meanwhile.
  kOldMovieKept,
  kChangedOldMovieKept,
  kNewMovieKept,  // the movie's name names nothing now; the whole new movie is in kept_in
  // Bytes rewritten in place could be neither written nor put back: the movie may hold the new
  // bytes or the old ones, which are old_bytes, from old_bytes_offset on.
  kOldBytesNotPutBack,
  // The movie must be rewritten over itself, and no folder takes a journal of it: it is untouched.
  kNoJournalPlace,
};

// Bytes a writer wrote over the new movie after it appended them: where, what it wrote, and
// what they were as appended.
struct NewMoviePatch {
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> written;
  std::vector<std::uint8_t> appended;
};

// Where a MovieWriter reads the old movie and writes the new one.
struct WriterFiles {
  FileSystem* fs = nullptr;
  FileHandle old_movie = kNoFile;  // the movie, or a copy of it
  std::uint64_t old_base = 0;      // where the old movie begins in old_movie
  std::uint64_t old_size = 0;
  FileHandle new_movie = kNoFile;
  std::uint64_t new_base = 0;  // where the new movie begins in new_movie
  std::uint64_t written = 0;   // the length of the new movie so far
  // Where given, takes in every byte appended to the new movie, in order, as it was appended;
  // each write over bytes already appended (PutBytesAt) is kept in patches, with the bytes it
  // wrote over, so that the new movie can be checked against what the writer wrote.
  Checksum* sum = nullptr;
  std::vector<NewMoviePatch> patches;
};

// What a MovieWriter hands back: its result and, for kContentRefused, why, as a message that ends
// in a line feed.
struct WriterResult {
  WriteResult result = WriteResult::kWriteFailed;
  std::string refusal;
};

// Writes the whole new movie from its first byte on, through the functions below.
using MovieWriter = std::function<WriterResult(WriterFiles& files)>;

// Appends to the new movie.
bool PutBytes(WriterFiles& files, const std::uint8_t* data, std::size_t length);
// Overwrites bytes the new movie already holds.
bool PutBytesAt(WriterFiles& files, const std::uint8_t* data, std::size_t length,
                std::uint64_t offset);
// Appends length bytes of the old movie from offset on: in the kernel where it can, through a
// buffer where it must. Memory use stays the same whatever the movie's size.
WriteResult PutOldBytes(WriterFiles& files, std::uint64_t offset, std::uint64_t length);
// Sets aside room for the whole new movie, length bytes, before it is written: a movie that
// cannot fit fails at once.
bool ReserveNewMovie(const WriterFiles& files, std::uint64_t length);
// Reads bytes of the old movie.
bool GetOldBytes(const WriterFiles& files, std::uint8_t* data, std::size_t length,
                 std::uint64_t offset);

// Gets write access to the movie, through the open file, where the user may change it and the
// run can give back what its writing removes. False otherwise, and for a hard-linked movie on an
// overlay file system, which the open itself could take away from its other links.
bool OpenMovieForWriting(MovieFile& movie);

// Writes length bytes at offset over the movie itself, where they keep their length: the fast
// path for header fields. Puts the old bytes back if that fails: those of the head as read, and
// any further in as read from the movie just before the write, which holds them in memory.
WriteResult RewriteInPlace(MovieFile& movie, const std::uint8_t* data, std::size_t length,
                           std::uint64_t offset);

// Replaces the movie by what write makes of it. The writer runs at most once.
WriteResult ReplaceMovie(MovieFile& movie, const MovieWriter& write);

#endif
