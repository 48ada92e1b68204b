// What the file layer holds of the open movie, inside the Movie (movie.h) that a program holds:
// its files, its head as read, what the write check compares, and what a change's result names.
// Only the file layer includes this header; the acts on the movie take it from the Movie.
#ifndef KESTRUNE_FILE_MOVIE_STATE_H
#define KESTRUNE_FILE_MOVIE_STATE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "file/file_system.h"
#include "file/movie_head.h"

struct MovieState {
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
  bool marks_offered = true;
  bool interrupted_run_undone = false;
  bool rolled_back_quietly = false;  // undone, and the movie held the new movie: nothing said
  // Where a reader finds the movie's old content while a journal holds it (journal.h):
  // the journal, open for reading, and where the old content begins in it.
  FileHandle old_content = kNoFile;
  std::uint64_t old_content_offset = 0;
};

// Reads the movie's facts again, into movie.open.facts; false when they cannot be read, and
// movie.open.facts are then as they were.
bool ReadFactsAgain(MovieState& movie);

// Gets write access to the movie, through the open file, where the user may change it and the
// run can give back what its writing removes. False otherwise, and for a hard-linked movie on an
// overlay file system, which the open itself could take away from its other links.
bool OpenMovieForWriting(MovieState& movie);

#endif
