// The file policy on a scripted file system, in-process: every call that can fail is made to
// fail, and the run is ended (by a signal, an abort or a kill) before every call, on each way a
// movie is replaced. Whatever happens, the movie's name holds the whole old movie or the whole
// new one, or a journal holds the old one and the next run puts it back; the exit status says
// which, and once the same command has run again nothing of either run is left behind.
#include <gtest/gtest.h>

#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "fake_file_system.h"
#include "fake_journals.h"
#include "file/journal_record.h"
#include "file/movie_change.h"
#include "file/new_files.h"
#include "file/new_movie.h"
#include "file/temporary_file.h"
#include "tool/driver.h"
#include "tool/info_options.h"
#include "tool/movie_run.h"
#include "tool/pack_options.h"
#include "tool/unpack_options.h"

namespace {

constexpr char kMovie[] = "m.swf";

// Version 13, 550 x 400 pixels (a RECT of 9 bytes), 24 fps, FrameCount 1, then a body; its
// FileLength is its size, so that it can be packed.
FakeBytes OldMovie() {
  FakeBytes movie = {'F',  'W',  'S',  0x0D, 0,    0,    0,    0,    0x78, 0x00, 0x05,
                     0x5F, 0x00, 0x00, 0x0F, 0xA0, 0x00, 0x00, 0x18, 0x01, 0x00};
  for (int i = 0; movie.size() < 300; ++i) {
    movie.push_back(static_cast<std::uint8_t>(i * 7));
  }
  movie[4] = static_cast<std::uint8_t>(movie.size());
  movie[5] = static_cast<std::uint8_t>(movie.size() >> 8);
  return movie;
}

enum class Program { kKestrune, kPack, kUnpack };

// One way the movie is replaced.
struct Path {
  const char* name;
  Program program;
  std::vector<std::string> args;  // after the program's name
  void (*prepare)(FakeFileSystem& fs);
};

void Plain(FakeFileSystem& /*fs*/) {}
void NoUnnamedFiles(FakeFileSystem& fs) {
  fs.offers_unnamed_files = false;
}
void NoKernelCopy(FakeFileSystem& fs) {
  fs.offers_kernel_copy = false;
}
void HardLinked(FakeFileSystem& fs) {
  fs.Link(kMovie, "link.swf");
}
void AppendOnlyFolder(FakeFileSystem& fs) {
  fs.movies().takes_only_appends = true;
}
void FolderTakesNoNewFile(FakeFileSystem& fs) {
  fs.movies().refuses_new_files = true;
}
void NameCannotBeReplaced(FakeFileSystem& fs) {
  fs.refuses_replace = true;
}
void NoExchange(FakeFileSystem& fs) {
  fs.offers_exchange = false;
}
void HardLinkedWithoutMarks(FakeFileSystem& fs) {
  fs.Link(kMovie, "link.swf");
  fs.offers_marks = false;
}

struct Outcome {
  int status = -1;
  std::string out;
};

Outcome RunProgram(FakeFileSystem& fs, Program program, const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"program"};
  for (const std::string& arg : args) {
    argv.push_back(arg.c_str());
  }
  std::ostringstream out;
  const int argc = static_cast<int>(argv.size());
  Outcome outcome;
  switch (program) {
    case Program::kKestrune:
      outcome.status = RunKestrune(argc, argv.data(), out, fs);
      break;
    case Program::kPack:
      outcome.status = PackMain(argc, argv.data(), out, fs);
      break;
    case Program::kUnpack:
      outcome.status = UnpackMain(argc, argv.data(), out, fs);
      break;
  }
  outcome.out = out.str();
  return outcome;
}

// The movie each path starts from: a CWS movie for unpacking, made by packing on a fake.
FakeBytes StartingMovie(Program program) {
  if (program != Program::kUnpack) {
    return OldMovie();
  }
  FakeFileSystem fs;
  fs.AddFile(kMovie, OldMovie());
  RunProgram(fs, Program::kPack, {kMovie});
  return fs.Content(kMovie);
}

// What a write removes, which every path must give back: set-user-ID and set-group-ID bits and
// a file capability.
constexpr std::uint32_t kMode = 06755;
const char kCapability[] = "cap_net_raw+ep";

void Prepare(FakeFileSystem& fs, const Path& path) {
  fs.AddFile(kMovie, StartingMovie(path.program));
  fs.NodeNamed(kMovie).mode = kMode;
  fs.NodeNamed(kMovie).capability = kCapability;
  path.prepare(fs);
}

void ExpectDescriptionKept(FakeFileSystem& fs, const std::string& what) {
  EXPECT_EQ(fs.NodeNamed(kMovie).mode, kMode) << what;
  EXPECT_EQ(fs.NodeNamed(kMovie).capability, kCapability) << what;
}

const Path kPaths[] = {
    {"renamed over, unnamed new file", Program::kKestrune, {"2000:1500:25", kMovie}, Plain},
    {"renamed over, named new file", Program::kKestrune, {"1:1:1", kMovie}, NoUnnamedFiles},
    {"copied through a buffer", Program::kKestrune, {"2000:1500:25", kMovie}, NoKernelCopy},
    {"same length, in place", Program::kKestrune, {"800:600:30", kMovie}, Plain},
    {"hard-linked, over itself", Program::kKestrune, {"2000:1500:25", kMovie}, HardLinked},
    {"hard-linked, header shorter", Program::kKestrune, {"1:1:1", kMovie}, HardLinked},
    {"append-only folder, journal in the state folder",
     Program::kKestrune,
     {"2000:1500:25", kMovie},
     AppendOnlyFolder},
    {"pack with zlib", Program::kPack, {kMovie}, Plain},
    {"pack with LZMA, hard-linked", Program::kPack, {"--lzma", kMovie}, HardLinked},
    {"unpack", Program::kUnpack, {kMovie}, Plain},
    {"folder takes no new file",
     Program::kKestrune,
     {"2000:1500:25", kMovie},
     FolderTakesNoNewFile},
    {"name cannot be replaced", Program::kKestrune, {"2000:1500:25", kMovie}, NameCannotBeReplaced},
    {"hard-linked, no marks", Program::kKestrune, {"2000:1500:25", kMovie}, HardLinkedWithoutMarks},
    {"renamed over, no exchange", Program::kKestrune, {"2000:1500:25", kMovie}, NoExchange},
    {"unpack, hard-linked", Program::kUnpack, {kMovie}, HardLinked},
};

// Whether a path rewrites the movie over itself, through a journal.
bool OverItself(const Path& path) {
  FakeFileSystem fs;
  Prepare(fs, path);
  RunProgram(fs, path.program, path.args);
  return fs.Count(Call::kSetMark) > 0;
}

// What a clean run of the path does: its calls and the movie it makes.
struct CleanRun {
  std::vector<CallSeen> calls;
  FakeBytes new_movie;
  std::vector<std::string> names;
};

CleanRun RunClean(const Path& path) {
  FakeFileSystem fs;
  Prepare(fs, path);
  CleanRun clean;
  clean.names = fs.Names(fs.movies());
  const Outcome outcome = RunProgram(fs, path.program, path.args);
  EXPECT_EQ(outcome.status, 0) << path.name << ": " << outcome.out;
  clean.calls = fs.log();
  clean.new_movie = fs.Content(kMovie);
  return clean;
}

std::string Describe(const Path& path, CallSeen seen, int how) {
  return std::string(path.name) + ", " + CallName(seen.call) + " #" + std::to_string(seen.nth) +
         " (" + std::to_string(how) + ")";
}

// What holds after any run, whatever happened in it.
void ExpectNothingLeft(const FakeFileSystem& fs, const CleanRun& clean, const std::string& what) {
  EXPECT_EQ(fs.Names(fs.movies()), clean.names) << what;
  EXPECT_TRUE(fs.Names(fs.state()).empty()) << what;
  EXPECT_EQ(RegisteredFileCount(), 0) << what;
}

TEST(FilePolicy, CleanRunsMakeTheExpectedMovie) {
  // The splice as the format defines it, for the first path: 8 bytes with FileLength one byte
  // longer, the 12 bytes of a 2000 x 1500 RECT at 25 fps, the old movie from offset 19 on.
  const FakeBytes old_movie = OldMovie();
  FakeBytes want(old_movie.begin(), old_movie.begin() + 8);
  want[4] = static_cast<std::uint8_t>(old_movie.size() + 1);
  const FakeBytes fields = {0x88, 0x00, 0x01, 0x38, 0x80, 0x00, 0x00, 0x3A, 0x98, 0x00, 0x00, 0x19};
  want.insert(want.end(), fields.begin(), fields.end());
  want.insert(want.end(), old_movie.begin() + 19, old_movie.end());
  EXPECT_EQ(RunClean(kPaths[0]).new_movie, want);

  // Every way of replacing gives the same movie.
  for (const Path& path : kPaths) {
    if (path.program == Program::kKestrune && path.args[0] == "2000:1500:25") {
      EXPECT_EQ(RunClean(path).new_movie, want) << path.name;
    }
  }
  // Unpacking what was packed gives the movie back.
  EXPECT_EQ(RunClean(kPaths[9]).new_movie, OldMovie());
}

// The full name of the file that a status 2 message says holds the movie whole.
std::string KeptIn(const std::string& out) {
  const std::string marker = "kept in \"";
  const std::size_t start = out.find(marker);
  if (start == std::string::npos) {
    return std::string();
  }
  const std::size_t from = start + marker.size();
  return out.substr(from, out.find('"', from) - from);
}

// Whether the fake holds a file of that full name, in the movie folder or the state folder.
bool Holds(FakeFileSystem& fs, const std::string& full_name) {
  for (const FakeFileSystem::Folder* folder : {&fs.movies(), &fs.state()}) {
    for (const std::string& name : fs.Names(*folder)) {
      if (folder->path + "/" + name == full_name) {
        return true;
      }
    }
  }
  return false;
}

// Runs the same command again, as a user does after any failure or crash, and checks what every
// run must end in: status 0, every name holding the uninterrupted result, and nothing left.
Outcome ExpectTheSameCommandFinishes(FakeFileSystem& fs, const Path& path, const CleanRun& clean,
                                     const std::string& what, bool description_kept = true) {
  const Outcome again = RunProgram(fs, path.program, path.args);
  EXPECT_EQ(again.status, 0) << what << ", run again: " << again.out;
  for (const std::string& name : clean.names) {
    EXPECT_EQ(fs.Content(name), clean.new_movie) << what << ", run again: " << name;
  }
  ExpectNothingLeft(fs, clean, what + ", run again");
  if (description_kept) {
    ExpectDescriptionKept(fs, what + ", run again");
  }
  EXPECT_EQ(fs.hold_depth(), 0) << what;
  EXPECT_EQ(fs.open_handles(), 0) << what;
  return again;
}

