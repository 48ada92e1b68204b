#include "tool/movie_run.h"

#include <new>

#include "file/journal.h"
#include "tool/messages.h"

namespace {

// An earlier run that was cut short while it rewrote the movie over itself is undone first,
// before anything of the movie's content is read or judged. False when the run cannot go on.
bool UndoneIfInterrupted(std::ostream& out, const char* program, MovieFile& movie, int& status) {
  const InterruptedRunFound found = UndoInterruptedRun(movie);
  const char* path = movie.path;
  switch (found.what) {
    case InterruptedRun::kNone:
      return true;
    case InterruptedRun::kPutBack:
      Say(out, program, InterruptedRunUndone(path));
      return true;
    case InterruptedRun::kOthersJournal:
      status = Fail(out, program, OthersJournal(path, found.journal, found.owner));
      return false;
    case InterruptedRun::kJournalLost:
      status = Fail(out, program, JournalLost(path, found.journal));
      return false;
    case InterruptedRun::kCannotWrite:
      status = Fail(out, program, CouldNotOpenForWriting(path));
      return false;
    case InterruptedRun::kReadFailed:
      status = Fail(out, program, CouldNotRead(path));
      return false;
    case InterruptedRun::kWriteFailed:
      break;
  }
  status = Fail(out, program, CouldNotWrite(path));
  return false;
}

int OpenAndWork(std::ostream& out, const char* program, const char* path, FileSystem& fs,
                MovieFile& movie, const std::function<int(MovieFile& movie)>& work) {
  const auto waiting = [&] { Say(out, program, WaitingForLock(path)); };
  if (!OpenMovie(fs, path, movie, waiting)) {
    return Fail(out, program, CouldNotOpen(path));
  }
  int status = 1;
  if (!UndoneIfInterrupted(out, program, movie, status)) {
    return status;
  }
  if (!ReadMovieHead(movie) || !ReadyMovieForChange(movie)) {
    return Fail(out, program, CouldNotRead(path));
  }
  return work(movie);
}

}  // namespace

int RunOnMovie(std::ostream& out, const char* program, const char* path, FileSystem& fs,
               const std::function<int(MovieFile& movie)>& work) {
  MovieFile movie;
  int status = 1;
  try {
    status = OpenAndWork(out, program, path, fs, movie, work);
  } catch (const std::bad_alloc&) {
    status = Fail(out, program, WriteFailure(WriteResult::kOutOfMemory, path));
  }
  CloseMovie(movie);
  return status;
}

int ChangeMovie(std::ostream& out, const char* program, MovieFile& movie,
                const std::function<WriteResult(MovieFile& movie)>& change,
                const std::function<std::string()>& why_refused) {
  if (!OpenMovieForWriting(movie)) {
    return Fail(out, program, CouldNotOpenForWriting(movie.path));
  }
  const WriteResult written = change(movie);
  if (written == WriteResult::kContentRefused) {
    return Fail(out, program, why_refused());
  }
  if (written == WriteResult::kOldBytesNotPutBack) {
    Say(out, program, OldBytesNotPutBack(movie.path, movie));
    return kMovieKeptElsewhere;
  }
  if (written == WriteResult::kOldMovieKept || written == WriteResult::kChangedOldMovieKept ||
      written == WriteResult::kNewMovieKept) {
    // Neither 0 nor 1 is true: the movie is not as it was, and where it is whole is said.
    Say(out, program, KeptElsewhere(written, movie.path, movie.kept_in));
    return kMovieKeptElsewhere;
  }
  if (written != WriteResult::kWritten) {
    return Fail(out, program, WriteFailure(written, movie.path));
  }
  // The movie holds the result whether or not this line reaches anyone.
  Say(out, program, "Done.\n");
  return 0;
}

int ChangeWholeMovie(std::ostream& out, const char* program, MovieFile& movie,
                     const MovieWriter& write, const std::function<std::string()>& why_refused) {
  return ChangeMovie(
      out, program, movie, [&write](MovieFile& changed) { return ReplaceMovie(changed, write); },
      why_refused);
}
