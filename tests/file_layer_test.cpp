// The file policy on a scripted file system, in-process: every call that can fail is made to
// fail, and an ending signal is delivered before every call, on each way a movie is replaced.
// Whatever happens, the movie's name holds the whole old movie or the whole new one, the exit
// status says which, and nothing the run made is left behind.
#include <gtest/gtest.h>

#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "fake_file_system.h"
#include "file/movie_file.h"
#include "file/new_files.h"
#include "file/temporary_file.h"
#include "tool/driver.h"
#include "tool/movie_run.h"
#include "tool/pack_driver.h"
#include "tool/unpack_driver.h"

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
  fs.movies().keeps_every_name = true;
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
      outcome.status = RunPack(argc, argv.data(), out, fs);
      break;
    case Program::kUnpack:
      outcome.status = RunUnpack(argc, argv.data(), out, fs);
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
    {"append-only folder, copy in the temporary folder",
     Program::kKestrune,
     {"2000:1500:25", kMovie},
     AppendOnlyFolder},
    {"pack with zlib", Program::kPack, {kMovie}, Plain},
    {"pack with LZMA, hard-linked", Program::kPack, {"--lzma", kMovie}, HardLinked},
    {"unpack", Program::kUnpack, {kMovie}, Plain},
};

// The ways a call with several kinds of failure can fail.
std::vector<int> FailuresOf(Call call) {
  switch (call) {
    case Call::kCreateUnnamed:
    case Call::kCreateNamed:
      return {static_cast<int>(CreateResult::kFailed),
              static_cast<int>(CreateResult::kFolderRefuses)};
    case Call::kLinkUnnamed:
    case Call::kRenameOver:
    case Call::kExchange:
    case Call::kRenameWithin:
      return {static_cast<int>(NameResult::kFailed), static_cast<int>(NameResult::kRefused)};
    case Call::kCopyInKernel:
      return {static_cast<int>(CopyResult::kWriteFailed), static_cast<int>(CopyResult::kReadFailed),
              static_cast<int>(CopyResult::kNotOffered)};
    default:
      return {-1};
  }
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
  EXPECT_TRUE(fs.Names(fs.temporary()).empty()) << what;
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
        if (seen.call != Call::kRemoveEntry) {  // a name that cannot be removed stays
          ExpectNothingLeft(fs, clean, what);
        }
        if (outcome.status == 0) {
          EXPECT_EQ(fs.Content(kMovie), clean.new_movie) << what;
          EXPECT_NE(outcome.out.find("Done.\n"), std::string::npos) << what;
        } else {
          EXPECT_EQ(outcome.status, 1) << what;
          EXPECT_EQ(fs.Content(kMovie), old_movie) << what << ": " << outcome.out;
        }
        // A write or a sync that failed is never reported as success.
        if (seen.call == Call::kWriteAt || seen.call == Call::kSyncFile) {
          EXPECT_EQ(outcome.status, 1) << what;
        }
        for (const std::string& name : clean.names) {  // every hard link alike
          EXPECT_EQ(fs.Content(name), fs.Content(kMovie)) << what << ", " << name;
        }
        ExpectDescriptionKept(fs, what);
      }
    }
  }
}

TEST(FilePolicy, AnEndingSignalBeforeAnyCallLeavesOneWholeMovieAndNothingElse) {
  for (const Path& path : kPaths) {
    const CleanRun clean = RunClean(path);
    const FakeBytes old_movie = StartingMovie(path.program);
    for (const CallSeen& seen : clean.calls) {
      const std::string what = Describe(path, seen, 0);
      FakeFileSystem fs;
      Prepare(fs, path);
      const int step = fs.SignalBefore(seen);
      RunProgram(fs, path.program, path.args);
      ASSERT_TRUE(fs.Fired(step)) << what;
      ASSERT_TRUE(fs.ended()) << what;
      const FakeBytes after = fs.Content(kMovie);
      EXPECT_TRUE(after == old_movie || after == clean.new_movie) << what;
      ExpectNothingLeft(fs, clean, what);
      ExpectDescriptionKept(fs, what);
    }
  }
}

