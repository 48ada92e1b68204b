// Runs the programs in-process on the scripted file system, with the run's mishaps taken from the
// input: a program and its command line, a small movie and the folder it lies in, a call that
// fails and how, another program that changes the movie before a call, and a run ended before a
// call (by a signal, an abort or a kill), after which the disk may come back as another device or
// the folder be renamed, and then run again. Whatever happens, the movie's name
// holds the whole old movie or the whole new one (or a journal holds the old one, and the next
// run puts it back), the exit status says which, every hard link holds the same, the movie keeps
// its description, and once the same command has run again nothing is left beside it.
//
// Each mishap is placed at a call of a clean run of the same command (its index taken modulo the
// calls that run makes), so that it fires: the run is the clean one up to the first mishap, and
// the target aborts if that one did not fire.
//
// Input: a byte for the command line, a byte for the movie's form and its folder, then for each
// of the three mishaps a byte that says whether and how and two bytes for the call (for the end:
// modulo 5 how it ends (4: a power cut, after which only what was synced is on the disk),
// divided by 5 and modulo 3 what happens to the movie after), then the
// movie's body.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "file/journal_record.h"
#include "file/new_files.h"
#include "fuzz/check.h"
#include "tests/fake_file_system.h"
#include "tests/fake_journals.h"
#include "tool/driver.h"
#include "tool/info_options.h"
#include "tool/pack_options.h"
#include "tool/unpack_options.h"

namespace {

constexpr char kMovie[] = "m.swf";

enum class Program { kKestrune, kPack, kUnpack, kInfo };

struct CommandLine {
  Program program;
  std::vector<std::string> args;  // after the program's name
  bool in_place;                  // the same header length: written in place, with no journal
};

const CommandLine kCommandLines[] = {
    {Program::kKestrune, {"2000:1500:25", kMovie}, false},
    {Program::kKestrune, {"1:1:1", kMovie}, false},
    {Program::kKestrune, {"800:600:30", kMovie}, true},
    {Program::kPack, {kMovie}, false},
    {Program::kPack, {"--lzma", kMovie}, false},
    {Program::kPack, {"--threads", "2", kMovie}, false},
    {Program::kUnpack, {kMovie}, false},
    {Program::kInfo, {"--check", kMovie}, false},
};

struct Outcome {
  int status = -1;
  std::string out;
};

Outcome Run(FakeFileSystem& fs, const CommandLine& line) {
  std::vector<const char*> argv = {"program"};
  for (const std::string& arg : line.args) {
    argv.push_back(arg.c_str());
  }
  argv.push_back(nullptr);
  const int argc = static_cast<int>(argv.size()) - 1;
  std::ostringstream out;
  Outcome outcome;
  switch (line.program) {
    case Program::kKestrune:
      outcome.status = RunKestrune(argc, argv.data(), out, fs);
      break;
    case Program::kPack:
      outcome.status = PackMain(argc, argv.data(), out, fs);
      break;
    case Program::kUnpack:
      outcome.status = UnpackMain(argc, argv.data(), out, fs);
      break;
    case Program::kInfo:
      outcome.status = InfoMain(argc, argv.data(), out, fs);
      break;
  }
  outcome.out = out.str();
  return outcome;
}

// Version 13, 550 x 400 pixels, 24 fps, FrameCount 1, then the body; its FileLength is its size.
FakeBytes UncompressedMovie(const std::uint8_t* body, std::size_t length) {
  FakeBytes movie = {'F',  'W',  'S',  0x0D, 0,    0,    0,    0,    0x78, 0x00, 0x05,
                     0x5F, 0x00, 0x00, 0x0F, 0xA0, 0x00, 0x00, 0x18, 0x01, 0x00};
  movie.insert(movie.end(), body, body + length);
  const std::uint32_t size = static_cast<std::uint32_t>(movie.size());
  for (int i = 0; i < 4; ++i) {
    movie[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * i));
  }
  return movie;
}

enum class Form { kUncompressed, kZlib, kLzma };

// The movie in its form: a compressed one is made by Kestrune-pack on a fake of its own.
FakeBytes MovieIn(Form form, const FakeBytes& uncompressed) {
  if (form == Form::kUncompressed) {
    return uncompressed;
  }
  FakeFileSystem fs;
  fs.AddFile(kMovie, uncompressed);
  const CommandLine pack = {Program::kPack,
                            form == Form::kLzma ? std::vector<std::string>{"--lzma", kMovie}
                                                : std::vector<std::string>{kMovie},
                            false};
  Check(Run(fs, pack).status == 0);
  return fs.Content(kMovie);
}

