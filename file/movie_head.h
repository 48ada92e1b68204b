// The head: the first bytes of the movie that the file layer reads for the programs, as long as
// the longest SWF header that a change of the frame fields can rewrite in place.
#ifndef KESTRUNE_FILE_MOVIE_HEAD_H
#define KESTRUNE_FILE_MOVIE_HEAD_H

#include <cstddef>

// How long a run waits for another program to release the movie's lock before it gives up.
constexpr int kLockWaitSeconds = 60;

// How much of the start of the movie the layer reads, and can put back after a failed rewrite in
// place: the SWF header's eight fixed bytes, its longest frame size (a RECT of 17 bytes) and its
// frame rate (2 bytes).
constexpr std::size_t kMovieHeadLength = 27;

#endif