// Whether the call comes after the first removal of a mark: the end of a rewrite over itself.
bool EndsTheJournal(const std::vector<CallSeen>& calls, CallSeen seen) {
  bool ending = false;
  for (const CallSeen& call : calls) {
    ending = ending || call.call == Call::kRemoveMark;
    if (call.call == seen.call && call.nth == seen.nth) {
      return ending;
    }
  }
  return false;
}

// The first call of a kind that comes after the first call of another.
CallSeen FirstAfter(const std::vector<CallSeen>& calls, Call call, Call after) {
  bool past = false;
  for (const CallSeen& seen : calls) {
    if (past && seen.call == call) {
      return seen;
    }
    past = past || seen.call == after;
  }
  return {call, 0};
}

TEST(FilePolicy, EveryFailingCallLeavesTheOldMovieOrTheNewOne) {
  for (const Path& path : kPaths) {
    const CleanRun clean = RunClean(path);
    const FakeBytes old_movie = StartingMovie(path.program);
    ASSERT_GT(clean.calls.size(), 5u) << path.name;
    for (const CallSeen& seen : clean.calls) {
      for (int how : FailuresOf(seen.call)) {
        const std::string what = Describe(path, seen, how);
        FakeFileSystem fs;
        Prepare(fs, path);
        const int step = fs.FailCall(seen, how);
        const Outcome outcome = RunProgram(fs, path.program, path.args);
        ASSERT_TRUE(fs.Fired(step)) << what;
        EXPECT_EQ(fs.hold_depth(), 0) << what;
        EXPECT_EQ(fs.open_handles(), 0) << what;
        if (outcome.status == 0) {
          EXPECT_EQ(fs.Content(kMovie), clean.new_movie) << what;
          EXPECT_NE(outcome.out.find("Done.\n"), std::string::npos) << what;
        } else if (outcome.status == 2) {
          // Only where the movie could not be read back after its rewrite over itself: the
          // journal that keeps the old movie is named, and it exists.
          EXPECT_NE(outcome.out.find("Its old content is kept in"), std::string::npos) << what;
          EXPECT_TRUE(Holds(fs, KeptIn(outcome.out))) << what << ": " << outcome.out;
        } else {
          EXPECT_EQ(outcome.status, 1) << what;
          EXPECT_EQ(fs.Content(kMovie), old_movie) << what << ": " << outcome.out;
        }
        // A write or a sync that failed is never reported as success, but for the removal of
        // a journal once the movie holds the new movie, synced and read back.
        if ((seen.call == Call::kWriteAt || seen.call == Call::kSyncFile) &&
            !EndsTheJournal(clean.calls, seen)) {
          EXPECT_EQ(outcome.status == 0, false) << what;
        }
        for (const std::string& name : clean.names) {  // every hard link alike
          EXPECT_EQ(fs.Content(name), fs.Content(kMovie)) << what << ", " << name;
        }
        if (outcome.status != 2) {
          ExpectDescriptionKept(fs, what);
        }
        ExpectTheSameCommandFinishes(fs, path, clean, what);
      }
    }
  }
}

// Every way a run can end before a call: a signal (held off while the movie is written over), an
// abort() (whose handler runs at once), a kill -9 or a power cut (nothing of the run runs).
enum class Ending { kSignal, kAbort, kKill };

int EndBefore(FakeFileSystem& fs, CallSeen seen, Ending ending) {
  switch (ending) {
    case Ending::kSignal:
      return fs.SignalBefore(seen);
    case Ending::kAbort:
      return fs.AbortBefore(seen);
    case Ending::kKill:
      break;
  }
  return fs.KillBefore(seen);
}

const char* NameOf(Ending ending) {
  return ending == Ending::kSignal ? "signal" : ending == Ending::kAbort ? "abort" : "kill";
}

TEST(FilePolicy, ARunEndedBeforeAnyCallIsFinishedByTheSameCommandRunAgain) {
  const std::string put_back = "An interrupted run had left \"";
  for (const Path& path : kPaths) {
    const CleanRun clean = RunClean(path);
    const FakeBytes old_movie = StartingMovie(path.program);
    for (const CallSeen& seen : clean.calls) {
      for (const Ending ending : {Ending::kSignal, Ending::kAbort, Ending::kKill}) {
        // Run again through each name of the movie: the journal is found from any of them.
        for (const std::string& again : clean.names) {
          const std::string what =
              Describe(path, seen, 0) + ", " + NameOf(ending) + ", again as " + again;
          FakeFileSystem fs;
          Prepare(fs, path);
          const int step = EndBefore(fs, seen, ending);
          RunProgram(fs, path.program, path.args);
          ASSERT_TRUE(fs.Fired(step)) << what;
          ASSERT_TRUE(fs.ended()) << what;
          const FakeBytes after = fs.Content(kMovie);
          const bool whole = after == old_movie || after == clean.new_movie;
          EXPECT_TRUE(whole || AWholeJournalExists(fs)) << what;
          // The rerun says it put the old movie back exactly where the movie held neither the
          // old movie nor a new one that its run had recorded.
          const bool said_back = after != old_movie &&
                                 !(after == clean.new_movie && NewMovieRecorded(fs, kMovie)) &&
                                 AWholeJournalExists(fs);
          for (const std::string& name : clean.names) {
            EXPECT_EQ(fs.Content(name), after) << what << ", " << name;
          }
          fs.Restart();
          Path through = path;
          through.args.back() = again;
          // The same-length path writes in place and keeps no journal: a kill between its write
          // and the restore of what the write removed leaves the movie without its set-ID bits.
          const bool in_place = path.args[0] == "800:600:30";
          const Outcome rerun = ExpectTheSameCommandFinishes(fs, through, clean, what, !in_place);
          EXPECT_EQ(rerun.out.find(put_back) != std::string::npos, said_back)
              << what << ": " << rerun.out;
        }
      }
    }
  }
}

// A power cut before any call, on a disk that keeps nothing that was not synced: the same command
// run again after the restart gives the uninterrupted result and leaves nothing, on every path. A
// power cut after a run said "Done." brings back none of its files, and loses none of its work.
TEST(FilePolicy, APowerCutAtAnyCallIsFinishedByTheSameCommandRunAgain) {
  for (const Path& path : kPaths) {
    const CleanRun clean = RunClean(path);
    for (const CallSeen& seen : clean.calls) {
      const std::string what = Describe(path, seen, 0) + ", power cut";
      FakeFileSystem fs;
      Prepare(fs, path);
      fs.SyncEverything();
      const int step = fs.PowerCutBefore(seen);
      RunProgram(fs, path.program, path.args);
      ASSERT_TRUE(fs.Fired(step)) << what;
      fs.Restart();
      // The same-length path writes in place and keeps no journal: a cut between its write and
      // the restore of what the write removed leaves the movie without its set-ID bits.
      const bool in_place = path.args[0] == "800:600:30";
      ExpectTheSameCommandFinishes(fs, path, clean, what, !in_place);
    }
    FakeFileSystem fs;
    Prepare(fs, path);
    fs.SyncEverything();
    const Outcome done = RunProgram(fs, path.program, path.args);
    ASSERT_EQ(done.status, 0) << path.name;
    fs.CutPower();
    fs.Restart();
    EXPECT_EQ(fs.Names(fs.movies()), clean.names) << path.name << ", power cut after Done.";
    EXPECT_TRUE(fs.Names(fs.state()).empty()) << path.name << ", power cut after Done.";
    for (const std::string& name : clean.names) {
      EXPECT_EQ(fs.Content(name), clean.new_movie) << path.name << ", power cut after Done.";
    }
    ExpectDescriptionKept(fs, std::string(path.name) + ", power cut after Done.");
  }
}

// What may happen to a movie between a run cut short while it rewrote the movie over itself and
// the next run: its disk comes back with another device number (a re-plugged disk, a loop image
// attached elsewhere, a btrfs volume after a reboot), or its folder is renamed.
struct Move {
  const char* name;
  void (*apply)(FakeFileSystem& fs);
};
const Move kMoves[] = {
    {"the disk comes back as another device", [](FakeFileSystem& fs) { fs.device = 7; }},
    {"the folder is renamed", [](FakeFileSystem& fs) { fs.movies().path = "/movies-renamed"; }},
};

// The journal is the transaction's, found from the mark wherever the movie went: each run cut
// short by a kill before any call is finished by the same command run again after the move.
TEST(FilePolicy, ARewriteCutShortIsFinishedWhereverTheMovieWent) {
  for (const Path& path : kPaths) {
    if (!OverItself(path) && path.prepare != HardLinkedWithoutMarks) {
      continue;
    }
    const CleanRun clean = RunClean(path);
    for (const CallSeen& seen : clean.calls) {
      for (const Move& move : kMoves) {
        const std::string what = Describe(path, seen, 0) + ", killed, then " + move.name;
        FakeFileSystem fs;
        Prepare(fs, path);
        const int step = fs.KillBefore(seen);
        RunProgram(fs, path.program, path.args);
        ASSERT_TRUE(fs.Fired(step)) << what;
        fs.Restart();
        move.apply(fs);
        ExpectTheSameCommandFinishes(fs, path, clean, what);
      }
    }
  }
}

// A backup copies a marked movie with its mark (`cp -a`, `rsync -aX`, `tar --xattrs`), and the
// original is then finished by the next run, which removes the journal. The copy's mark names a
// journal that is gone: the copy is taken as it is where it holds the whole old or the whole new
// movie, its mark goes, and the run does its work; only a copy that holds neither is refused,
// untouched, with its mark.
TEST(FilePolicy, ACopyOfAMarkedMovieIsTakenAsItIsWhereverItIsWhole) {
  const std::string lost = "Kestrune: An interrupted run left \"copy.swf\" half rewritten, and its";
  for (const Path& path : {kPaths[4], kPaths[5]}) {
    const CleanRun clean = RunClean(path);
    const FakeBytes old_movie = StartingMovie(path.program);
    int refused = 0;
    int taken = 0;
    for (const CallSeen& seen : clean.calls) {
      const std::string what = Describe(path, seen, 0) + ", killed, then copied";
      FakeFileSystem fs;
      Prepare(fs, path);
      const int step = fs.KillBefore(seen);
      RunProgram(fs, path.program, path.args);
      ASSERT_TRUE(fs.Fired(step)) << what;
      fs.Restart();
      if (!fs.NodeNamed(kMovie).marked) {
        continue;
      }
      fs.CopyWithMark(kMovie, "copy.swf");
      const FakeBytes copied = fs.Content("copy.swf");
      const std::string copy_mark = fs.NodeNamed("copy.swf").mark;
      RunProgram(fs, path.program, path.args);
      Path on_copy = path;
      on_copy.args.back() = "copy.swf";
      const Outcome outcome = RunProgram(fs, path.program, on_copy.args);
      // The new movie counts as whole once the mark recorded it: before, the copy may lack what
      // the write removed (set-ID bits, a capability), and nothing tells it from a half movie.
      JournalMark mark;
      ASSERT_TRUE(DecodeJournalMark(copy_mark, mark)) << what;
      const bool whole = copied == old_movie || (copied == clean.new_movie && mark.new_known);
      if (whole) {
        ++taken;
        EXPECT_EQ(outcome.status, 0) << what << ": " << outcome.out;
        EXPECT_EQ(fs.Content("copy.swf"), clean.new_movie) << what;
        EXPECT_FALSE(fs.NodeNamed("copy.swf").marked) << what;
      } else {
        ++refused;
        EXPECT_EQ(outcome.status, 1) << what;
        EXPECT_EQ(outcome.out.substr(0, lost.size()), lost) << what << ": " << outcome.out;
        EXPECT_EQ(fs.Content("copy.swf"), copied) << what;
        EXPECT_TRUE(fs.NodeNamed("copy.swf").marked) << what;
      }
      EXPECT_EQ(fs.Content(kMovie), clean.new_movie) << what;
    }
    EXPECT_GT(taken, 0) << path.name;
    EXPECT_GT(refused, 0) << path.name;  // a copy of a half-written movie
  }
}