// The folder the movie lies in, and what the system offers there.
void Plain(FakeFileSystem& /*fs*/) {}
void HardLinked(FakeFileSystem& fs) {
  fs.Link(kMovie, "link.swf");
}
void TwiceHardLinked(FakeFileSystem& fs) {
  fs.Link(kMovie, "link.swf");
  fs.Link(kMovie, "other link.swf");
}
void NameCannotBeReplaced(FakeFileSystem& fs) {
  fs.refuses_replace = true;
}
void NoUnnamedFiles(FakeFileSystem& fs) {
  fs.offers_unnamed_files = false;
}
void NoKernelCopy(FakeFileSystem& fs) {
  fs.offers_kernel_copy = false;
}
void NoExchange(FakeFileSystem& fs) {
  fs.offers_exchange = false;
}
void HardLinkedWithoutMarks(FakeFileSystem& fs) {
  fs.Link(kMovie, "link.swf");
  fs.offers_marks = false;
}
void AppendOnlyFolder(FakeFileSystem& fs) {
  fs.movies().takes_only_appends = true;
}
void FolderTakesNoNewFile(FakeFileSystem& fs) {
  fs.movies().refuses_new_files = true;
}
void HardLinkedStateOnTmpfs(FakeFileSystem& fs) {
  fs.Link(kMovie, "link.swf");
  fs.state().emptied_by_restart = true;
}

using Folder = void (*)(FakeFileSystem&);
const Folder kFolders[] = {Plain,
                           HardLinked,
                           TwiceHardLinked,
                           NameCannotBeReplaced,
                           NoUnnamedFiles,
                           NoKernelCopy,
                           NoExchange,
                           HardLinkedWithoutMarks,
                           AppendOnlyFolder,
                           FolderTakesNoNewFile,
                           HardLinkedStateOnTmpfs};

// What a write removes, which every run must give back: set-user-ID and set-group-ID bits and a
// file capability.
constexpr std::uint32_t kMode = 06755;
const char kCapability[] = "cap_net_raw+ep";

struct Setting {
  FakeBytes movie;
  Folder folder;
};

void Prepare(FakeFileSystem& fs, const Setting& setting) {
  fs.AddFile(kMovie, setting.movie);
  fs.NodeNamed(kMovie).mode = kMode;
  fs.NodeNamed(kMovie).capability = kCapability;
  setting.folder(fs);
}

// A mishap read from three bytes: whether it happens and how, and the index of its call among
// the clean run's calls.
struct Mishap {
  std::uint8_t kind = 0;
  std::size_t at = 0;
  CallSeen seen{Call::kOpenForReading, 0};
  int step = -1;
};

Mishap ReadMishap(const std::uint8_t* bytes, const std::vector<CallSeen>& calls) {
  Mishap mishap;
  mishap.kind = bytes[0];
  mishap.at = (static_cast<std::size_t>(bytes[1]) << 8 | bytes[2]) % calls.size();
  mishap.seen = calls[mishap.at];
  return mishap;
}

// What another program writes at the movie's name: bytes that no program takes for a movie, in
// the movie's own file, or a file of its own put in its place.
const FakeBytes kChanged = {'F', 'W', 'S', 'x'};

// The full name of the file that a status 2 message says holds the old movie, and whether the
// fake holds it.
bool HoldsWhatItNames(FakeFileSystem& fs, const std::string& out) {
  const std::string marker = "kept in \"";
  const std::size_t start = out.find(marker);
  if (start == std::string::npos) {
    return false;
  }
  const std::size_t from = start + marker.size();
  const std::string full_name = out.substr(from, out.find('"', from) - from);
  for (const FakeFileSystem::Folder* folder : {&fs.movies(), &fs.state()}) {
    for (const std::string& name : fs.Names(*folder)) {
      if (folder->path + "/" + name == full_name) {
        return true;
      }
    }
  }
  return false;
}

