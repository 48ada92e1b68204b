#include "tool/movie_run.h"

#include <new>

#include "tool/messages.h"

namespace {

int OpenAndWork(std::ostream& out, const char* program, const char* path, MovieFile& movie,
                const std::function<int(MovieFile& movie)>& work) {
  if (!OpenMovie(path, movie)) {
    return Fail(out, program, CouldNotOpen(path));
  }
  if (!ReadMovieHead(movie)) {
    return Fail(out, program, CouldNotRead(path));
  }
  return work(movie);
}

}  // namespace

int RunOnMovie(std::ostream& out, const char* program, const char* path,
               const std::function<int(MovieFile& movie)>& work) {
  MovieFile movie;
  int status = 1;
  try {
    status = OpenAndWork(out, program, path, movie, work);
  } catch (const std::bad_alloc&) {
    status = Fail(out, program, NotEnoughMemory(path));
  }
  CloseMovie(movie);
  return status;
}
