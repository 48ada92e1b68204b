// The steps that every program that writes a movie takes alike, in the order it takes them:
// open and lock the movie, undo an earlier run that was cut short while it rewrote the movie
// over itself, and read its head; then, once its own checks passed, make sure that the user may
// write it, and report the change. A failure of any step is reported here.
#ifndef KESTRUNE_TOOL_MOVIE_RUN_H
#define KESTRUNE_TOOL_MOVIE_RUN_H

#include <ostream>

#include "file/file_system.h"
#include "file/movie.h"
#include "file/new_movie.h"

// The exit status when the movie could be neither changed nor left as it was, and the message
// says which file holds it whole, or which bytes restore it.
constexpr int kMovieKeptElsewhere = 2;

// Opens and locks the movie at path into movie; when another program holds the lock, says so
// and waits for it. Puts back the old content of an interrupted rewrite over itself, reads the
// head and records the movie for the change check. False after a reported failure, whose exit
// status is 1.
bool OpenToChange(std::ostream& out, const char* program, FileSystem& fs, const char* path,
                  Movie& movie);

// Gets write access to the movie. False after the reported refusal, whose exit status is 1.
bool MayWrite(std::ostream& out, const char* program, Movie& movie);

// Reports how the change went and returns the exit status: "Done." and 0; the reason and 1 (the
// writer's own words for a content it refused); or where the movie is kept and 2.
int ReportChange(std::ostream& out, const char* program, const Movie& movie, WriteResult written);

// Reports that memory ran out while the movie was worked on, and returns the exit status, 1.
int OutOfMemory(std::ostream& out, const char* program, const char* path);

#endif
