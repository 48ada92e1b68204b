// What every program does around its work on the movie: open and lock it, read its head, report
// a failure of either, report running out of memory, and close the movie (releasing the lock)
// whatever happens.
#ifndef KESTRUNE_TOOL_MOVIE_RUN_H
#define KESTRUNE_TOOL_MOVIE_RUN_H

#include <functional>
#include <ostream>

#include "file/movie_file.h"

// Runs work on the opened movie and returns its exit status, or 1 after a reported failure.
int RunOnMovie(std::ostream& out, const char* program, const char* path,
               const std::function<int(MovieFile& movie)>& work);

#endif