// Whether the movie holds another program's bytes with some of movie's written over them: what
// an in-place rewrite leaves when the other program changes the movie after the rewrite's last
// look at it (the lock is advisory, and no look can be one with the write).
bool ChangedThenWrittenOver(const FakeBytes& after, const FakeBytes& movie) {
  if (after.size() > std::max(kChanged.size(), movie.size())) {
    return false;
  }
  for (std::size_t i = 0; i < after.size(); ++i) {
    const bool theirs = i < kChanged.size() ? after[i] == kChanged[i] : after[i] == 0;
    if (!theirs && (i >= movie.size() || after[i] != movie[i])) {
      return false;
    }
  }
  return true;
}

struct CleanRun {
  Outcome outcome;
  std::vector<CallSeen> calls;
  FakeBytes new_movie;
  std::vector<std::string> names;
};

void CheckDescriptionKept(FakeFileSystem& fs) {
  Check(fs.NodeNamed(kMovie).mode == kMode);
  Check(fs.NodeNamed(kMovie).capability == kCapability);
}

void CheckNothingLeft(FakeFileSystem& fs, const CleanRun& clean) {
  Check(fs.Names(fs.movies()) == clean.names);
  Check(fs.Names(fs.state()).empty());
  Check(RegisteredFileCount() == 0);
  Check(fs.hold_depth() == 0);
  Check(fs.open_handles() == 0);
}