TEST(FilePolicy, AFilePutAtTheMoviesNameIsNeverReplaced) {
  const FakeBytes other = {'o', 't', 'h', 'e', 'r'};
  for (const Path& path : {kPaths[0], kPaths[1], kPaths[7]}) {
    FakeFileSystem fs;
    Prepare(fs, path);
    // The look at the movie's name once the new movie is synced, just before it takes the name.
    const CallSeen check = FirstAfter(RunClean(path).calls, Call::kLookAt, Call::kSyncFile);
    const int step = fs.Before(check, [&fs, &other] { fs.PutOtherFile(kMovie, other); });
    const Outcome outcome = RunProgram(fs, path.program, path.args);
    ASSERT_TRUE(fs.Fired(step)) << path.name;
    EXPECT_EQ(outcome.status, 1) << path.name;
    EXPECT_NE(outcome.out.find("Couldn't write \"m.swf\"."), std::string::npos) << path.name;
    EXPECT_EQ(fs.Content(kMovie), other) << path.name;
    EXPECT_EQ(fs.Names(fs.movies()), std::vector<std::string>{kMovie}) << path.name;
  }
}

TEST(FilePolicy, AMovieChangedWhileItIsCopiedIsNotReplaced) {
  const FakeBytes changed = {'F', 'W', 'S', 'x'};
  for (const Path& path : {kPaths[0], kPaths[4], kPaths[7]}) {
    FakeFileSystem fs;
    Prepare(fs, path);
    // The first copy of the movie: into the new file, or, over itself, into the journal.
    const CallSeen copy =
        OverItself(path) ? CallSeen{Call::kWriteAt, 1} : CallSeen{Call::kCopyInKernel, 1};
    const int step = fs.Before(copy, [&fs, &changed] { fs.ChangeFile(kMovie, changed); });
    if (path.program == Program::kPack) {  // packing reads the movie, it copies nothing
      fs.Before({Call::kReadAt, 2}, [&fs, &changed] { fs.ChangeFile(kMovie, changed); });
    }
    const Outcome outcome = RunProgram(fs, path.program, path.args);
    EXPECT_TRUE(fs.Fired(step) || path.program == Program::kPack) << path.name;
    EXPECT_EQ(outcome.status, 1) << path.name;
    EXPECT_NE(outcome.out.find("Couldn't read \"m.swf\"."), std::string::npos)
        << path.name << ": " << outcome.out;
    EXPECT_EQ(fs.Content(kMovie), changed) << path.name;
  }
}

TEST(FilePolicy, AMovieChangedBeforeItsBytesAreRewrittenInPlaceKeepsTheChange) {
  // Another program writes to the movie, without the lock, once it is read and before the run
  // writes the new fields over it: what it wrote stays, and the run says it could not read the
  // movie it was to change.
  const FakeBytes changed = {'F', 'W', 'S', 'x', 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const Path& path = kPaths[3];
  FakeFileSystem fs;
  Prepare(fs, path);
  const int step =
      fs.Before({Call::kOpenForWriting, 1}, [&fs, &changed] { fs.ChangeFile(kMovie, changed); });
  const Outcome outcome = RunProgram(fs, path.program, path.args);
  ASSERT_TRUE(fs.Fired(step));
  EXPECT_EQ(outcome.out.rfind("Kestrune: Generated ", 0), 0U) << outcome.out;
  EXPECT_EQ(outcome.out.substr(outcome.out.find('\n') + 1), "Kestrune: Couldn't read \"m.swf\".\n");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(fs.Content(kMovie), changed);
}

// The policy itself, with a writer that counts its runs.
struct OpenedMovie {
  explicit OpenedMovie(FakeFileSystem& fs) {
    EXPECT_TRUE(movie.Open(fs, kMovie) == OpenResult::kOpened);
    EXPECT_TRUE(movie.ReadHead());
  }
  Movie movie;
};

TEST(FilePolicy, ANameRefusedAfterACompleteWriteCopiesTheNewMovieInsteadOfMakingItAgain) {
  for (const bool exchange : {true, false}) {
    const std::string what = exchange ? "exchange refused" : "rename refused";
    FakeFileSystem fs;
    fs.AddFile(kMovie, OldMovie());
    fs.offers_exchange = exchange;
    const int step = fs.FailCall({exchange ? Call::kExchange : Call::kRenameOver, 1},
                                 static_cast<int>(NameResult::kRefused));
    const FakeBytes new_movie = {'F', 'W', 'S', 1, 2, 3, 4, 5, 6, 7};
    int runs = 0;
    {
      OpenedMovie opened(fs);
      ASSERT_TRUE(OpenForWriting(opened.movie));
      const WriteResult result = Replace(opened.movie, [&](WriterFiles& streams) {
        ++runs;
        return WriterResult{AppendBytes(streams, new_movie.data(), new_movie.size())
                                ? WriteResult::kWritten
                                : WriteResult::kWriteFailed,
                            ""};
      });
      EXPECT_EQ(result, WriteResult::kWritten) << what;
    }
    EXPECT_TRUE(fs.Fired(step)) << what;
    EXPECT_EQ(runs, 1) << what;
    EXPECT_EQ(fs.Content(kMovie), new_movie) << what;
    EXPECT_EQ(fs.Names(fs.movies()), std::vector<std::string>{kMovie}) << what;
    EXPECT_EQ(fs.open_handles(), 0) << what;
  }
}

TEST(FilePolicy, AWriterThatThrowsLeavesTheMovieWholeAndTheSignalsFree) {
  FakeFileSystem fs;
  fs.AddFile(kMovie, OldMovie());
  fs.Link(kMovie, "link.swf");  // rewritten over itself: the writer writes over the movie
  std::ostringstream out;
  const auto run = [&] {
    Movie movie;
    if (!OpenToChange(out, "Kestrune-test", fs, kMovie, movie) ||
        !MayWrite(out, "Kestrune-test", movie)) {
      return 1;
    }
    const WriteResult written = Replace(movie, [](WriterFiles& streams) -> WriterResult {
      const std::uint8_t junk[64] = {};
      (void)AppendBytes(streams, junk, sizeof junk);
      throw std::bad_alloc();
    });
    return ReportChange(out, "Kestrune-test", movie, written);
  };
  const int status = run();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out.str(), "Kestrune-test: Not enough memory to rewrite \"m.swf\".\n");
  EXPECT_EQ(fs.Content(kMovie), OldMovie());
  EXPECT_EQ(fs.hold_depth(), 0);
  EXPECT_EQ(fs.open_handles(), 0);
  EXPECT_TRUE(fs.Names(fs.state()).empty());
  EXPECT_EQ(fs.Names(fs.movies()), (std::vector<std::string>{"link.swf", kMovie}));
}

// The index of the first call of a kind in a clean run's log, and the number it had.
std::size_t FirstIndexOf(const std::vector<CallSeen>& calls, Call call) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].call == call) {
      return i;
    }
  }
  return calls.size();
}

// The last call of a kind before the given call.
CallSeen LastBefore(const std::vector<CallSeen>& calls, Call call, CallSeen before) {
  CallSeen last{call, 0};
  for (std::size_t i = 0;
       i < calls.size() && !(calls[i].call == before.call && calls[i].nth == before.nth); ++i) {
    if (calls[i].call == call) {
      last = calls[i];
    }
  }
  return last;
}

std::string NameWith(const FakeFileSystem& fs, const std::string& part) {
  for (const std::string& name : fs.Names(fs.movies())) {
    if (name.find(part) != std::string::npos) {
      return name;
    }
  }
  return std::string();
}

// The movie half rewritten: the first bytes of the new movie over the old one.
FakeBytes HalfRewritten(const FakeBytes& old_movie, const FakeBytes& new_movie) {
  FakeBytes half = old_movie;
  std::copy(new_movie.begin(), new_movie.begin() + 40, half.begin());
  return half;
}

const std::string kGenerated = "Kestrune: Generated 88 00 01 38 80 00 00 3A 98 00 00 19\n";

TEST(FilePolicy, AMovieWhoseWritingCannotBeUndoneIsRefusedBeforeItIsTouched) {
  for (const Path& path : kPaths) {
    FakeFileSystem fs;
    Prepare(fs, path);
    // A file capability, which a run without the privilege cannot give back.
    fs.privileged = false;
    fs.NodeNamed(kMovie).capability = "cap";
    const Outcome outcome = RunProgram(fs, path.program, path.args);
    EXPECT_EQ(outcome.status, 1) << path.name;
    EXPECT_NE(outcome.out.find("Couldn't open \"m.swf\" for writing.\n"), std::string::npos)
        << path.name << ": " << outcome.out;
    EXPECT_EQ(fs.Count(Call::kWriteAt) + fs.Count(Call::kCopyInKernel), 0) << path.name;
    EXPECT_EQ(fs.Content(kMovie), StartingMovie(path.program)) << path.name;
  }
}

