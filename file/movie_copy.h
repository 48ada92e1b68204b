// The steps that the ways of writing a new movie share: copying a range of one file into
// another, taking the checksum of a range, running the movie's writer, and telling whether
// another program changed the movie since it was opened.
#ifndef KESTRUNE_FILE_MOVIE_COPY_H
#define KESTRUNE_FILE_MOVIE_COPY_H

#include <cstdint>
#include <optional>

#include "file/file_system.h"
#include "file/journal_record.h"
#include "file/movie_file.h"

// Copies length bytes from offset in `from` to to_offset in `to`: in the kernel where it can,
// through a buffer where it must. Memory use stays the same whatever the length.
WriteResult CopyRange(FileSystem& fs, FileHandle from, std::uint64_t offset, std::uint64_t length,
                      FileHandle to, std::uint64_t to_offset);

// A copy's result, and the checksum of what it copied.
struct CopyChecked {
  WriteResult result = WriteResult::kWriteFailed;
  std::uint64_t checksum = 0;
};

// Copies through a buffer, and adds what it copies to sum.
WriteResult CopyRangeTakingChecksum(FileSystem& fs, FileHandle from, std::uint64_t offset,
                                    std::uint64_t length, FileHandle to, std::uint64_t to_offset,
                                    Checksum& sum);

// Copies through a buffer, and takes the checksum of what was copied.
CopyChecked CopyWithChecksum(FileSystem& fs, FileHandle from, std::uint64_t length, FileHandle to,
                             std::uint64_t to_offset);

// The checksum of length bytes from offset; none when they cannot be read.
std::optional<std::uint64_t> ChecksumRange(FileSystem& fs, FileHandle file, std::uint64_t offset,
                                           std::uint64_t length);

// Whether the file holds exactly length bytes whose checksum is checksum.
bool FileHolds(FileSystem& fs, FileHandle file, std::uint64_t length, std::uint64_t checksum);

// A writer's result, the length of what it wrote and, where a sum was given, the checksum of what
// it appended, as it appended it, and its writes over what it had appended.
struct Written {
  WriteResult result = WriteResult::kWriteFailed;
  std::uint64_t length = 0;
  std::uint64_t appended_checksum = 0;
  std::vector<NewMoviePatch> patches;
};

// Reads the file's first `length` bytes and tells whether they are what a writer wrote: its
// appended bytes, whose checksum is written.appended_checksum, with its patches over them. The
// checksum of the file as it is goes into checksum.
bool FileHoldsWritten(FileSystem& fs, FileHandle file, const Written& written,
                      std::uint64_t& checksum);

// Where the old movie is read from: the movie, or the journal's copy of it from base on.
struct OldMovieAt {
  FileHandle file = kNoFile;
  std::uint64_t base = 0;
};

// Runs the writer from the old movie into `to`, from its start, taking the checksum of what it
// writes where sum is given, and keeps its refusal in movie.refusal. Running out of memory
// anywhere in it is one result, so that whoever called it can still put the movie back.
Written WriteNewMovie(MovieFile& movie, const MovieWriter& write, OldMovieAt from, FileHandle to,
                      Checksum* sum);

// Reads the movie's facts again, into movie.open.facts; false when they cannot be read, and
// movie.open.facts are then as they were.
bool ReadFactsAgain(MovieFile& movie);

// Whether the content of a file changed between two readings of its facts.
bool ContentChanged(const FileFacts& then, const FileFacts& now);

// Whether a change made to the file now could leave its modification time as it is: where the
// file system keeps whole seconds and the time is in this second, or where the time is within
// a step of the kernel's coarse clock from now (or after it).
bool ChangeCouldHide(Process& process, const FileFacts& facts);

// Makes the movie's facts, as they are now, what the change check compares with, and tells
// whether a change could hide from them (movie.compare_content). False when the facts cannot be
// read.
bool ReadyChangeCheck(MovieFile& movie);

// Before a change that reads the whole movie, where a change could hide from its facts: a movie
// written within the last step of a fine clock is waited for until a later write would show,
// and its head checked again; otherwise the movie's checksum is taken, for the check to compare.
// Once per run. False when the movie cannot be read, or its head changed.
bool ReadyWholeChangeCheck(MovieFile& movie);

// For a change of the head's bytes only: whether another program changed the movie's facts, or,
// where the check compares content, the head's bytes, since they were read. What it wrote
// further in is kept by such a change, and needs no look.
bool HeadChangedSinceRead(const MovieFile& movie);

// As ChangedSinceOpened, where the movie was just copied whole and checksum is what the copy
// read: that takes the place of reading the movie once more.
bool ChangedSinceCopied(const MovieFile& movie, std::uint64_t checksum);

// Someone ignored the lock and changed the movie since it was opened: its new content would
// be lost. Facts that cannot be read count as a change; where a change could hide from the
// facts, the content is compared too.
bool ChangedSinceOpened(const MovieFile& movie);

#endif