void CheckLinksAlike(FakeFileSystem& fs, const CleanRun& clean) {
  for (const std::string& name : clean.names) {
    Check(fs.Content(name) == fs.Content(kMovie));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHead = 2 + 3 * 3;
  constexpr std::size_t kLongestBody = 600;
  if (size < kHead) {
    return 0;
  }
  const CommandLine& line = kCommandLines[data[0] % std::size(kCommandLines)];
  const Form form = static_cast<Form>(data[1] % 3);
  const Folder folder = kFolders[(data[1] / 3) % std::size(kFolders)];
  const FakeBytes old_movie =
      MovieIn(form, UncompressedMovie(data + kHead, std::min(size - kHead, kLongestBody)));
  const Setting setting = {old_movie, folder};

  CleanRun clean;
  {
    FakeFileSystem fs;
    Prepare(fs, setting);
    clean.names = fs.Names(fs.movies());
    clean.outcome = Run(fs, line);
    clean.calls = fs.log();
    clean.new_movie = fs.Content(kMovie);
    Check(clean.outcome.status == 0 || clean.outcome.status == 1);
    Check(clean.outcome.status == 0 || clean.new_movie == old_movie);
    Check(line.program != Program::kInfo || clean.new_movie == old_movie);
    CheckLinksAlike(fs, clean);
    CheckDescriptionKept(fs);
    CheckNothingLeft(fs, clean);
  }
  if (clean.calls.empty()) {
    return 0;
  }

  // The mishaps: a failing call, another program's change, and the run's end.
  Mishap failure = ReadMishap(data + 2, clean.calls);
  Mishap change = ReadMishap(data + 5, clean.calls);
  Mishap ending = ReadMishap(data + 8, clean.calls);
  FakeFileSystem fs;
  Prepare(fs, setting);
  fs.SyncEverything();  // the movie as the run finds it is on the disk
  bool put_other_file = false;
  if (failure.kind % 2 == 1) {
    const std::vector<int> ways = FailuresOf(failure.seen.call);
    failure.step = fs.FailCall(failure.seen, ways[(failure.kind / 2) % ways.size()]);
  }
  if (change.kind % 4 == 1) {
    change.step = fs.Before(change.seen, [&fs] { fs.ChangeFile(kMovie, kChanged); });
  } else if (change.kind % 4 == 2) {
    change.step = fs.Before(change.seen, [&fs] { fs.PutOtherFile(kMovie, kChanged); });
    put_other_file = true;
  }
  switch (ending.kind % 5) {
    case 1:
      ending.step = fs.SignalBefore(ending.seen);
      break;
    case 2:
      ending.step = fs.AbortBefore(ending.seen);
      break;
    case 3:
      ending.step = fs.KillBefore(ending.seen);
      break;
    case 4:
      ending.step = fs.PowerCutBefore(ending.seen);
      break;
    default:
      break;
  }
  // The run is the clean one up to its first mishap, which therefore fires.
  std::size_t first = clean.calls.size();
  int first_step = -1;
  for (const Mishap* mishap : {&failure, &change, &ending}) {
    if (mishap->step >= 0 && mishap->at < first) {
      first = mishap->at;
      first_step = mishap->step;
    }
  }
  if (first_step < 0) {
    return 0;
  }

  const Outcome outcome = Run(fs, line);
  Check(fs.Fired(first_step));
  const bool changed = change.step >= 0 && fs.Fired(change.step);
  const bool ended = ending.step >= 0 && fs.Fired(ending.step);
  Check(fs.ended() == ended);
  const FakeBytes after = fs.Content(kMovie);
  if (!put_other_file || !changed) {
    CheckLinksAlike(fs, clean);
  }
  // An in-place rewrite writes its bytes, or puts the old ones back, over what another program
  // changed after the rewrite's last look at the movie.
  const bool written_over_change =
      changed && line.in_place &&
      (ChangedThenWrittenOver(after, clean.new_movie) || ChangedThenWrittenOver(after, old_movie));
  const bool whole = after == old_movie || after == clean.new_movie ||
                     (changed && after == kChanged) || written_over_change;
  if (ended) {
    // The status of a run that ended is never seen; the movie is whole, or a journal holds it.
    Check(whole || AWholeJournalExists(fs));
    fs.Restart();
    // What may happen to the movie before the next run: its disk comes back as another device,
    // or its folder is renamed. The journal is found from the mark either way.
    switch ((ending.kind / 5) % 3) {
      case 1:
        fs.device = 7;
        break;
      case 2:
        fs.movies().path = "/movies-renamed";
        break;
      default:
        break;
    }
  } else {
    if (outcome.status == 0) {
      Check(after == clean.new_movie || (changed && after == kChanged) || written_over_change);
      // A movie written says so; one left as it is (already uncompressed) says what the clean
      // run says.
      Check(outcome.out.find("Done.\n") != std::string::npos || outcome.out == clean.outcome.out ||
            line.program == Program::kInfo);
    } else if (outcome.status == 2) {
      // Only where the movie could not be read back after its rewrite over itself: the journal
      // that keeps the old movie is named, and it exists.
      Check(outcome.out.find("Its old content is kept in") != std::string::npos);
      Check(HoldsWhatItNames(fs, outcome.out));
    } else {
      Check(outcome.status == 1);
      Check(after == old_movie || (changed && after == kChanged) || written_over_change);
    }
    Check(fs.hold_depth() == 0);
    Check(fs.open_handles() == 0);
    if (outcome.status != 2 && !put_other_file) {
      CheckDescriptionKept(fs);
    }
  }
  if (line.program == Program::kInfo) {
    Check(after == old_movie || (changed && after == kChanged));
  }

  // The same command again, as a user runs it after any failure or crash; a mishap that the run
  // did not reach does not happen to it.
  const bool failed = failure.step >= 0 && fs.Fired(failure.step);
  // The next run says it put the old movie back exactly where the movie held neither the old
  // movie nor a new one its run had recorded, and a whole journal of it was left.
  const FakeBytes now = fs.Content(kMovie);  // after a power cut, what the disk kept
  const bool said_back = !changed && now != old_movie &&
                         !(now == clean.new_movie && NewMovieRecorded(fs, kMovie)) &&
                         AWholeJournalExists(fs);
  fs.DropScript();
  const Outcome again = Run(fs, line);
  if (changed) {
    // The movie is another program's now; the run leaves nothing of its own beside it. A journal
    // of the old movie that the first run named, or left when it ended or when a call failed,
    // stays: it is no longer the journal of the file at the movie's name, which the run must not
    // overwrite with it, and no run finds it from that name.
    Check(fs.Names(fs.state()).empty() || outcome.status == 2 || ended ||
          (put_other_file && failed));
    Check(RegisteredFileCount() == 0);
    Check(fs.hold_depth() == 0);
    Check(fs.open_handles() == 0);
    return 0;
  }
  Check(again.status == clean.outcome.status);
  for (const std::string& name : clean.names) {
    Check(fs.Content(name) == clean.new_movie);
  }
  CheckNothingLeft(fs, clean);
  if (!(ended && line.in_place)) {
    // Only a kill between an in-place write and the restore of what the write removed leaves
    // the movie without its set-ID bits.
    CheckDescriptionKept(fs);
  }
  // A run that ended leaving neither movie whole is put back by the next, which says so.
  const bool put_back = again.out.find("An interrupted run had left \"") != std::string::npos;
  Check(!ended || put_back == said_back);
  return 0;
}
