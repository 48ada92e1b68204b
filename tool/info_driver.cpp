#include "tool/info_driver.h"

#include <algorithm>
#include <cstddef>

#include "file/new_movie.h"
#include "file/platform_file.h"
#include "tool/info_format.h"
#include "tool/info_pool.h"
#include "tool/info_reader.h"
#include "tool/usable_processors.h"

namespace {

constexpr char kProgram[] = "Kestrune-info";

// A movie's head is read in a few system calls: a thread is worth starting only for this many
// movies at least. A body to decode (--check) is worth a thread on its own.
constexpr std::size_t kHeadsWorthAThread = 16;

// How many threads read the movies: as many as asked (by default one per processor), but none
// beyond what the movies are worth. A file system other than the system's own (a test's) is read
// on the calling thread alone: nothing says that it may be called from several at once.
unsigned ReadingThreads(const InfoSettings& settings, const FileSystem& fs) {
  if (&fs != &SystemFileSystem()) {
    return 1;
  }
  const unsigned asked =
      settings.threads != 0 ? settings.threads : std::min(UsableProcessors(), kMostReadingThreads);
  const std::size_t files = settings.files.size();
  const std::size_t worth = settings.check ? files : files / kHeadsWorthAThread;
  return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(asked, worth)));
}

bool Whole(const InfoResult& result) {
  return result.read && result.info.problems.empty();
}

// One movie read, checked with --check, and its lines made, as JSON or for people.
InfoOutput Describe(const InfoSettings& settings, FileSystem& fs, const char* path) {
  const InfoResult result = ReadMovieInfo(fs, path, settings.check);
  InfoOutput output;
  output.text = settings.json ? JsonLine(path, result) : PeopleLines(kProgram, path, result);
  output.fails = !result.read || (settings.check && !Whole(result));
  return output;
}

int Finish(std::ostream& out, int status) {
  out.flush();
  return out ? status : 1;
}

}  // namespace

int RunInfo(const InfoSettings& settings, std::ostream& out, FileSystem& fs) {
  // Each movie's output is made where it is read, on any thread; only this thread writes.
  const auto read = [&](std::size_t index) {
    return Describe(settings, fs, settings.files[index]);
  };
  int status = 0;
  bool written = true;
  const auto write = [&](const InfoOutput& output) {
    out << output.text;
    if (!out) {
      written = false;  // the output is gone: nobody reads the rest
      return false;
    }
    if (output.fails) {
      status = 1;
    }
    return true;
  };
  ReadInOrder(settings.files.size(), ReadingThreads(settings, fs), read, write);
  return written ? Finish(out, status) : 1;
}
