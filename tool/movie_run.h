// What every program that writes a movie does around its work on it: open and lock it, undo an
// earlier run that was cut short while it rewrote the movie over itself, read its head, report a
// failure of any of these, and close the movie (releasing the lock) whatever happens; and the
// end that every change of a movie shares: the writable check, the change, and its message.
#ifndef KESTRUNE_TOOL_MOVIE_RUN_H
#define KESTRUNE_TOOL_MOVIE_RUN_H

#include <functional>
#include <ostream>
#include <string>

#include "file/movie_file.h"

// The exit status when the movie could be neither changed nor left as it was, and the message
// says which file holds it whole, or which bytes restore it.
constexpr int kMovieKeptElsewhere = 2;

// Runs work on the opened movie and returns its exit status, or 1 after a reported failure.
// Running out of memory anywhere in it is reported as such.
int RunOnMovie(std::ostream& out, const char* program, const char* path, FileSystem& fs,
               const std::function<int(MovieFile& movie)>& work);

// Refuses a movie the user may not write; otherwise makes the change and reports it: "Done." and
// status 0, the reason and status 1, or where the movie is kept and status 2. why_refused words a
// kContentRefused.
int ChangeMovie(std::ostream& out, const char* program, MovieFile& movie,
                const std::function<WriteResult(MovieFile& movie)>& change,
                const std::function<std::string()>& why_refused);

// ChangeMovie with the whole movie replaced by what write makes of it.
int ChangeWholeMovie(std::ostream& out, const char* program, MovieFile& movie,
                     const MovieWriter& write, const std::function<std::string()>& why_refused);

#endif