TEST(FilePolicy, ALockHeldByAnotherProgramIsSaidAndWaitedForWithABound) {
  const std::string waiting = "Kestrune: Waiting for another program to release \"m.swf\".\n";
  struct Case {
    const char* name;
    int busy_for;
    bool replaced_while_waiting;  // the new movie is opened and locked, and the wait said once
    std::string out;
    int status;
  };
  const Case cases[] = {
      {"released while waiting", 1, false, waiting + kGenerated + "Kestrune: Done.\n", 0},
      {"never released", 2, false, waiting + "Kestrune: Couldn't open \"m.swf\".\n", 1},
      {"replaced while waiting", 1, true, waiting + kGenerated + "Kestrune: Done.\n", 0},
  };
  for (const Case& c : cases) {
    FakeFileSystem fs;
    Prepare(fs, kPaths[0]);
    fs.lock_busy_for = c.busy_for;
    const int step = c.replaced_while_waiting
                         ? fs.Before({Call::kLock, 2}, [&] { fs.PutOtherFile(kMovie, OldMovie()); })
                         : -1;
    const Outcome outcome = RunProgram(fs, Program::kKestrune, kPaths[0].args);
    if (c.replaced_while_waiting) {
      EXPECT_TRUE(fs.Fired(step)) << c.name;
      EXPECT_EQ(fs.Count(Call::kLock), 3) << c.name;
      EXPECT_NE(fs.Content(kMovie), OldMovie()) << c.name;
    }
    EXPECT_EQ(outcome.out, c.out) << c.name;
    EXPECT_EQ(outcome.status, c.status) << c.name;
    EXPECT_EQ(fs.longest_lock_wait, kLockWaitSeconds) << c.name;
  }
}

TEST(FilePolicy, AFilePutAtEitherNameJustBeforeTheExchangeIsLeftAlone) {
  const FakeBytes other = {'o', 't', 'h', 'e', 'r'};
  for (const bool at_movie_name : {true, false}) {
    const std::string what = at_movie_name ? "at the movie's name" : "at the new file's name";
    FakeFileSystem fs;
    Prepare(fs, kPaths[0]);
    const int step = fs.Before({Call::kExchange, 1}, [&] {
      fs.PutOtherFile(at_movie_name ? kMovie : NameWith(fs, ".kestrune-new"), other);
    });
    const Outcome outcome = RunProgram(fs, Program::kKestrune, kPaths[0].args);
    ASSERT_TRUE(fs.Fired(step)) << what;
    EXPECT_EQ(outcome.status, 1) << what;
    EXPECT_EQ(outcome.out, kGenerated + "Kestrune: Couldn't write \"m.swf\".\n") << what;
    EXPECT_EQ(fs.Content(kMovie), at_movie_name ? other : OldMovie()) << what;
    if (!at_movie_name) {  // the other file keeps the name it was given
      EXPECT_EQ(fs.Content(NameWith(fs, ".kestrune-new")), other) << what;
    }
    EXPECT_EQ(RegisteredFileCount(), 0) << what;
  }
}

TEST(FilePolicy, AChangeMadeDuringTheLastSyncIsNeverLost) {
  const FakeBytes changed = {'F', 'W', 'S', 'c', 'h', 'a', 'n', 'g', 'e', 'd'};
  struct Case {
    const char* name;
    Path path;
    CallSeen before;  // the last sync before this call is the one during which the movie changes
    int status;
    std::string message;
  };
  const Case cases[] = {
      // The third look: at the two names an earlier run may have left, then at the movie's.
      {"replaced: the new file's sync",
       kPaths[0],
       {Call::kLookAt, 3},
       1,
       "Kestrune: Couldn't read \"m.swf\".\n"},
      {"over itself: the movie's sync",
       kPaths[4],
       {Call::kRemoveEntry, 1},
       2,
       "Kestrune: Couldn't read \"m.swf\". Its old content is kept in \"/movies/.kestrune-"},
      // A writer that writes over what it appended (the ZWS header's lengths) is checked against
      // what it wrote all the same.
      {"over itself, LZMA: the movie's sync",
       kPaths[8],
       {Call::kRemoveEntry, 1},
       2,
       "Kestrune-pack: Couldn't read \"m.swf\". Its old content is kept in \"/movies/.kestrune-"},
  };
  for (const Case& c : cases) {
    const CleanRun clean = RunClean(c.path);
    FakeFileSystem fs;
    Prepare(fs, c.path);
    const int step = fs.Before(LastBefore(clean.calls, Call::kSyncFile, c.before),
                               [&] { fs.ChangeFile(kMovie, changed); });
    const Outcome outcome = RunProgram(fs, c.path.program, c.path.args);
    ASSERT_TRUE(fs.Fired(step)) << c.name;
    EXPECT_EQ(outcome.status, c.status) << c.name;
    const bool kestrune = c.path.program == Program::kKestrune;
    const std::string generated = kestrune ? kGenerated : "";
    const std::string program = kestrune ? "Kestrune" : "Kestrune-pack";
    EXPECT_EQ(outcome.out.substr(0, generated.size() + c.message.size()), generated + c.message)
        << c.name;
    EXPECT_EQ(fs.Content(kMovie), changed) << c.name;
    if (c.status == 2) {
      // The journal stays, and the next run puts the old movie back before its own work.
      EXPECT_TRUE(Holds(fs, KeptIn(outcome.out))) << c.name;
      const Outcome again = RunProgram(fs, c.path.program, c.path.args);
      EXPECT_EQ(again.out, program +
                               ": An interrupted run had left \"m.swf\" half rewritten; its old "
                               "content is back.\n" +
                               generated + program + ": Done.\n")
          << c.name;
      EXPECT_EQ(fs.Content(kMovie), clean.new_movie) << c.name;
      ExpectNothingLeft(fs, clean, c.name);
    }
  }
}

TEST(FilePolicy, APutBackThatFailsTooSaysWhereTheWholeOldMovieIs) {
  FakeFileSystem fs;
  Prepare(fs, kPaths[4]);  // hard-linked: rewritten over itself
  // The new movie's body written over the movie, from the journal, fails after a part of it
  // went (the second write over the movie, once the journal's name is synced), and putting the
  // old movie back from the journal (the kernel's copy) is refused.
  const CleanRun clean = RunClean(kPaths[4]);
  CallSeen body = FirstAfter(clean.calls, Call::kWriteAt, Call::kSyncFolder);
  ++body.nth;
  const FakeBytes half = HalfRewritten(OldMovie(), clean.new_movie);
  fs.Before(body, [&] { fs.NodeNamed(kMovie).data = half; });
  const int write = fs.FailCall(body);
  const int put_back = fs.FailCall({Call::kCopyInKernel, 1});
  const Outcome outcome = RunProgram(fs, Program::kKestrune, kPaths[4].args);
  ASSERT_TRUE(fs.Fired(write) && fs.Fired(put_back));
  EXPECT_EQ(outcome.out.find(kGenerated + "Kestrune: Couldn't write \"m.swf\". Its old content is "
                                          "kept in \"/movies/.kestrune-"),
            0u)
      << outcome.out;
  EXPECT_TRUE(Holds(fs, KeptIn(outcome.out))) << outcome.out;
  EXPECT_EQ(fs.Content(kMovie), half);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(RegisteredFileCount(), 0);
  // The next run, through either name, puts it back by itself and does its own work.
  const Outcome again = RunProgram(fs, Program::kKestrune, {"2000:1500:25", "link.swf"});
  EXPECT_EQ(again.out.substr(0, 90),
            "Kestrune: An interrupted run had left \"link.swf\" half "
            "rewritten; its old content is back.\n");
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(fs.Content(kMovie), RunClean(kPaths[4]).new_movie);
  EXPECT_EQ(fs.Names(fs.movies()), (std::vector<std::string>{"link.swf", kMovie}));
}

TEST(FilePolicy, ASameLengthWriteWhoseOldBytesCannotBePutBackSaysThemWithStatus2) {
  struct Case {
    const char* name;
    CallSeen fails;  // with the put-back's write, the second write
  };
  const Case cases[] = {
      {"the write fails", {Call::kWriteAt, 1}},
      {"the sync fails", {Call::kSyncFile, 1}},
  };
  for (const Case& c : cases) {
    FakeFileSystem fs;
    Prepare(fs, kPaths[3]);
    const int first = fs.FailCall(c.fails);
    const int put_back = fs.FailCall({Call::kWriteAt, 2});
    const Outcome outcome = RunProgram(fs, Program::kKestrune, kPaths[3].args);
    ASSERT_TRUE(fs.Fired(first) && fs.Fired(put_back)) << c.name;
    EXPECT_EQ(outcome.out,
              "Kestrune: Generated 78 00 07 D0 00 00 17 70 00 00 1E\n"
              "Kestrune: Couldn't write \"m.swf\". Its old bytes from offset 8 were 78 00 05 5F "
              "00 00 0F A0 00 00 18.\n")
        << c.name;
    EXPECT_EQ(outcome.status, 2) << c.name;
  }
}

TEST(FilePolicy, AFolderSyncThatFailsAfterTheExchangeKeepsTheOldMovieWithStatus2) {
  FakeFileSystem fs;
  Prepare(fs, kPaths[0]);  // replaced through an exchange
  const int sync = fs.FailCall({Call::kSyncFolder, 1});
  const Outcome outcome = RunProgram(fs, Program::kKestrune, kPaths[0].args);
  ASSERT_TRUE(fs.Fired(sync));
  ASSERT_EQ(fs.Count(Call::kExchange), 1);
  EXPECT_EQ(outcome.out, kGenerated +
                             "Kestrune: Couldn't write \"m.swf\". Its old content is kept in "
                             "\"/movies/m.swf.kestrune-old\".\n");
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(fs.Content("m.swf.kestrune-old"), OldMovie());
  EXPECT_EQ(fs.Content(kMovie), RunClean(kPaths[0]).new_movie);
  EXPECT_EQ(RegisteredFileCount(), 0);
}

// Another program's write during the run is found by the movie's time where the clock can show
// it: on a fine clock, a movie written a moment ago is waited for, one step of the clock at most,
// and a later write then has another time. Where no wait can help (a file system that keeps whole
// seconds, in that second; a movie stamped ahead of the clock, as one copied from a machine whose
// clock runs fast), the content is compared. A whole-second time on a file system that keeps fine
// ones (touch -d @N, tar, cp -p from a coarse file system) costs nothing: a later write gets a
// Where the folder's sync fails after the exchange and no copy of the old movie can be kept
// either, the movie's name holds the whole new movie: the run does not say it was left as it was.
TEST(FilePolicy, AFolderSyncThatFailsWithNoRoomForACopyIsNotCalledUnchanged) {
  FakeFileSystem fs;
  Prepare(fs, kPaths[0]);  // replaced through an exchange, with an unnamed new file
  const int sync = fs.FailCall({Call::kSyncFolder, 1});
  const int copy = fs.FailCall({Call::kCreateNamed, 1});
  const Outcome outcome = RunProgram(fs, Program::kKestrune, kPaths[0].args);
  ASSERT_TRUE(fs.Fired(sync) && fs.Fired(copy));
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  EXPECT_EQ(fs.Content(kMovie), RunClean(kPaths[0]).new_movie);
  EXPECT_EQ(fs.Names(fs.movies()), std::vector<std::string>{kMovie});
}

