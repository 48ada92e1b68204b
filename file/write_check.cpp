#include "file/write_check.h"

#include <algorithm>
#include <optional>

#include "file/entry_facts.h"
#include "file/file_copy.h"

namespace {

// The step of the clock that stamps files, as a part of a second, with a wide margin: 20 ms.
constexpr std::int64_t kCoarseStepsPerSecond = 50;

}  // namespace

bool FactsShowAWrite(const FileFacts& then, const FileFacts& now) {
  return now.size != then.size || now.modified != then.modified;
}

namespace {

// How long a change could keep the movie's modification time as it is: a second on a file
// system that keeps whole seconds, one step of the kernel's coarse clock elsewhere.
std::int64_t HidingStep(Process& process, const FileFacts& facts) {
  const std::int64_t second = process.TicksPerSecond();
  const bool whole_seconds = facts.modified % second == 0 && !facts.fine_times;
  // Linux stamps files from a clock that moves in steps of one timer tick, 10 ms at most.
  return whole_seconds ? second : second / kCoarseStepsPerSecond;
}

}  // namespace

bool WriteCouldHide(Process& process, const FileFacts& facts) {
  return process.Now() - facts.modified < HidingStep(process, facts);
}

bool ReadyWriteCheck(Movie& opened) {
  MovieState& movie = opened.state();
  if (!ReadFactsAgain(movie)) {
    return false;
  }
  movie.compare_content = WriteCouldHide(movie.fs->process(), movie.open.facts);
  movie.opened_checksum_taken = false;
  return true;
}

bool ReadyWholeWriteCheck(MovieState& movie) {
  if (!movie.compare_content || movie.opened_checksum_taken) {
    return true;
  }
  // A movie written a moment ago, on a clock finer than a second: once one step of the clock
  // has passed since, any later write gives it another time, so the run waits that long (20 ms
  // at most) rather than read the whole movie twice, and checks that the head it read is still
  // the movie's (Git's "racily clean" entries).
  Process& process = movie.fs->process();
  const std::int64_t step = HidingStep(process, movie.open.facts);
  const std::int64_t waited = process.Now() - movie.open.facts.modified;
  if (step < process.TicksPerSecond() && waited >= 0 && waited < step) {
    process.Sleep(step - waited);
    if (HeadWrittenSinceRead(movie)) {
      return false;
    }
    movie.compare_content = false;
    return true;
  }
  // A movie stamped ahead of the clock, or on a file system of whole seconds in this second: no
  // wait helps, and its content is what the check compares.
  const std::optional<std::uint64_t> checksum =
      ChecksumRange(*movie.fs, movie.open.file, 0, movie.open.facts.size);
  movie.opened_checksum = checksum.value_or(0);
  movie.opened_checksum_taken = checksum.has_value();
  return checksum.has_value();
}

bool HeadWrittenSinceRead(const MovieState& movie) {
  FileSystem& fs = *movie.fs;
  const std::optional<FileFacts> now = fs.ReadFacts(movie.open.file);
  if (!now || FactsShowAWrite(movie.open.facts, *now)) {
    return true;
  }
  if (!movie.compare_content) {
    return false;
  }
  std::uint8_t head[kMovieHeadLength];
  return !fs.ReadAt(movie.open.file, head, movie.head_length, 0) ||
         !std::equal(head, head + movie.head_length, movie.head);
}

bool WrittenSinceCopied(const MovieState& movie, std::uint64_t checksum) {
  const std::optional<FileFacts> now = movie.fs->ReadFacts(movie.open.file);
  if (!now || FactsShowAWrite(movie.open.facts, *now)) {
    return true;
  }
  return movie.compare_content &&
         (!movie.opened_checksum_taken || checksum != movie.opened_checksum);
}

bool WrittenSinceOpened(const MovieState& movie) {
  FileSystem& fs = *movie.fs;
  const std::optional<FileFacts> now = fs.ReadFacts(movie.open.file);
  if (!now || FactsShowAWrite(movie.open.facts, *now)) {
    return true;
  }
  return movie.compare_content &&
         (!movie.opened_checksum_taken ||
          ChecksumRange(fs, movie.open.file, 0, now->size) != movie.opened_checksum);
}

bool StillAsOpened(const Movie& opened) {
  const MovieState& movie = opened.state();
  if (movie.open.file == kNoFile) {
    return true;
  }
  FileSystem& fs = *movie.fs;
  // What the path names now, through any symbolic links, opened for a look at its facts.
  std::optional<OpenedFile> named = fs.OpenForReading(movie.path);
  if (!named) {
    return false;
  }
  fs.Close(named->file);
  if (!SameFile(named->facts, movie.open.facts)) {
    return false;
  }
  const std::optional<FileFacts> now = fs.ReadFacts(movie.open.file);
  return now && !FactsShowAWrite(movie.open.facts, *now);
}
