// The two ways a run changes the movie, once it holds it as the calling sequence in movie.h
// says: write access first, then one change. A rewrite in place writes bytes that keep their
// length over the movie; a replace puts a whole new movie in its place, through a new file beside
// it or, where none can take its place, a rewrite over itself (journal.h).
#ifndef KESTRUNE_FILE_MOVIE_CHANGE_H
#define KESTRUNE_FILE_MOVIE_CHANGE_H

#include <cstddef>
#include <cstdint>

#include "file/movie.h"
#include "file/new_movie.h"
#include "file/write_result.h"

// Gets write access to the movie, through the open file, where the user may change it and the
// run can give back what its writing removes. False otherwise, and for a hard-linked movie on an
// overlay file system, which the open itself could take away from its other links.
bool OpenForWriting(Movie& movie);

// Writes length bytes at offset over the movie itself, where they keep their length and lie
// within the movie: the fast path for header fields. Puts the old bytes back if that fails.
WriteResult RewriteInPlace(Movie& opened, const std::uint8_t* data, std::size_t length,
                           std::uint64_t offset);

// Replaces the movie by what write makes of it. The writer runs at most once.
WriteResult Replace(Movie& opened, const MovieWriter& write);

#endif