TEST(FilePolicy, AFilePutAtTheMoviesNameIsNeverReplaced) {
  const FakeBytes other = {'o', 't', 'h', 'e', 'r'};
  for (const Path& path : {kPaths[0], kPaths[1], kPaths[7]}) {
    FakeFileSystem fs;
    Prepare(fs, path);
    const int step =
        fs.Before({Call::kNamesTheMovie, 1}, [&fs, &other] { fs.PutOtherFile(kMovie, other); });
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
    const int step =
        fs.Before({Call::kCopyInKernel, 1}, [&fs, &changed] { fs.ChangeFile(kMovie, changed); });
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

// The policy itself, with a writer that counts its runs.
struct OpenedMovie {
  explicit OpenedMovie(FakeFileSystem& fs) {
    EXPECT_TRUE(OpenMovie(fs, kMovie, movie, [] {}));
    EXPECT_TRUE(ReadMovieHead(movie));
  }
  ~OpenedMovie() { CloseMovie(movie); }
  MovieFile movie;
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
      ASSERT_TRUE(OpenMovieForWriting(opened.movie));
      const WriteResult result = ReplaceMovie(opened.movie, [&](MovieStreams& streams) {
        ++runs;
        return PutBytes(streams, new_movie.data(), new_movie.size()) ? WriteResult::kWritten
                                                                     : WriteResult::kWriteFailed;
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
  const int status = RunOnMovie(out, "Kestrune-test", kMovie, fs, [&](MovieFile& movie) {
    return ReplaceWholeMovie(
        out, "Kestrune-test", movie,
        [](MovieStreams& streams) -> WriteResult {
          const std::uint8_t junk[64] = {};
          (void)PutBytes(streams, junk, sizeof junk);
          throw std::bad_alloc();
        },
        [] { return std::string("refused\n"); });
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out.str(), "Kestrune-test: Not enough memory to rewrite \"m.swf\".\n");
  EXPECT_EQ(fs.Content(kMovie), OldMovie());
  EXPECT_EQ(fs.hold_depth(), 0);
  EXPECT_EQ(fs.open_handles(), 0);
  EXPECT_TRUE(fs.Names(fs.temporary()).empty());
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

// The last call of a kind before the first call of another.
CallSeen LastBefore(const std::vector<CallSeen>& calls, Call call, Call before) {
  CallSeen last{call, 0};
  for (std::size_t i = 0; i < calls.size() && calls[i].call != before; ++i) {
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

const std::string kGenerated = "Kestrune: Generated 88 00 01 38 80 00 00 3A 98 00 00 19\n";

TEST(FilePolicy, AMovieWhoseWritingCannotBeUndoneIsRefusedBeforeItIsTouched) {
  for (const Path& path : kPaths) {
    FakeFileSystem fs;
    Prepare(fs, path);
    fs.can_restore = false;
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
    std::string out;
    int status;
  };
  const Case cases[] = {
      {"released while waiting", 1, waiting + kGenerated + "Kestrune: Done.\n", 0},
      {"never released", 2, waiting + "Kestrune: Couldn't open \"m.swf\".\n", 1},
  };
  for (const Case& c : cases) {
    FakeFileSystem fs;
    Prepare(fs, kPaths[0]);
    fs.lock_busy_for = c.busy_for;
    const Outcome outcome = RunProgram(fs, Program::kKestrune, kPaths[0].args);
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
      fs.PutOtherFile(at_movie_name ? kMovie : NameWith(fs, ".kestrune-new-"), other);
    });
    const Outcome outcome = RunProgram(fs, Program::kKestrune, kPaths[0].args);
    ASSERT_TRUE(fs.Fired(step)) << what;
    EXPECT_EQ(outcome.status, 1) << what;
    EXPECT_EQ(outcome.out, kGenerated + "Kestrune: Couldn't write \"m.swf\".\n") << what;
    EXPECT_EQ(fs.Content(kMovie), at_movie_name ? other : OldMovie()) << what;
    if (!at_movie_name) {  // the other file keeps the name it was given
      EXPECT_EQ(fs.Content(NameWith(fs, ".kestrune-new-")), other) << what;
    }
    EXPECT_EQ(RegisteredFileCount(), 0) << what;
  }
}

TEST(FilePolicy, AChangeMadeDuringTheLastSyncIsNeverLost) {
  const FakeBytes changed = {'F', 'W', 'S', 'c', 'h', 'a', 'n', 'g', 'e', 'd'};
  struct Case {
    const char* name;
    Path path;
    Call before;  // the last sync before this call is the one during which the movie changes
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"replaced: the new file's sync", kPaths[0], Call::kNamesTheMovie, 1,
       "Kestrune: Couldn't read \"m.swf\".\n"},
      {"over itself: the movie's sync", kPaths[4], Call::kRemoveEntry, 2,
       "Kestrune: Couldn't read \"m.swf\". Its old content is kept in \"/movies/"},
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
    EXPECT_EQ(outcome.out.substr(0, kGenerated.size() + c.message.size()), kGenerated + c.message)
        << c.name;
    EXPECT_EQ(fs.Content(kMovie), changed) << c.name;
    if (c.status == 2) {
      const std::string copy = NameWith(fs, ".kestrune-old-");
      EXPECT_NE(outcome.out.find(copy), std::string::npos) << c.name;
      EXPECT_EQ(fs.Content(copy), OldMovie()) << c.name;
    }
  }
}

TEST(FilePolicy, APutBackThatFailsTooSaysWhereTheWholeOldMovieIs) {
  FakeFileSystem fs;
  Prepare(fs, kPaths[4]);  // hard-linked: rewritten over itself
  const int write = fs.FailCall({Call::kWriteAt, 1});
  const int put_back = fs.FailCall({Call::kCopyInKernel, 2});
  const Outcome outcome = RunProgram(fs, Program::kKestrune, kPaths[4].args);
  ASSERT_TRUE(fs.Fired(write) && fs.Fired(put_back));
  const std::string copy = NameWith(fs, ".kestrune-old-");
  ASSERT_FALSE(copy.empty()) << outcome.out;
  EXPECT_EQ(outcome.out, kGenerated +
                             "Kestrune: Couldn't write \"m.swf\". Its old content is "
                             "kept in \"/movies/" +
                             copy + "\".\n");
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(fs.Content(copy), OldMovie());
  EXPECT_EQ(RegisteredFileCount(), 0);
}

// Windows' replace can remove the old movie and then fail to give the new one its name.
TEST(FilePolicy, ANewMovieLeftWithoutTheMoviesNameIsNamedWithStatus2) {
  FakeFileSystem fs;
  Prepare(fs, kPaths[1]);  // a named new file, as on Windows
  fs.offers_exchange = false;
  const int step = fs.FailCall({Call::kRenameOver, 1}, static_cast<int>(NameResult::kLost));
  const Outcome outcome = RunProgram(fs, Program::kKestrune, kPaths[1].args);
  ASSERT_TRUE(fs.Fired(step));
  const std::string kept = NameWith(fs, ".kestrune-new-");
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(outcome.out,
            "Kestrune: Generated 30 0A 00 A0 00 01\nKestrune: Couldn't write "
            "\"m.swf\". Its new content is kept in \"/movies/" +
                kept + "\".\n");
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(fs.Content(kept), RunClean(kPaths[1]).new_movie);
}

TEST(FilePolicy, ACopyLeftByAnInterruptedRunIsNamedAndTheMovieLeftAlone) {
  FakeFileSystem fs;
  Prepare(fs, kPaths[0]);
  fs.AddFile("m.swf.kestrune-old-abc123", OldMovie());
  const Outcome outcome = RunProgram(fs, Program::kKestrune, kPaths[0].args);
  EXPECT_EQ(outcome.out, kGenerated +
                             "Kestrune: \"/movies/m.swf.kestrune-old-abc123\" is a whole copy of "
                             "\"m.swf\" that an interrupted run left: move it back over "
                             "\"m.swf\" to undo that run, or delete it.\n");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(fs.Content(kMovie), OldMovie());
  EXPECT_EQ(fs.Count(Call::kWriteAt), 0);
}

TEST(FilePolicy, ACopyOfTheOldMovieIsNamedOnlyOnceItIsWholeAndSynced) {
  for (const Path& path : {kPaths[4], kPaths[6]}) {
    for (const bool unnamed : {true, false}) {
      const std::string what = std::string(path.name) + (unnamed ? ", unnamed" : ", named");
      FakeFileSystem fs;
      Prepare(fs, path);
      fs.offers_unnamed_files = unnamed;
      int seen = 0;
      bool synced = false;
      const auto check = [&] {
        for (const auto* folder : {&fs.movies(), &fs.temporary()}) {
          for (const std::string& name : fs.Names(*folder)) {
            if (name.find(".kestrune-old-") != std::string::npos) {
              ++seen;
              EXPECT_TRUE(synced) << what;
            }
          }
        }
      };
      const auto sync = [&] { synced = true; };
      fs.Before({Call::kSyncFile, 1}, sync);  // the copy's sync comes first
      for (const CallSeen& call : RunClean(path).calls) {
        fs.Before(call, check);
      }
      RunProgram(fs, path.program, path.args);
      EXPECT_GT(seen, 0) << what;  // the copy did get its name
    }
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

TEST(NewFiles, EachTokenForgetsItsOwnFileOnly) {
  FakeFileSystem fs;
  fs.AddFile("a", {1});
  fs.AddFile("b", {2});
  OpenFile movie;
  ASSERT_TRUE(fs.OpenForReading("a", movie));
  ASSERT_TRUE(fs.FindEntry("a", movie));
  const FolderEntry first{movie.folder, FakeFileSystem::kMovieFolder, "a"};
  const FolderEntry second{movie.folder, FakeFileSystem::kMovieFolder, "b"};
  const NewFileToken one = RegisterNewFile(fs, first, kNoFile);
  const NewFileToken two = RegisterNewFile(fs, second, kNoFile);
  ASSERT_NE(one, kNoToken);
  ASSERT_NE(two, kNoToken);
  EXPECT_EQ(RegisteredFileCount(), 2);
  ForgetNewFile(two);
  ForgetNewFile(two);  // twice changes nothing
  RemoveRegisteredFiles();
  EXPECT_EQ(fs.Names(fs.movies()), std::vector<std::string>{"b"});
  EXPECT_EQ(RegisteredFileCount(), 0);
  fs.Close(movie.file);
  fs.Close(movie.folder);
}

TEST(TemporaryNames, AreCutToTheFolderLimitAtACharacterBoundary) {
  struct Case {
    const char* name;
    std::string movie;
    std::size_t longest;
    std::string kept;  // what stays of the movie's name
  };
  const std::string long_name(300, 'a');
  // "é" is two bytes in UTF-8: a cut after its first byte drops it whole.
  // "é" is two bytes in UTF-8: a cut after its first byte drops it whole.
  const std::string accents = std::string(234, 'b') + "\xC3\xA9" + "c";
  const Case cases[] = {
      {"short name kept whole", "m.swf", 255, "m.swf"},
      {"long name cut to fit", long_name, 255, std::string(235, 'a')},
      {"cut before a two-byte character", accents, 255, std::string(234, 'b')},
      {"small folder limit", "movie.swf", 24, "movi"},
  };
  for (const Case& c : cases) {
    const std::string name = TemporaryName(c.movie, c.longest, kOldCopyMarker);
    EXPECT_LE(name.size(), c.longest) << c.name;
    EXPECT_EQ(name.substr(0, name.size() - 20), c.kept) << c.name;
    EXPECT_EQ(name.substr(name.size() - 20, 14), ".kestrune-old-") << c.name;
  }
}

}  // namespace