// fine one.
TEST(FilePolicy, AChangeTheClockCannotShowIsFoundByTheMoviesContent) {
  constexpr std::int64_t kSecond = 1000000000;
  constexpr std::int64_t kStep = kSecond / 50;
  enum class Check { kCompared, kWaited, kNothing };
  struct Case {
    const char* name;
    std::int64_t modified;
    std::int64_t now;
    bool coarse_times;
    Check check;
  };
  const Case cases[] = {
      {"whole seconds on a coarse file system, in that second", 5 * kSecond,
       5 * kSecond + kSecond / 2, true, Check::kCompared},
      {"stamped ahead of the clock", 9 * kSecond + 123, 6 * kSecond, false, Check::kCompared},
      {"fine times, within the clock's step", 5 * kSecond + 123, 5 * kSecond + 123 + 1000000, false,
       Check::kWaited},
      {"a whole second on a fine file system, in that second", 5 * kSecond,
       5 * kSecond + kSecond / 2, false, Check::kNothing},
      {"fine times, long ago", 5 * kSecond + 123, 900 * kSecond, false, Check::kNothing},
  };
  for (const Case& c : cases) {
    for (const Path& path : {kPaths[0], kPaths[4]}) {  // replaced, and over itself
      const std::string what = std::string(c.name) + ", " + path.name;
      FakeFileSystem fs;
      Prepare(fs, path);
      fs.NodeNamed(kMovie).modified = c.modified;
      fs.now = c.now;
      fs.coarse_times = c.coarse_times;
      FakeBytes theirs = OldMovie();
      theirs[100] ^= 0xFF;  // the same size
      // Just before the movie is copied: into the new file, or, over itself, into the journal.
      // After a wait, the write has the time it is made at; else a time that did not move.
      const CallSeen copy =
          OverItself(path) ? CallSeen{Call::kCreateNamed, 1} : CallSeen{Call::kCopyInKernel, 1};
      const int step = fs.Before(copy, [&] {
        fs.NodeNamed(kMovie).data = theirs;
        if (c.check == Check::kWaited) {
          fs.NodeNamed(kMovie).modified = fs.now;
        }
      });
      const Outcome outcome = RunProgram(fs, Program::kKestrune, path.args);
      ASSERT_TRUE(fs.Fired(step)) << what;
      EXPECT_EQ(fs.slept > 0, c.check == Check::kWaited) << what;
      EXPECT_LE(fs.slept, kStep) << what;
      // A movie whose head, or whose content for the comparison, cannot be read is one that
      // cannot be read.
      for (const int nth : {1, 2}) {
        if (c.check != Check::kCompared && nth == 2) {
          break;
        }
        FakeFileSystem unreadable;
        Prepare(unreadable, path);
        unreadable.NodeNamed(kMovie).modified = c.modified;
        unreadable.now = c.now;
        unreadable.coarse_times = c.coarse_times;
        const int read = unreadable.FailCall({Call::kReadAt, nth});
        const Outcome refused = RunProgram(unreadable, Program::kKestrune, path.args);
        ASSERT_TRUE(unreadable.Fired(read)) << what << ", read " << nth;
        EXPECT_EQ(refused.out.substr(refused.out.find("Kestrune: Couldn't")),
                  "Kestrune: Couldn't read \"m.swf\".\n")
            << what << ", read " << nth;
        EXPECT_EQ(refused.status, 1) << what;
        EXPECT_EQ(unreadable.Content(kMovie), OldMovie()) << what;
      }
      // Where the clock tells every change, the run reads nothing more than it must.
      FakeFileSystem clean;
      Prepare(clean, path);
      clean.now = c.now;
      RunProgram(clean, Program::kKestrune, path.args);
      if (c.check == Check::kNothing) {
        EXPECT_EQ(fs.Count(Call::kReadAt), clean.Count(Call::kReadAt)) << what;
        continue;
      }
      EXPECT_EQ(outcome.out, kGenerated + "Kestrune: Couldn't read \"m.swf\".\n") << what;
      EXPECT_EQ(outcome.status, 1) << what;
      EXPECT_EQ(fs.Content(kMovie), theirs) << what;
      if (c.check == Check::kWaited) {
        // The head read again after the wait, and never the whole movie.
        EXPECT_LE(fs.Count(Call::kReadAt), clean.Count(Call::kReadAt) + 1) << what;
      }
    }
  }
}

// A same-length change rewrites only the header's bytes, and keeps whatever else another program
// wrote: where the clock cannot show a change, only the head is read again, never the whole movie;
// a change to the head itself is found and kept.
TEST(FilePolicy, ASameLengthChangeTheClockCannotShowReadsOnlyTheHeadAgain) {
  constexpr std::int64_t kSecond = 1000000000;
  const Path& path = kPaths[3];
  for (const bool in_the_head : {false, true}) {
    for (const bool coarse : {true, false}) {
      FakeFileSystem fs;
      Prepare(fs, path);
      // Whole seconds, in that second; or a fine time a moment ago, which it does not wait for.
      fs.coarse_times = coarse;
      fs.NodeNamed(kMovie).modified = coarse ? 5 * kSecond : 5 * kSecond + 123;
      fs.now = coarse ? 5 * kSecond + kSecond / 2 : 5 * kSecond + 123 + 1000000;
      FakeBytes theirs = OldMovie();
      theirs[in_the_head ? 20 : 200] ^= 0xFF;
      const int step =
          fs.Before({Call::kOpenForWriting, 1}, [&] { fs.NodeNamed(kMovie).data = theirs; });
      const Outcome outcome = RunProgram(fs, path.program, path.args);
      ASSERT_TRUE(fs.Fired(step)) << in_the_head;
      std::size_t read = 0;
      for (const CallSeen& seen : fs.log()) {
        read += seen.call == Call::kReadAt ? 1 : 0;
      }
      EXPECT_EQ(read, 2u) << in_the_head;  // the head, and the head again: not the whole movie
      EXPECT_EQ(fs.slept, 0) << in_the_head;
      if (in_the_head) {
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(fs.Content(kMovie), theirs);
      } else {
        EXPECT_EQ(outcome.status, 0) << outcome.out;
        FakeBytes want = RunClean(path).new_movie;
        want[200] ^= 0xFF;
        EXPECT_EQ(fs.Content(kMovie), want);
      }
    }
  }
}

TEST(FilePolicy, WithoutAnExchangeAFailedFolderSyncKeepsTheOldMovieWithStatus2) {
  FakeFileSystem fs;
  Prepare(fs, kPaths[0]);
  fs.offers_exchange = false;
  const int sync = fs.FailCall({Call::kSyncFolder, 1});
  const Outcome outcome = RunProgram(fs, Program::kKestrune, kPaths[0].args);
  ASSERT_TRUE(fs.Fired(sync));
  ASSERT_EQ(fs.Count(Call::kRenameOver), 1);
  EXPECT_EQ(outcome.out, kGenerated +
                             "Kestrune: Couldn't write \"m.swf\". Its old content is kept in "
                             "\"/movies/m.swf.kestrune-old\".\n");
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(fs.Content("m.swf.kestrune-old"), OldMovie());
  EXPECT_EQ(fs.NodeNamed("m.swf.kestrune-old").links, 1);
  EXPECT_EQ(fs.Content(kMovie), RunClean(kPaths[0]).new_movie);
}

// Windows' replace can remove the old movie and then fail to give the new one its name.
TEST(FilePolicy, ANewMovieLeftWithoutTheMoviesNameIsNamedWithStatus2) {
  FakeFileSystem fs;
  Prepare(fs, kPaths[1]);  // a named new file, as on Windows
  fs.offers_exchange = false;
  const int step = fs.FailCall({Call::kRenameOver, 1}, static_cast<int>(NameResult::kLost));
  const Outcome outcome = RunProgram(fs, Program::kKestrune, kPaths[1].args);
  ASSERT_TRUE(fs.Fired(step));
  const std::string kept = NameWith(fs, ".kestrune-new");
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(outcome.out,
            "Kestrune: Generated 30 0A 00 A0 00 01\nKestrune: Couldn't write "
            "\"m.swf\". Its new content is kept in \"/movies/" +
                kept + "\".\n");
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(fs.Content(kept), RunClean(kPaths[1]).new_movie);
}

