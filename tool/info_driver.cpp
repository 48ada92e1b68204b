#include "tool/info_driver.h"

#include <cstring>
#include <string>

#include "file/movie_file.h"
#include "tool/companion_options.h"
#include "tool/info_format.h"
#include "tool/info_reader.h"
#include "tool/messages.h"

namespace {

constexpr char kProgram[] = "Kestrune-info";
constexpr char kUsage[] = "Syntax: Kestrune-info [--json] [--check] filename.swf...\n";
constexpr char kHelp[] =
    "Usage: Kestrune-info [--json] [--check] filename.swf...\n"
    "Prints what the header of each SWF movie says, one line per movie: the signature and\n"
    "version, the frame size in pixels, the frame rate, the frame count, the stored FileLength\n"
    "and the file's size. Reads only the start of each movie and writes no file.\n"
    "\n"
    "  --json     one JSON object per line instead\n"
    "  --check    also decode the whole movie, and say whether it is whole\n"
    "  --help     show this help\n"
    "  --version  show the version\n"
    "\n"
    "Status 0 when every movie was read (and, with --check, is whole), 1 otherwise.\n";

struct InfoSettings {
  bool json = false;
  bool check = false;
  bool help = false;
  bool version = false;
  bool any_file = false;
};

// False on a usage error: an option the program does not know, or no file. The files are taken
// from the arguments as they come, so that nothing grows with their number.
bool ParseArguments(int argc, const char* const argv[], InfoSettings& settings) {
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (!LooksLikeAnOption(argument)) {
      settings.any_file = true;
    } else if (std::strcmp(argument, "--json") == 0) {
      settings.json = true;
    } else if (std::strcmp(argument, "--check") == 0) {
      settings.check = true;
    } else if (std::strcmp(argument, "--help") == 0) {
      settings.help = true;
    } else if (std::strcmp(argument, "--version") == 0) {
      settings.version = true;
    } else {
      return false;
    }
  }
  return settings.help || settings.version || settings.any_file;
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
  fs.PrepareProcess();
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
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const char* path = argv[i];
    if (LooksLikeAnOption(path)) {
      continue;
    }
    const InfoResult result = ReadMovieInfo(fs, path, settings.check);
    out << (settings.json ? JsonLine(path, result) : PeopleLines(kProgram, path, result));
    if (!out) {
      return 1;  // the output is gone: nobody reads the rest
    }
    if (!result.read || (settings.check && !Whole(result))) {
      status = 1;
    }
  }
  return Finish(out, status);
}
