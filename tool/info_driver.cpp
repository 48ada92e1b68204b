#include "tool/info_driver.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "file/movie_file.h"
#include "file/platform_file.h"
#include "tool/companion_options.h"
#include "tool/info_format.h"
#include "tool/info_pool.h"
#include "tool/info_reader.h"
#include "tool/messages.h"
#include "tool/usable_processors.h"

namespace {

constexpr char kProgram[] = "Kestrune-info";
constexpr char kUsage[] = "Syntax: Kestrune-info [--json] [--check] filename.swf...\n";
constexpr char kHelp[] =
    "Usage: Kestrune-info [--json] [--check] filename.swf...\n"
    "Prints what the header of each SWF movie says, one line per movie: the signature and\n"
    "version, the frame size in pixels, the frame rate, the frame count, the stored FileLength\n"
    "and the file's size. Reads only the start of each movie and writes no file.\n"
    "\n"
    "  --json       one JSON object per line instead\n"
    "  --check      also decode the whole movie, and say whether it is whole\n"
    "  --threads N  read on at most N threads, 1 to 256 (default: one per processor)\n"
    "  --help       show this help\n"
    "  --version    show the version\n"
    "\n"
    "Status 0 when every movie was read (and, with --check, is whole), 1 otherwise.\n";

// ---- --threads N: at most how many threads read the movies, as Kestrune-pack takes it.

constexpr char kThreadsOption[] = "--threads";
constexpr unsigned kMostThreads = 256;

// A movie's head is read in a few system calls: a thread is worth starting only for this many
// movies at least. A body to decode (--check) is worth a thread on its own.
constexpr std::size_t kHeadsWorthAThread = 16;

struct InfoSettings {
  bool json = false;
  bool check = false;
  bool help = false;
  bool version = false;
  bool threads_refused = false;  // a --threads without a number from 1 to 256 after it
  unsigned threads = 0;          // from --threads; 0: one per processor
  std::size_t files = 0;
};

// Whether argv[i] names a movie: neither an option nor the number after --threads.
bool IsFile(const char* const argv[], int i) {
  return !LooksLikeAnOption(argv[i]) && !(i > 1 && std::strcmp(argv[i - 1], kThreadsOption) == 0);
}

// False on a usage error: an option the program does not know. The files are taken from the
// arguments as they come, so that nothing but their count grows with their number. Each
// --threads takes the argument after it, and the last one counts.
bool ParseArguments(int argc, const char* const argv[], InfoSettings& settings) {
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (IsFile(argv, i)) {
      ++settings.files;
    } else if (!LooksLikeAnOption(argument)) {
      continue;  // the number after --threads, read with it
    } else if (std::strcmp(argument, "--json") == 0) {
      settings.json = true;
    } else if (std::strcmp(argument, "--check") == 0) {
      settings.check = true;
    } else if (std::strcmp(argument, kThreadsOption) == 0) {
      if (i + 1 == argc || !ParseThreadCount(argv[i + 1], kMostThreads, settings.threads)) {
        settings.threads_refused = true;
      }
    } else if (std::strcmp(argument, "--help") == 0) {
      settings.help = true;
    } else if (std::strcmp(argument, "--version") == 0) {
      settings.version = true;
    } else {
      return false;
    }
  }
  return true;
}

// How many threads read the movies: as many as asked (by default one per processor), but none
// beyond what the movies are worth. A file system other than the system's own (a test's) is read
// on the calling thread alone: nothing says that it may be called from several at once.
unsigned ReadingThreads(const InfoSettings& settings, const FileSystem& fs) {
  if (&fs != &SystemFileSystem()) {
    return 1;
  }
  const unsigned asked =
      settings.threads != 0 ? settings.threads : std::min(UsableProcessors(), kMostThreads);
  const std::size_t worth = settings.check ? settings.files : settings.files / kHeadsWorthAThread;
  return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(asked, worth)));
}

bool Whole(const InfoResult& result) {
  return result.read && result.info.problems.empty();
}

int Finish(std::ostream& out, int status) {
  out.flush();
  return out ? status : 1;
}

}  // namespace

int RunInfo(int argc, const char* const argv[], std::ostream& out, FileSystem& fs) {
  fs.process().PrepareProcess();
  InfoSettings settings;
  if (!ParseArguments(argc, argv, settings)) {
    return Fail(out, kProgram, kUsage);
  }
  if (settings.help) {
    out << kHelp;
    return Finish(out, 0);
  }
  if (settings.version) {
    out << kProgram << " " << ProjectVersion() << "\n";
    return Finish(out, 0);
  }
  if (settings.threads_refused) {
    return Fail(out, kProgram, kThreadsRefused);
  }
  if (settings.files == 0) {
    return Fail(out, kProgram, kUsage);
  }
  // Each argument's output is made where it is read, on any thread; only this thread writes.
  const auto read = [&](std::size_t index) {
    const int i = static_cast<int>(index) + 1;
    InfoOutput output;
    if (!IsFile(argv, i)) {
      return output;
    }
    const char* path = argv[i];
    const InfoResult result = ReadMovieInfo(fs, path, settings.check);
    output.text = settings.json ? JsonLine(path, result) : PeopleLines(kProgram, path, result);
    output.fails = !result.read || (settings.check && !Whole(result));
    return output;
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
  ReadInOrder(static_cast<std::size_t>(argc - 1), ReadingThreads(settings, fs), read, write);
  return written ? Finish(out, status) : 1;
}