// A journal as an earlier build wrote it (version 1): the record, the old movie and the new one.
FakeBytes Version1Journal(FakeFileSystem& fs, const FakeBytes& new_movie, bool marked) {
  const FakeBytes old_movie = fs.Content(kMovie);
  FakeBytes journal(kJournalDataOffset, 0);
  const auto put = [&journal](std::size_t offset, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      journal[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
  };
  const auto checksum = [](const FakeBytes& bytes) {
    Checksum sum;
    sum.Add(bytes.data(), bytes.size());
    return sum.value();
  };
  const std::string magic = "KSTRJRNL";
  std::copy(magic.begin(), magic.end(), journal.begin());
  put(8, 1, 4);
  put(12, static_cast<std::uint32_t>(JournalState::kWhole), 4);
  put(16, 1, 8);
  put(24, static_cast<std::uint64_t>(fs.movies().entries.at(kMovie)), 8);
  put(32, old_movie.size(), 8);
  put(48, new_movie.size(), 8);
  put(56, checksum(old_movie), 8);
  put(64, checksum(new_movie), 8);
  put(72, fs.NodeNamed(kMovie).mode, 4);
  put(76, marked ? 1 : 0, 4);
  const std::string& capability = fs.NodeNamed(kMovie).capability;
  put(80, capability.size(), 4);
  std::copy(capability.begin(), capability.end(), journal.begin() + 84);
  Checksum record;
  record.Add(journal.data(), 340);
  put(340, record.value(), 8);
  journal.insert(journal.end(), old_movie.begin(), old_movie.end());
  journal.insert(journal.end(), new_movie.begin(), new_movie.end());
  return journal;
}

constexpr char kJournal[] = "m.swf.kestrune-journal";

TEST(FilePolicy, AJournalBesideTheMovieIsPutBackOnlyWhereItIsTheRunnersOwnAndWhole) {
  const FakeBytes new_movie = RunClean(kPaths[4]).new_movie;
  const FakeBytes half = HalfRewritten(OldMovie(), new_movie);
  struct Case {
    const char* name;
    void (*change)(FakeFileSystem& fs, FakeBytes& journal);
    bool put_back;
  };
  const Case cases[] = {
      {"the runner's own", [](FakeFileSystem&, FakeBytes&) {}, true},
      {"a damaged old movie", [](FakeFileSystem&, FakeBytes& j) { j[kJournalDataOffset + 5] ^= 1; },
       false},
      {"a damaged record", [](FakeFileSystem&, FakeBytes& j) { j[20] ^= 1; }, false},
      // Cut short in the new movie, which the put-back does not need: the old one is whole.
      {"cut short in the new movie", [](FakeFileSystem&, FakeBytes& j) { j.resize(j.size() - 1); },
       true},
      {"cut short in the old movie",
       [](FakeFileSystem&, FakeBytes& j) { j.resize(kJournalDataOffset + 10); }, false},
      {"of another movie",
       [](FakeFileSystem&, FakeBytes& j) {
         JournalRecord record;
         ASSERT_TRUE(DecodeJournalRecord(j.data(), j.size(), record));
         record.file_id ^= 0x40;
         const FakeBytes head = EncodeJournalRecord(record);
         std::copy(head.begin(), head.end(), j.begin());
       },
       false},
      {"another user's",
       [](FakeFileSystem& fs, FakeBytes&) {
         fs.NodeNamed(kJournal).owner = FakeFileSystem::kOtherUser;
       },
       false},
      {"the superuser's",
       [](FakeFileSystem& fs, FakeBytes&) { fs.NodeNamed(kJournal).owner = kSuperuserId; }, true},
      {"a symbolic link, a pipe or a folder",
       [](FakeFileSystem& fs, FakeBytes&) { fs.NodeNamed(kJournal).regular = false; }, false},
  };
  for (const Case& c : cases) {
    FakeFileSystem fs;
    Prepare(fs, kPaths[4]);
    fs.offers_marks = false;  // found by its name alone
    FakeBytes journal = Version1Journal(fs, new_movie, false);
    fs.ChangeFile(kMovie, half);
    fs.AddFile(kJournal, {});
    c.change(fs, journal);
    fs.NodeNamed(kJournal).data = journal;
    const Outcome outcome = RunProgram(fs, Program::kKestrune, {"2000:1500:25", kMovie});
    EXPECT_EQ(outcome.status, 0) << c.name << ": " << outcome.out;
    const std::string undone =
        "Kestrune: An interrupted run had left \"m.swf\" half rewritten; its old content is "
        "back.\n";
    if (c.put_back) {
      EXPECT_EQ(outcome.out, undone + kGenerated + "Kestrune: Done.\n") << c.name;
      EXPECT_EQ(fs.Content(kMovie), new_movie) << c.name;
      EXPECT_EQ(fs.Names(fs.movies()), (std::vector<std::string>{"link.swf", kMovie})) << c.name;
      continue;
    }
    // Anything else at the journal's name is left as it was, is not spoken of, and blocks
    // nobody: this run keeps its own journal elsewhere, and finishes.
    EXPECT_EQ(outcome.out, kGenerated + "Kestrune: Done.\n") << c.name;
    EXPECT_EQ(fs.NodeNamed(kJournal).data, journal) << c.name;
    EXPECT_TRUE(fs.Names(fs.state()).empty()) << c.name;
    EXPECT_EQ(fs.Names(fs.movies()), (std::vector<std::string>{"link.swf", kMovie, kJournal}))
        << c.name;
  }
}

TEST(FilePolicy, AMarkedMovieWhoseJournalCannotBeTrustedIsRefusedUntouched) {
  const FakeBytes new_movie = RunClean(kPaths[4]).new_movie;
  const FakeBytes half = HalfRewritten(OldMovie(), new_movie);
  struct Case {
    const char* name;
    void (*change)(FakeFileSystem& fs);
    std::string message;
  };
  const Case cases[] = {
      {"another user's, unreadable",
       [](FakeFileSystem& fs) {
         fs.NodeIn(fs.state(), "1-1.journal").owner = FakeFileSystem::kOtherUser;
         fs.NodeIn(fs.state(), "1-1.journal").mode = 0600;
       },
       "Kestrune: An interrupted run left \"m.swf\" half rewritten. Its old content is kept in "
       "\"/home/runner/.local/state/kestrune/1-1.journal\", which this user may not read: only "
       "its owner can put it back.\n"},
      {"another user's, readable",
       [](FakeFileSystem& fs) {
         fs.NodeIn(fs.state(), "1-1.journal").owner = FakeFileSystem::kOtherUser;
         fs.NodeIn(fs.state(), "1-1.journal").mode = 0644;
       },
       "Kestrune: An interrupted run left \"m.swf\" half rewritten. Its old content is kept in "
       "\"/home/runner/.local/state/kestrune/1-1.journal\", which belongs to user1001: only its "
       "owner can put it back.\n"},
      {"gone", [](FakeFileSystem& fs) { fs.state().entries.clear(); },
       "Kestrune: An interrupted run left \"m.swf\" half rewritten, and its journal "
       "\"/home/runner/.local/state/kestrune/1-1.journal\" is gone or damaged: its old content "
       "cannot be put back. Removing its extended attribute user.kestrune.journal takes the movie "
       "as it is.\n"},
      {"damaged", [](FakeFileSystem& fs) { fs.NodeIn(fs.state(), "1-1.journal").data[4200] ^= 1; },
       "Kestrune: An interrupted run left \"m.swf\" half rewritten, and its journal "
       "\"/home/runner/.local/state/kestrune/1-1.journal\" is gone or damaged: its old content "
       "cannot be put back. Removing its extended attribute user.kestrune.journal takes the movie "
       "as it is.\n"},
  };
  for (const Case& c : cases) {
    FakeFileSystem fs;
    Prepare(fs, kPaths[4]);
    fs.AddFileIn(fs.state(), "1-1.journal", Version1Journal(fs, new_movie, true));
    fs.ChangeFile(kMovie, half);
    fs.NodeNamed(kMovie).marked = true;
    fs.NodeNamed(kMovie).mark = std::string(FakeFileSystem::kStateFolder) + '\0' + "1-1.journal";
    c.change(fs);
    const FakeBytes state_before =
        fs.state().entries.empty() ? FakeBytes{} : fs.ContentIn(fs.state(), "1-1.journal");
    for (const Program program : {Program::kKestrune, Program::kPack, Program::kUnpack}) {
      const std::vector<std::string> args = program == Program::kKestrune
                                                ? std::vector<std::string>{"2000:1500:25", kMovie}
                                                : std::vector<std::string>{kMovie};
      const Outcome outcome = RunProgram(fs, program, args);
      EXPECT_EQ(outcome.status, 1) << c.name;
      const std::size_t colon = outcome.out.find(':');
      EXPECT_EQ(outcome.out.substr(colon), c.message.substr(c.message.find(':'))) << c.name;
      EXPECT_EQ(fs.Content(kMovie), half) << c.name;
      EXPECT_TRUE(fs.NodeNamed(kMovie).marked) << c.name;
      if (!fs.state().entries.empty()) {
        EXPECT_EQ(fs.ContentIn(fs.state(), "1-1.journal"), state_before) << c.name;
      }
    }
  }
}

TEST(FilePolicy, AJournalGoesWhereARestartKeepsItOrTheMovieIsNotTouched) {
  struct Case {
    const char* name;
    void (*prepare)(FakeFileSystem& fs);
    bool refused;
  };
  const Case cases[] = {
      {"state folder on a tmpfs", [](FakeFileSystem& fs) { fs.state().emptied_by_restart = true; },
       true},
      {"movie and state folder both on a tmpfs",
       [](FakeFileSystem& fs) {
         fs.state().emptied_by_restart = true;
         fs.movies().emptied_by_restart = true;
       },
       false},
      {"no state folder", [](FakeFileSystem& fs) { fs.has_state_folder = false; }, true},
      {"the name beside taken by another user's file",
       [](FakeFileSystem& fs) {
         fs.movies().takes_only_appends = false;
         fs.refuses_replace = true;  // so rewritten over itself, through a journal by its name
         fs.offers_marks = false;    // which the movie's name gives where there is no mark
         fs.AddFile(kJournal, {'x'});
         fs.NodeNamed(kJournal).owner = FakeFileSystem::kOtherUser;
         fs.NodeNamed(kJournal).mode = 0600;
       },
       false},
  };
  for (const Case& c : cases) {
    FakeFileSystem fs;
    Prepare(fs, kPaths[6]);  // an append-only folder: the journal cannot go beside the movie
    c.prepare(fs);
    const Outcome outcome = RunProgram(fs, Program::kKestrune, kPaths[6].args);
    if (c.refused) {
      EXPECT_EQ(outcome.out, kGenerated +
                                 "Kestrune: Couldn't write \"m.swf\": neither its folder nor the "
                                 "state folder can keep its old content while it is rewritten.\n")
          << c.name;
      EXPECT_EQ(outcome.status, 1) << c.name;
      EXPECT_EQ(fs.Content(kMovie), OldMovie()) << c.name;
      EXPECT_EQ(fs.Count(Call::kCopyInKernel), 0) << c.name;  // not a byte of it was copied
    } else {
      EXPECT_EQ(outcome.status, 0) << c.name << ": " << outcome.out;
      EXPECT_EQ(fs.Content(kMovie), RunClean(kPaths[0]).new_movie) << c.name;
      EXPECT_GT(fs.Count(Call::kOpenStateFolder), 1) << c.name;  // the journal went there
    }
    if (fs.movies().entries.count(kJournal) != 0) {
      EXPECT_EQ(fs.Content(kJournal), FakeBytes{'x'}) << c.name;
    }
    EXPECT_TRUE(fs.Names(fs.state()).empty()) << c.name;
  }
}

TEST(FilePolicy, TheMovieIsWrittenOverOnlyOnceItsJournalIsWholeAndNamed) {
  for (const Path& path : kPaths) {
    if (!OverItself(path) && path.prepare != HardLinkedWithoutMarks) {
      continue;
    }
    FakeFileSystem fs;
    Prepare(fs, path);
    const FakeBytes old_movie = fs.Content(kMovie);
    int checked = 0;
    const auto check = [&] {
      if (fs.Content(kMovie) != old_movie && checked++ == 0) {
        EXPECT_TRUE(AWholeJournalExists(fs)) << path.name;
        EXPECT_EQ(fs.NodeNamed(kMovie).marked, fs.offers_marks) << path.name;
        EXPECT_GT(fs.Count(Call::kSyncFolder), 0) << path.name;
      }
    };
    for (const CallSeen& call : RunClean(path).calls) {
      fs.Before(call, check);
    }
    RunProgram(fs, path.program, path.args);
    EXPECT_GT(checked, 0) << path.name;  // the movie was written over
    EXPECT_FALSE(fs.NodeNamed(kMovie).marked) << path.name;
  }
}

TEST(FilePolicy, WhatAnEarlierRunLeftAndNoLongerNeedsIsRemovedAndNothingElse) {
  struct Case {
    const char* name;
    const char* left;
    std::uint64_t owner;
    bool removed;
  };
  const Case cases[] = {
      {"a new movie of the runner's", "m.swf.kestrune-new", FakeFileSystem::kRunner, true},
      {"a new movie of another user's", "m.swf.kestrune-new", FakeFileSystem::kOtherUser, false},
      {"a journal still being written", kJournal, FakeFileSystem::kRunner, true},
      {"an unrelated file", "m.swf.kestrune-newer", FakeFileSystem::kRunner, false},
  };
  for (const Case& c : cases) {
    FakeFileSystem fs;
    Prepare(fs, kPaths[0]);
    FakeBytes left = {'l', 'e', 'f', 't'};
    if (std::string(c.left) == kJournal) {
      // Cut short before its record: the first block is still empty, and a part of the old
      // movie follows it.
      const FakeBytes old_movie = OldMovie();
      left.assign(kJournalDataOffset, 0);
      left.insert(left.end(), old_movie.begin(), old_movie.begin() + 100);
    }
    fs.AddFile(c.left, left);
    fs.NodeNamed(c.left).owner = c.owner;
    const Outcome outcome = RunProgram(fs, Program::kKestrune, kPaths[0].args);
    EXPECT_EQ(outcome.out, kGenerated + "Kestrune: Done.\n") << c.name;
    EXPECT_EQ(fs.movies().entries.count(c.left) == 0, c.removed) << c.name;
  }
}

// A hard-linked movie whose rewrite over itself to 2000:1500:25 was cut short: the movie half
// written and marked, the journal beside it.
void CutShortRewrite(FakeFileSystem& fs, bool marked) {
  Prepare(fs, kPaths[4]);
  fs.offers_marks = marked;
  const FakeBytes new_movie = RunClean(kPaths[4]).new_movie;
  const std::string journal =
      ".kestrune-1-" + std::to_string(fs.movies().entries.at(kMovie)) + ".journal";
  fs.AddFile(journal, Version1Journal(fs, new_movie, marked));
  fs.ChangeFile(kMovie, HalfRewritten(OldMovie(), new_movie));
  if (marked) {
    fs.NodeNamed(kMovie).marked = true;
    fs.NodeNamed(kMovie).mark = std::string(FakeFileSystem::kMovieFolder) + '\0' + journal;
  }
}

TEST(FilePolicy, RecoverPutsBackAnInterruptedRunAndChangesNothingElse) {
  enum class Left { kHalf, kNotCommitted, kWhole };
  struct Case {
    const char* name;
    Left left;
    std::string out;
  };
  const std::string put_back =
      "Kestrune-unpack: An interrupted run had left \"m.swf\" half rewritten; its old content is "
      "back.\n";
  const Case cases[] = {
      {"cut short, by an earlier build's journal", Left::kHalf, put_back},
      // Killed after the new movie was synced, before the commit: the journal stands, and is
      // rolled back, which --recover says even where the movie held the new movie.
      {"finished but not committed", Left::kNotCommitted, put_back},
      {"whole", Left::kWhole,
       "Kestrune-unpack: \"m.swf\" has no interrupted run to undo; it is left as it is.\n"},
  };
  for (const Case& c : cases) {
    FakeFileSystem fs;
    if (c.left == Left::kHalf) {
      CutShortRewrite(fs, true);
    } else {
      Prepare(fs, kPaths[4]);
    }
    if (c.left == Left::kNotCommitted) {
      const int step = fs.KillBefore({Call::kRemoveEntry, 1});
      RunProgram(fs, Program::kKestrune, kPaths[4].args);
      ASSERT_TRUE(fs.Fired(step));
      ASSERT_EQ(fs.Content(kMovie), RunClean(kPaths[4]).new_movie);
      fs.Restart();
    }
    const Outcome outcome = RunProgram(fs, Program::kUnpack, {"--recover", kMovie});
    EXPECT_EQ(outcome.out, c.out) << c.name;
    EXPECT_EQ(outcome.status, 0) << c.name;
    EXPECT_EQ(fs.Content(kMovie), OldMovie()) << c.name;
    EXPECT_EQ(fs.Content("link.swf"), OldMovie()) << c.name;
    EXPECT_FALSE(fs.NodeNamed(kMovie).marked) << c.name;
    EXPECT_EQ(fs.Names(fs.movies()), (std::vector<std::string>{"link.swf", kMovie})) << c.name;
    ExpectDescriptionKept(fs, c.name);
  }
}

// `Kestrune-unpack --recover` with no movie lists the journals in the state folder, keeps those a
// movie may need and removes the rest: one cut short before it was whole, and a whole one whose
// movie, where it was, has moved on.
TEST(FilePolicy, RecoverWithNoMovieTidiesTheStateFolder) {
  const Path& path = kPaths[6];  // an append-only folder: the journal goes to the state folder
  const CleanRun clean = RunClean(path);
  const CallSeen before_record = FirstAfter(clean.calls, Call::kWriteAt, Call::kCreateNamed);
  const CallSeen over_the_movie = FirstAfter(clean.calls, Call::kWriteAt, Call::kSyncFolder);
  struct Case {
    const char* name;
    CallSeen killed_before;
    void (*then)(FakeFileSystem& fs);
    std::string says;  // after the journal's name
    bool kept;
  };
  const Case cases[] = {
      {"cut short before it was whole", before_record, [](FakeFileSystem&) {},
       " was cut short before it was whole; it is removed.\n", false},
      {"its movie still marked", over_the_movie, [](FakeFileSystem&) {},
       " keeps the old content of \"/movies/m.swf\", 300 bytes, from ", true},
      {"its movie still marked, what it says of it", over_the_movie, [](FakeFileSystem&) {},
       "UTC: its movie still needs it, and the next run on the movie puts it back.\n", true},
      {"its movie has moved on", over_the_movie,
       [](FakeFileSystem& fs) { fs.NodeNamed(kMovie).marked = false; },
       ": no movie needs it any more; it is removed.\n", false},
      {"its movie is not where it was", over_the_movie,
       [](FakeFileSystem& fs) { fs.movies().entries.erase(kMovie); },
       ": its movie is not where it was; it is left as it is.\n", true},
      {"another user's", over_the_movie,
       [](FakeFileSystem& fs) {
         const std::string journal = fs.Names(fs.state()).front();
         fs.NodeIn(fs.state(), journal).owner = FakeFileSystem::kOtherUser;
       },
       " is another user's, or this user may not read it; it is left as it is.\n", true},
  };
  for (const Case& c : cases) {
    FakeFileSystem fs;
    Prepare(fs, path);
    const int step = fs.KillBefore(c.killed_before);
    RunProgram(fs, path.program, path.args);
    ASSERT_TRUE(fs.Fired(step)) << c.name;
    fs.Restart();
    ASSERT_EQ(fs.Names(fs.state()).size(), 1u) << c.name;
    const std::string journal = fs.Names(fs.state()).front();
    c.then(fs);
    fs.AddFileIn(fs.state(), "notes.txt", {'n'});  // not a journal: never listed or removed
    const Outcome outcome = RunProgram(fs, Program::kUnpack, {"--recover"});
    EXPECT_EQ(outcome.status, 0) << c.name << ": " << outcome.out;
    const std::string named =
        "Kestrune-unpack: \"" + std::string(FakeFileSystem::kStateFolder) + "/" + journal + "\"";
    // The line names the journal first, and says what became of it.
    EXPECT_EQ(outcome.out.substr(0, named.size()), named) << c.name << ": " << outcome.out;
    EXPECT_NE(outcome.out.find(c.says), std::string::npos) << c.name << ": " << outcome.out;
    EXPECT_EQ(std::count(outcome.out.begin(), outcome.out.end(), '\n'), 1) << c.name;
    EXPECT_EQ(fs.state().entries.count(journal), c.kept ? 1u : 0u) << c.name;
    EXPECT_EQ(fs.state().entries.count("notes.txt"), 1u) << c.name;
  }
  FakeFileSystem empty;
  EXPECT_EQ(RunProgram(empty, Program::kUnpack, {"--recover"}).out,
            "Kestrune-unpack: The state folder \"" + std::string(FakeFileSystem::kStateFolder) +
                "\" holds no journal.\n");
}

TEST(FilePolicy, InfoReadsAHalfRewrittenMovieFromItsJournalAndChangesNothing) {
  for (const bool marked : {true, false}) {
    const std::string what = marked ? "found through the mark" : "found beside the movie";
    FakeFileSystem fs;
    CutShortRewrite(fs, marked);
    const FakeBytes half = fs.Content(kMovie);
    const std::vector<std::string> names = fs.Names(fs.movies());
    std::ostringstream out;
    const char* argv[] = {"Kestrune-info", "--json", kMovie};
    const int status = InfoMain(3, argv, out, fs);
    // The old movie's header: 550 x 400 at 24 fps, and its size.
    EXPECT_EQ(out.str(),
              "{\"file\":\"m.swf\",\"signature\":\"FWS\",\"version\":13,\"file_length\":300,"
              "\"file_size\":300,\"x_min\":0,\"x_max\":11000,\"y_min\":0,\"y_max\":8000,"
              "\"width\":550,\"height\":400,\"frame_rate\":24,\"frame_count\":1,"
              "\"background\":null,\"file_attributes\":null,\"metadata\":null,"
              "\"script_limits\":null,\"protected\":false,\"problems\":[\"rewrite_pending\"]}\n")
        << what;
    EXPECT_EQ(status, 0) << what;  // as for every problem, status 1 comes with --check only
    EXPECT_EQ(fs.Content(kMovie), half) << what;
    EXPECT_EQ(fs.Names(fs.movies()), names) << what;
    EXPECT_EQ(fs.Count(Call::kWriteAt) + fs.Count(Call::kRemoveEntry) + fs.Count(Call::kSetMark) +
                  fs.Count(Call::kRemoveMark),
              0)
        << what;
    EXPECT_EQ(fs.open_handles(), 0) << what;
  }
}

TEST(FilePolicy, InfoReadsAMovieReplacedOrChangedWhileItReadsItOnceMore) {
  // 550 x 400 before, 800 x 600 after.
  FakeBytes after = OldMovie();
  const FakeBytes fields = {0x78, 0x00, 0x07, 0xD0, 0x00, 0x00, 0x17, 0x70, 0x00, 0x00, 0x1E};
  std::copy(fields.begin(), fields.end(), after.begin() + 8);
  struct Case {
    const char* name;
    bool replaced;  // else written to in place
  };
  for (const Case& c : {Case{"replaced", true}, Case{"written to", false}}) {
    FakeFileSystem fs;
    fs.AddFile(kMovie, OldMovie());
    // The second open of the path: the look at what it names once the movie is read.
    const int step = fs.Before({Call::kOpenForReading, 2}, [&] {
      if (c.replaced) {
        fs.PutOtherFile(kMovie, after);
      } else {
        fs.ChangeFile(kMovie, after);
      }
    });
    std::ostringstream out;
    const char* argv[] = {"Kestrune-info", kMovie};
    EXPECT_EQ(InfoMain(2, argv, out, fs), 0) << c.name;
    ASSERT_TRUE(fs.Fired(step)) << c.name;
    EXPECT_EQ(out.str(),
              "Kestrune-info: \"m.swf\": FWS version 13, 800 x 600 pixels, 30 fps, 1 frame, "
              "FileLength 300, size 300 bytes.\n")
        << c.name;
    EXPECT_EQ(fs.Count(Call::kLock), 0) << c.name;
    EXPECT_EQ(fs.open_handles(), 0) << c.name;
  }
}

// A compressed movie whose data is whole but too short for the frame fields: both programs that
// decode it call it incomplete, and nothing is written.
TEST(FilePolicy, UnpackAndInfoAgreeOnABodyTooShortForTheFrameFields) {
  struct Case {
    const char* name;
    FakeBytes movie;
  };
  const Case cases[] = {
      // FileLength 8, the LZMA properties, and a range coder's 5 bytes at rest.
      {"ZWS of no body",
       {'Z', 'W', 'S', 13, 8, 0, 0, 0, 5, 0, 0, 0, 0x5D, 0, 0, 0x10, 0, 0, 0, 0, 0, 0}},
      // FileLength 8 and zlib's stream of no bytes.
      {"CWS of no body", {'C', 'W', 'S', 13, 8, 0, 0, 0, 0x78, 0x9C, 0x03, 0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    FakeFileSystem fs;
    fs.AddFile(kMovie, c.movie);
    const Outcome unpacked = RunProgram(fs, Program::kUnpack, {kMovie});
    EXPECT_EQ(unpacked.out, "Kestrune-unpack: \"m.swf\" is not a complete SWF movie.\n") << c.name;
    EXPECT_EQ(unpacked.status, 1) << c.name;
    EXPECT_EQ(fs.Content(kMovie), c.movie) << c.name;
    std::ostringstream out;
    const char* argv[] = {"Kestrune-info", "--check", kMovie};
    EXPECT_EQ(InfoMain(3, argv, out, fs), 1) << c.name;
    EXPECT_EQ(out.str(), "Kestrune-info: \"m.swf\" is not a complete SWF movie.\n") << c.name;
  }
}

TEST(FilePolicy, UnpackSetsAsideRoomForTheMovieBeforeItDecodes) {
  const std::vector<CallSeen> calls = RunClean(kPaths[9]).calls;
  EXPECT_LT(FirstIndexOf(calls, Call::kReserve), FirstIndexOf(calls, Call::kWriteAt));
  FakeFileSystem fs;
  Prepare(fs, kPaths[9]);
  const int step = fs.FailCall({Call::kReserve, 1});
  const Outcome outcome = RunProgram(fs, Program::kUnpack, kPaths[9].args);
  ASSERT_TRUE(fs.Fired(step));
  EXPECT_EQ(outcome.out, "Kestrune-unpack: Couldn't write \"m.swf\".\n");
  EXPECT_EQ(fs.Count(Call::kWriteAt), 0);
}

TEST(NewFiles, EachFileForgetsItsOwnNameOnly) {
  FakeFileSystem fs;
  FileHandle folder = fs.OpenFolderByPath(FakeFileSystem::kMovieFolder);
  ASSERT_NE(folder, kNoFile);
  const FolderEntry first{folder, FakeFileSystem::kMovieFolder, "a"};
  const FolderEntry second{folder, FakeFileSystem::kMovieFolder, "b"};
  TemporaryFile one(fs);
  TemporaryFile two(fs);
  ASSERT_EQ(one.CreateNamed(first), CreateResult::kCreated);
  ASSERT_EQ(two.CreateNamed(second), CreateResult::kCreated);
  EXPECT_EQ(RegisteredFileCount(), 2);
  (void)two.Keep();
  (void)two.Keep();  // twice changes nothing
  RemoveRegisteredFiles();
  EXPECT_EQ(fs.Names(fs.movies()), std::vector<std::string>{"b"});
  EXPECT_EQ(RegisteredFileCount(), 0);
  fs.Close(folder);
}

TEST(JournalNames, AreTheMoviesOwnAndNeverSharedByTwoMovies) {
  const std::string long_a = std::string(240, 'a') + "1.swf";
  const std::string long_b = std::string(240, 'a') + "2.swf";
  struct Case {
    const char* name;
    std::string movie;
    std::uint64_t file_id;
    std::string journal;
  };
  const Case cases[] = {
      {"a short name takes the suffix", "m.swf", 7, "m.swf.kestrune-journal"},
      {"a name too long for it: the file ID", long_a, 0x1f, ".kestrune-i1f.journal"},
      {"another long name that agrees in its first 240 bytes", long_b, 0x20,
       ".kestrune-i20.journal"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JournalNameBesideUnmarked(c.movie, 255, c.file_id, false), c.journal) << c.name;
  }
  // No name a journal gets carries the device, which a remount or a re-plugged disk changes.
  EXPECT_EQ(JournalNameBesideUnmarked("m.swf", 255, 7, true), ".kestrune-i7.journal");
  EXPECT_EQ(JournalNameInStateFolderUnmarked(0xabc), "iabc.journal");
  TransactionId id = {};
  id[0] = 0xab;
  id[15] = 0x01;
  EXPECT_EQ(JournalNameBesideById(id), ".kestrune-ab000000000000000000000000000001.journal");
  EXPECT_EQ(JournalNameInStateFolderById(id), "ab000000000000000000000000000001.journal");
  EXPECT_TRUE(IsStateFolderJournalName(JournalNameInStateFolderById(id)));
  EXPECT_TRUE(IsStateFolderJournalName(JournalNameInStateFolderVersion1(0x803, 0xabc)));
  EXPECT_FALSE(IsStateFolderJournalName("notes.txt"));
  EXPECT_EQ(NewMovieNameBeside("m.swf", 255, 2, 3), "m.swf.kestrune-new");
  EXPECT_EQ(NewMovieNameBeside(long_a, 255, 2, 3), ".kestrune-2-3.new");
}

TEST(JournalRecords, TheChecksumIsTheSameHoweverTheBytesAreCut) {
  FakeBytes bytes(1000);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 3));
  }
  Checksum whole;
  whole.Add(bytes.data(), bytes.size());
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;  // lengths, the rest in one last piece
  };
  const Case cases[] = {
      {"byte by byte", std::vector<std::size_t>(999, 1)},
      {"inside a stripe, then across several", {5, 27, 3, 100}},
      {"on stripe boundaries", {32, 64, 320}},
      {"an empty piece between", {7, 0, 0, 31}},
  };
  for (const Case& c : cases) {
    Checksum cut;
    std::size_t at = 0;
    for (const std::size_t piece : c.pieces) {
      cut.Add(bytes.data() + at, piece);
      at += piece;
    }
    cut.Add(bytes.data() + at, bytes.size() - at);
    EXPECT_EQ(cut.value(), whole.value()) << c.name;
  }
  // Any one byte changed, added or taken away changes it.
  for (const std::size_t at :
       {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{999}}) {
    FakeBytes changed = bytes;
    changed[at] ^= 1;
    Checksum other;
    other.Add(changed.data(), changed.size());
    EXPECT_NE(other.value(), whole.value()) << "byte " << at;
  }
  Checksum shorter;
  shorter.Add(bytes.data(), bytes.size() - 1);
  EXPECT_NE(shorter.value(), whole.value());
  Checksum none;
  Checksum zero;
  const std::uint8_t nothing = 0;
  zero.Add(&nothing, 1);
  EXPECT_NE(none.value(), zero.value());
}

