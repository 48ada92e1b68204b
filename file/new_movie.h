// The new movie as a writer makes it: the old movie to read, the new one to append to, and the
// calls a MovieWriter makes them through. The programs' codecs write through these; the file
// layer runs the writer (WriteNewMovie) wherever the new movie goes: a new file beside the movie,
// or the movie itself, from the journal's copy of the old one.
#ifndef KESTRUNE_FILE_NEW_MOVIE_H
#define KESTRUNE_FILE_NEW_MOVIE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "file/file_system.h"
#include "file/journal_record.h"
#include "file/write_result.h"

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
  // each write over bytes already appended (OverwriteAppended) is kept in patches, with the bytes
  // it wrote over, so that the new movie can be checked against what the writer wrote.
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
bool AppendBytes(WriterFiles& files, const std::uint8_t* data, std::size_t length);
// Writes over bytes the new movie already holds.
bool OverwriteAppended(WriterFiles& files, const std::uint8_t* data, std::size_t length,
                       std::uint64_t offset);
// Appends length bytes of the old movie from offset on: in the kernel where it can, through a
// buffer where it must. Memory use stays the same whatever the movie's size.
WriteResult AppendOldBytes(WriterFiles& files, std::uint64_t offset, std::uint64_t length);
// Sets aside room for the whole new movie, length bytes, before it is written: a movie that
// cannot fit fails at once.
bool ReserveNewMovie(const WriterFiles& files, std::uint64_t length);
// Reads bytes of the old movie.
bool ReadOldBytes(const WriterFiles& files, std::uint8_t* data, std::size_t length,
                  std::uint64_t offset);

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

// Runs the writer from the old movie, old_size bytes, into `to`, from its start, taking the
// checksum of what it appends where sum is given, and keeps its refusal in refusal. Running out
// of memory anywhere in it is one result, so that whoever called it can still put the movie
// back.
Written WriteNewMovie(FileSystem& fs, const MovieWriter& write, OldMovieAt from,
                      std::uint64_t old_size, FileHandle to, Checksum* sum, std::string& refusal);

// Appends length bytes of `from`, from offset on, to the new movie, taking them into its sum
// where it has one.
WriteResult AppendRange(WriterFiles& files, FileHandle from, std::uint64_t offset,
                        std::uint64_t length);

#endif
