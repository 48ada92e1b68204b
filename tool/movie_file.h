// Every access to the user's movie file goes through these functions; the platform's file
// calls live only in their implementation.
//
// The new movie replaces the old one without ever leaving a half-written file at the path:
// - when the new FrameSize and FrameRate are as long as the old ones, only those bytes are
//   rewritten, in place;
// - otherwise the new movie is written to a temporary file beside the target, synced, and
//   renamed over it, and the folder is synced;
// - a file with several hard links, or in a folder where no file may be created, is rewritten
//   in place instead, and put back as far as possible if that fails.
#ifndef KESTRUNE_TOOL_MOVIE_FILE_H
#define KESTRUNE_TOOL_MOVIE_FILE_H

#include <cstddef>
#include <cstdint>

#include "swf/frame_header.h"
#include "swf/movie_header.h"
#include "tool/platform_file.h"

struct MovieFile {
  const char* path = nullptr;  // as the user gave it
  FileHandle read_file = kNoFile;
  FileHandle write_file = kNoFile;
  FileFacts facts;
  // The start of the file as read, kept to put it back when an in-place write fails.
  std::uint8_t head[kLongestHeaderPrefix] = {};
  std::size_t head_length = 0;
};

enum class WriteResult {
  kWritten,
  kReadFailed,   // the movie could not be read whole (it shrank, or the disk failed)
  kWriteFailed,  // nothing or not all of the new movie reached the disk; the old one is kept
  kOutOfMemory,  // an in-place rewrite could not hold the movie in memory
};

// Opens the regular file at path for reading and records its size. False when it cannot be
// opened or is not a regular file (a folder, a pipe, a device).
bool OpenMovie(const char* path, MovieFile& movie);

// Reads the first min(size, kLongestHeaderPrefix) bytes into movie.head. False on a read error
// or a short read.
bool ReadMovieHead(MovieFile& movie);

// Opens the movie itself for writing, without truncating it, to learn before anything is written
// whether the user may change it.
bool OpenMovieForWriting(MovieFile& movie);

// Replaces the movie by new_header followed by everything from body_offset on.
WriteResult WriteNewMovie(MovieFile& movie, const ByteBuffer& new_header,
                          std::uint64_t body_offset);

// Closes whatever is still open. Read-side closes are not checked; every write-side close is
// checked inside WriteNewMovie.
void CloseMovie(MovieFile& movie);

#endif