TEST(JournalRecords, ReadBackAsWrittenAndRefuseAnyChange) {
  JournalRecord record;
  record.state = JournalState::kWhole;
  record.id[3] = 0x77;
  record.device = 0x0102030405060708;
  record.file_id = 42;
  record.old_movie = {1u << 20, 0xdeadbeef};
  record.old_modified = -5;
  record.old_mode = 06755;
  record.marked = true;
  record.capability = "cap";
  record.new_known = true;
  record.new_movie = {12345, 0xfeedface};
  const std::vector<std::uint8_t> bytes = EncodeJournalRecord(record);
  ASSERT_EQ(bytes.size(), kJournalRecordLength);
  JournalRecord read;
  ASSERT_TRUE(DecodeJournalRecord(bytes.data(), bytes.size(), read));
  EXPECT_EQ(EncodeJournalRecord(read), bytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::vector<std::uint8_t> changed = bytes;
    changed[i] ^= 0x10;
    EXPECT_FALSE(DecodeJournalRecord(changed.data(), changed.size(), read)) << "byte " << i;
  }
  EXPECT_FALSE(DecodeJournalRecord(bytes.data(), bytes.size() - 1, read));

  // The mark: read back as written, with or without the new movie and the hint; any change, or a
  // hint too long to keep the mark small, is refused or left out.
  JournalMark mark;
  mark.id = record.id;
  mark.old_movie = record.old_movie;
  mark.hint = std::string("/a/b") + '\0' + "m.swf.kestrune-journal";
  for (const bool new_known : {false, true}) {
    mark.new_known = new_known;
    mark.new_movie = new_known ? record.new_movie : MovieSum();
    const std::string encoded = EncodeJournalMark(mark);
    JournalMark back;
    ASSERT_TRUE(DecodeJournalMark(encoded, back));
    EXPECT_EQ(EncodeJournalMark(back), encoded);
    EXPECT_EQ(back.hint, mark.hint);
    EXPECT_EQ(back.new_known, new_known);
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      std::string changed = encoded;
      changed[i] = static_cast<char>(changed[i] ^ 0x10);
      EXPECT_FALSE(DecodeJournalMark(changed, back)) << "mark byte " << i;
    }
  }
  mark.hint = std::string(kLongestMarkHint + 1, 'x');
  JournalMark back;
  ASSERT_TRUE(DecodeJournalMark(EncodeJournalMark(mark), back));
  EXPECT_TRUE(back.hint.empty());
  std::string folder;
  std::string name;
  ASSERT_TRUE(DecodeJournalMarkVersion1(std::string("/a/b") + '\0' + "j", folder, name));
  EXPECT_EQ(folder, "/a/b");
  EXPECT_EQ(name, "j");
  EXPECT_FALSE(DecodeJournalMarkVersion1("no separator", folder, name));
}

}  // namespace
