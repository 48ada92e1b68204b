#include "tool/movie_run.h"

#include "file/journal.h"
#include "file/movie_change.h"
#include "file/write_check.h"
#include "swf/movie_header.h"
#include "tool/messages.h"

// The head the file layer reads holds what the SWF header's checks read.
static_assert(kMovieHeadLength == kLongestHeaderPrefix,
              "the movie's head is its header's fixed fields, frame size and frame rate");

namespace {

// An earlier run that was cut short while it rewrote the movie over itself is undone first,
// before anything of the movie's content is read or judged. False after a reported failure.
bool UndoneIfInterrupted(std::ostream& out, const char* program, Movie& movie) {
  const InterruptedRunFound found = RollBackInterruptedRun(movie);
  const char* path = movie.path();
  switch (found.what) {
    case InterruptedRun::kNone:
    case InterruptedRun::kRolledBack:
      // The movie held the whole new movie of a run that had not committed: the old one is back,
      // and the run's own work gives what that run would have.
      return true;
    case InterruptedRun::kPutBack:
      Say(out, program, InterruptedRunUndone(path));
      return true;
    case InterruptedRun::kOthersJournal:
      Fail(out, program, OthersJournal(path, found.journal, found.owner));
      return false;
    case InterruptedRun::kJournalLost:
      Fail(out, program, JournalLost(path, found.journal));
      return false;
    case InterruptedRun::kCannotWrite:
      Fail(out, program, CouldNotOpenForWriting(path));
      return false;
    case InterruptedRun::kReadFailed:
      Fail(out, program, CouldNotRead(path));
      return false;
    case InterruptedRun::kWriteFailed:
      break;
  }
  Fail(out, program, CouldNotWrite(path));
  return false;
}

}  // namespace

bool OpenToChange(std::ostream& out, const char* program, FileSystem& fs, const char* path,
                  Movie& movie) {
  OpenResult opened = movie.Open(fs, path);
  if (opened == OpenResult::kBusy) {
    Say(out, program, WaitingForLock(path));
    opened = movie.WaitForLock();
  }
  if (opened != OpenResult::kOpened) {
    Fail(out, program, CouldNotOpen(path));
    return false;
  }
  if (!UndoneIfInterrupted(out, program, movie)) {
    return false;
  }
  // Ready first: where the run waits for the clock, the head is read after the wait.
  if (!ReadyWriteCheck(movie) || !movie.ReadHead()) {
    Fail(out, program, CouldNotRead(path));
    return false;
  }
  return true;
}

bool MayWrite(std::ostream& out, const char* program, Movie& movie) {
  if (!OpenForWriting(movie)) {
    Fail(out, program, CouldNotOpenForWriting(movie.path()));
    return false;
  }
  return true;
}

int ReportChange(std::ostream& out, const char* program, const Movie& movie, WriteResult written) {
  switch (written) {
    case WriteResult::kWritten:
      // The movie holds the result whether or not this line reaches anyone.
      Say(out, program, "Done.\n");
      return 0;
    case WriteResult::kContentRefused:
      return Fail(out, program, movie.refusal());
    case WriteResult::kOldBytesNotPutBack:
      Say(out, program, OldBytesNotPutBack(movie.path(), movie));
      return kMovieKeptElsewhere;
    case WriteResult::kOldMovieKept:
    case WriteResult::kOtherWriteOldMovieKept:
    case WriteResult::kNewMovieKept:
      // Neither 0 nor 1 is true: the movie is not as it was, and where it is whole is said.
      Say(out, program, KeptElsewhere(written, movie.path(), movie.kept_in()));
      return kMovieKeptElsewhere;
    default:
      return Fail(out, program, WriteFailure(written, movie.path()));
  }
}

int OutOfMemory(std::ostream& out, const char* program, const char* path) {
  return Fail(out, program, WriteFailure(WriteResult::kOutOfMemory, path));
}
