// The journal of the rewrite over itself, end to end on the real kernel: whatever ends a writing
// program while it rewrites a movie over itself, the next run of it puts the old movie back where
// it was left neither old nor new, does its own work, and leaves nothing behind; and the journal
// finds its place in a folder that cannot be listed, in the state folder, beside a name another
// user took, and for names too long for its suffix.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "codec_helpers.h"
#include "movies.h"
#include "run_tool.h"
#include "strace_run.h"

namespace {

const std::string kMovie = "m.swf";
const std::string kLink = "l.swf";
const std::vector<std::string> kNothing;

// A movie whose FileLength is its size, as the companion programs require.
Bytes MovieOfSize(std::size_t size) {
  Bytes movie = MakeMovie(kHead550x400, size);
  for (int i = 0; i < 4; ++i) {
    movie[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  }
  return movie;
}

// The movie as a CWS movie: its body deflated.
Bytes Cws(const Bytes& movie) {
  return Joined({'C', 'W', 'S', movie[3], movie[4], movie[5], movie[6], movie[7]},
                Deflated(Bytes(movie.begin() + 8, movie.end())));
}

// What a writing program says when it finds the movie that an interrupted run left half
// rewritten, before its own work.
std::string PutBackLine(const std::string& program, const std::string& name) {
  return program + ": An interrupted run had left \"" + name +
         "\" half rewritten; its old content is back.\n";
}

// The old movie as a journal keeps it, from the journal's first block on.
Bytes OldMovieIn(const std::string& journal, std::size_t old_size) {
  const Bytes bytes = ReadFile(journal);
  constexpr std::size_t kOldMovieAt = 4096;
  return bytes.size() < kOldMovieAt + old_size
             ? Bytes()
             : Bytes(bytes.begin() + kOldMovieAt, bytes.begin() + kOldMovieAt + old_size);
}

bool Marked(const std::string& path) {
  return getxattr(path.c_str(), "user.kestrune.journal", nullptr, 0) > 0;
}

// What the movie's mark knows of its rewrite: nothing (no mark), only the transaction's ID, the
// old movie once the journal is whole, and the new movie once it is written over the movie.
enum class MarkKnows { kNothing, kId, kOldMovie, kNewMovie };

MarkKnows MarkKnowsOf(const std::string& movie) {
  const JournalMarkSeen mark = MarkOf(movie);
  return !mark.present          ? MarkKnows::kNothing
         : mark.new_known       ? MarkKnows::kNewMovie
         : mark.old_length != 0 ? MarkKnows::kOldMovie
                                : MarkKnows::kId;
}

const char* Said(MarkKnows knows) {
  return knows == MarkKnows::kNothing    ? "no mark"
         : knows == MarkKnows::kId       ? "a mark with only the ID"
         : knows == MarkKnows::kOldMovie ? "a mark that knows the old movie"
                                         : "a mark that knows the new movie";
}

// The state of a journal's record: 0 where it has none (the journal is being written), 2 once
// the journal is whole.
std::uint32_t RecordState(const std::string& journal) {
  const Bytes bytes = ReadFile(journal);
  if (bytes.size() < 16 || std::string(bytes.begin(), bytes.begin() + 8) != "KSTRJRNL") {
    return 0;
  }
  std::uint32_t state = 0;
  for (int i = 0; i < 4; ++i) {
    state |= static_cast<std::uint32_t>(bytes[12 + i]) << (8 * i);
  }
  return state;
}

// One of the writing programs, the movie it starts from, and how to kill it as it writes the
// new movie over the old one, on the movie's name, so that the movie is left neither.
struct Work {
  const char* name;
  std::string program;
  std::vector<std::string> options;  // before the movie's name
  Bytes movie;
  std::vector<Injection> writing_over;
};

std::vector<std::string> ArgsOf(const Work& work, const std::string& name) {
  std::vector<std::string> args = work.options;
  args.push_back(name);
  return args;
}

// Large enough to be copied through the buffer, of 1 MiB, in two rounds.
constexpr std::size_t kLarge = (1 << 20) + 12345;

// strace delivers an injected signal as the call is entered: a SIGKILL there ends the run
// before the call is made. Killed before the second write over the movie, the run has written
// only the new movie's first bytes, a shorter or longer header or a CWS one, over the old one.
const Injection kHalfWay{"pwrite64", 2, "signal=SIGKILL"};

std::vector<Work> Works() {
  const Bytes large = MovieOfSize(kLarge);
  return {
      {"Kestrune, the header shorter",
       "Kestrune",
       {kShorter.argument},
       MakeMovie(kHead550x400, 64 * 1024),
       {kHalfWay}},
      {"Kestrune, the header longer",
       "Kestrune",
       {kLonger.argument},
       MakeMovie(kHead550x400, kLarge),
       {kHalfWay}},
      {"Kestrune-pack", "Kestrune-pack", {}, large, {kHalfWay}},
      {"Kestrune-unpack", "Kestrune-unpack", {}, Cws(large), {kHalfWay}},
  };
}

// What one uninterrupted run of the work gives a movie of that name.
struct Outcome {
  RunResult result;
  Bytes movie;
};

Outcome Uninterrupted(const Work& work, const Bytes& movie, const std::string& name) {
  TempFolder folder;
  WriteFile(folder / name, movie);
  RunOptions options;
  options.folder = folder.path();
  Outcome outcome;
  outcome.result = RunProgram(work.program, ArgsOf(work, name), options);
  outcome.movie = ReadFile(folder / name);
  EXPECT_EQ(outcome.result.exit_status, 0) << work.name << ": " << outcome.result.out;
  return outcome;
}

enum class Left { kOld, kNew, kNeither };

const char* Said(Left left) {
  return left == Left::kOld ? "old" : left == Left::kNew ? "new" : "neither old nor new";
}

Left LeftAs(const Bytes& movie, const Bytes& old_movie, const Bytes& new_movie) {
  return movie == old_movie ? Left::kOld : movie == new_movie ? Left::kNew : Left::kNeither;
}

// What one uninterrupted run of the work on a movie of that name gives, from the old movie and
// from the new one it makes.
struct OneRun {
  Outcome from_old;
  Outcome from_new;
};

OneRun OneRunOf(const Work& work, const std::string& name) {
  OneRun one_run;
  one_run.from_old = Uninterrupted(work, work.movie, name);
  one_run.from_new = Uninterrupted(work, one_run.from_old.movie, name);
  return one_run;
}

// What the next run does before its own work: nothing to say, the movie being the old one, or
// one whose new movie its mark or record had recorded, which it rolls back quietly; it puts back
// a movie left neither old nor so recorded, and says so; or it finds the rewrite committed and
// works on the new movie.
enum class Rerun { kFromOld, kPutBack, kFromNew };

// Runs the work uninterrupted on the name, after an interrupted run left the movie as it is now,
// and checks it against one uninterrupted run: its output, from the old movie or the new one,
// after the put-back line where it puts the old movie back, and its movie under each of the
// names.
void ExpectFinished(const Work& work, const std::string& name, const RunOptions& options,
                    const std::vector<std::string>& names, const std::string& what,
                    const OneRun& one_run, Rerun rerun) {
  const Outcome& from_old = one_run.from_old;
  const std::string folder = options.folder;
  const RunResult result = RunProgram(work.program, ArgsOf(work, name), options);
  const std::string expected = rerun == Rerun::kFromNew ? one_run.from_new.result.out
                               : rerun == Rerun::kFromOld
                                   ? from_old.result.out
                                   : PutBackLine(work.program, name) + from_old.result.out;
  EXPECT_EQ(result.out, expected) << what;
  EXPECT_EQ(result.exit_status, 0) << what;
  for (const std::string& each : names) {
    EXPECT_TRUE(ReadFile(folder + "/" + each) == from_old.movie) << what << ": " << each;
  }
}

// Killed at any point of the rewrite over itself, a hard-linked movie is whole again after the
// next run through either of its names, which says it put the old movie back exactly when it
// did: where the movie was left neither old nor a new movie its mark knows.
TEST(Journal, KilledAtAnyPointTheNextRunThroughEitherNameFinishes) {
  REQUIRE_STRACE();
  enum class On { kMovie, kJournal, kFolder };  // the file of the call the run is killed at
  struct Point {
    const char* name;
    Injection kill;  // empty call: the work's own writing_over
    On on;
    Left left;
    MarkKnows mark;
    std::uint32_t journal;  // kNoJournal, or the state its record says
    Rerun rerun;
  };
  constexpr std::uint32_t kNoJournal = ~0u;
  // Each SIGKILL ends the run as the call is entered. On the movie: fsync once it is marked,
  // fsetxattr once the new movie is over it. On the journal: pwrite64, first of any file, of the
  // old movie. On the folder: fsync once the journal is whole, unlinkat of the journal once the
  // movie is synced, and fsync once the journal is removed.
  const Point points[] = {
      {"once the movie is marked, before the journal is made",
       {"fsync", 1, "signal=SIGKILL"},
       On::kMovie,
       Left::kOld,
       MarkKnows::kId,
       kNoJournal,
       Rerun::kFromOld},
      {"as the old movie is copied into the journal",
       {"pwrite64", 1, "signal=SIGKILL"},
       On::kJournal,
       Left::kOld,
       MarkKnows::kId,
       0,
       Rerun::kFromOld},
      {"once the journal is whole, before the mark learns the old movie",
       {"fsync", 1, "signal=SIGKILL"},
       On::kFolder,
       Left::kOld,
       MarkKnows::kId,
       2,
       Rerun::kFromOld},
      {"as the new movie is written over the old one",
       {},
       On::kMovie,
       Left::kNeither,
       MarkKnows::kOldMovie,
       2,
       Rerun::kPutBack},
      {"once the new movie is whole, before the mark learns it",
       {"fsetxattr", 3, "signal=SIGKILL"},
       On::kMovie,
       Left::kNew,
       MarkKnows::kOldMovie,
       2,
       Rerun::kPutBack},
      {"after the movie's last sync, before the journal is removed",
       {"unlinkat", 1, "signal=SIGKILL"},
       On::kFolder,
       Left::kNew,
       MarkKnows::kNewMovie,
       2,
       Rerun::kFromOld},
      {"once the journal is removed, before the mark is",
       {"fsync", 2, "signal=SIGKILL"},
       On::kFolder,
       Left::kNew,
       MarkKnows::kNewMovie,
       kNoJournal,
       Rerun::kFromNew},
  };
  for (const Work& work : Works()) {
    const Bytes new_movie = Uninterrupted(work, work.movie, kMovie).movie;
    const OneRun one_run[] = {OneRunOf(work, kMovie), OneRunOf(work, kLink)};
    for (const Point& point : points) {
      for (const bool through_the_link : {false, true}) {
        const std::string rerun_name = through_the_link ? kLink : kMovie;
        const std::string what =
            std::string(work.name) + ", killed " + point.name + ", run again as " + rerun_name;
        TempFolder folder;
        TempFolder temp;
        const StateHome state;
        WriteFile(folder / kMovie, work.movie);
        ASSERT_EQ(link((folder / kMovie).c_str(), (folder / kLink).c_str()), 0);
        RunOptions options;
        options.folder = folder.path();
        options.environment = {"TMPDIR=" + temp.path(), state.Setting()};
        // The journal's name is drawn by the run: its calls are told by the log, which names
        // the file behind each descriptor.
        const std::string file = point.on == On::kMovie    ? folder / kMovie
                                 : point.on == On::kFolder ? folder.path()
                                                           : std::string();
        Strace strace{{point.kill}, file};
        if (point.kill.call.empty()) {
          strace.injections = work.writing_over;
        }
        StraceRun run(work.program, ArgsOf(work, kMovie), options, strace);
        EXPECT_EQ(run.Finish().signal, SIGKILL) << what;
        const std::string killed_at = run.FiredAt(strace.injections.front());
        const std::string on = point.on == On::kMovie    ? "/" + kMovie + ">"
                               : point.on == On::kFolder ? "<" + folder.path() + ">"
                                                         : ".journal>";
        EXPECT_NE(killed_at.find(on), std::string::npos) << what << ": killed at " << killed_at;
        const Left left = LeftAs(ReadFile(folder / kMovie), work.movie, new_movie);
        EXPECT_EQ(left, point.left) << what << ": left " << Said(left);
        const MarkKnows knows = MarkKnowsOf(folder / kMovie);
        EXPECT_EQ(knows, point.mark) << what << ": " << Said(knows);
        std::vector<std::string> names = {kLink, kMovie};
        if (point.journal != kNoJournal) {
          const std::string journal = JournalBeside(MarkOf(folder / kMovie));
          names.insert(names.begin(), journal);
          EXPECT_EQ(RecordState(folder / journal), point.journal) << what;
        }
        EXPECT_EQ(ListFolder(folder.path()), names) << what;

        ExpectFinished(work, rerun_name, options, {kMovie, kLink}, what, one_run[through_the_link],
                       point.rerun);
        EXPECT_EQ(ListFolder(folder.path()), (std::vector<std::string>{kLink, kMovie})) << what;
        EXPECT_FALSE(Marked(folder / kMovie)) << what;
        EXPECT_EQ(ListFolder(temp.path()), kNothing) << what;
        EXPECT_EQ(state.Left(), kNothing) << what;
      }
    }
  }
}

// A movie stamped ahead of the clock, as one copied from a machine whose clock runs fast, or
// changed within the last step of the clock: the run cannot tell a change by its time, and
// compares its content instead. The old movie that the run itself put back is no such change:
// the run goes on to its own work.
TEST(Journal, MovieStampedAheadOfTheClockIsPutBackAndFinished) {
  REQUIRE_STRACE();
  const std::vector<Work> works = Works();
  for (const Work& work : {works[0], works[2]}) {
    TempFolder folder;
    TempFolder temp;
    const StateHome state;
    WriteFile(folder / kMovie, work.movie);
    ASSERT_EQ(link((folder / kMovie).c_str(), (folder / kLink).c_str()), 0);
    RunOptions options;
    options.folder = folder.path();
    options.environment = {"TMPDIR=" + temp.path(), state.Setting()};
    StraceRun run(work.program, ArgsOf(work, kMovie), options,
                  Strace{work.writing_over, folder / kMovie});
    EXPECT_EQ(run.Finish().signal, SIGKILL) << work.name;
    const struct timespec an_hour_ahead[2] = {{0, UTIME_OMIT}, {time(nullptr) + 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (folder / kMovie).c_str(), an_hour_ahead, 0), 0);

    ExpectFinished(work, kMovie, options, {kMovie, kLink}, work.name, OneRunOf(work, kMovie),
                   Rerun::kPutBack);
    EXPECT_EQ(ListFolder(folder.path()), (std::vector<std::string>{kLink, kMovie})) << work.name;
    EXPECT_EQ(state.Left(), kNothing) << work.name;
  }
}

// abort() runs the handler of SIGABRT, which removes the new files a run made. Until the first
// byte goes over the movie, the journal is one of them: it goes, the movie is as it was, and a
// mark left on it knows no journal. From then on the signal waits until the rewrite is over,
// the journal and the mark removed. Either way the next run has nothing to put back.
TEST(Journal, AbortRemovesTheJournalOrWaitsForTheRewrite) {
  REQUIRE_STRACE();
  enum class On { kMovie, kAny, kFolder };
  struct Case {
    const char* name;
    std::size_t work;  // of Works()
    Injection abort;
    On on;
    Left left;
  };
  // pwrite64: the first of any file is of the old movie into the journal, the first on the
  // movie the new movie over it. fsync on the folder: once the journal is whole.
  const Injection copying{"pwrite64", 1, "signal=SIGABRT"};
  const Injection whole{"fsync", 1, "signal=SIGABRT"};
  const Injection over{"pwrite64", 1, "signal=SIGABRT"};
  const Case cases[] = {
      {"Kestrune, as the old movie is copied into the journal", 0, copying, On::kAny, Left::kOld},
      {"Kestrune, once the journal is whole", 0, whole, On::kFolder, Left::kOld},
      {"Kestrune, as the movie is written over", 0, over, On::kMovie, Left::kNew},
      {"Kestrune-pack, as the old movie is copied into the journal", 2, copying, On::kAny,
       Left::kOld},
      {"Kestrune-pack, once the journal is whole", 2, whole, On::kFolder, Left::kOld},
      {"Kestrune-pack, as the movie is written over", 2, over, On::kMovie, Left::kNew},
  };
  const std::vector<Work> works = Works();
  for (const Case& c : cases) {
    const Work& work = works[c.work];
    TempFolder folder;
    TempFolder temp;
    const StateHome state;
    WriteFile(folder / kMovie, work.movie);
    ASSERT_EQ(link((folder / kMovie).c_str(), (folder / kLink).c_str()), 0);
    RunOptions options;
    options.folder = folder.path();
    options.environment = {"TMPDIR=" + temp.path(), state.Setting()};
    const std::string file = c.on == On::kMovie    ? folder / kMovie
                             : c.on == On::kFolder ? folder.path()
                                                   : std::string();
    StraceRun run(work.program, ArgsOf(work, kMovie), options, Strace{{c.abort}, file});
    EXPECT_EQ(run.Finish().signal, SIGABRT) << c.name;
    if (c.on == On::kAny) {
      EXPECT_NE(run.FiredAt(c.abort).find(".journal>"), std::string::npos) << c.name;
    }
    const OneRun one_run = OneRunOf(work, kLink);
    EXPECT_EQ(LeftAs(ReadFile(folder / kMovie), work.movie, one_run.from_old.movie), c.left)
        << c.name;
    EXPECT_EQ(ListFolder(folder.path()), (std::vector<std::string>{kLink, kMovie})) << c.name;
    const MarkKnows knows = MarkKnowsOf(folder / kMovie);
    if (c.left == Left::kOld) {
      EXPECT_TRUE(knows == MarkKnows::kNothing || knows == MarkKnows::kId)
          << c.name << ": " << Said(knows);
    } else {
      EXPECT_EQ(knows, MarkKnows::kNothing) << c.name << ": " << Said(knows);
    }

    ExpectFinished(work, kLink, options, {kMovie, kLink}, c.name, one_run,
                   c.left == Left::kOld ? Rerun::kFromOld : Rerun::kFromNew);
    EXPECT_EQ(ListFolder(folder.path()), (std::vector<std::string>{kLink, kMovie})) << c.name;
    EXPECT_FALSE(Marked(folder / kMovie)) << c.name;
    EXPECT_EQ(ListFolder(temp.path()), kNothing) << c.name;
    EXPECT_EQ(state.Left(), kNothing) << c.name;
  }
}

// The journal is found by its names alone, with no listing of a folder: in a folder the runner
// may write and search but not list, and in the state folder where the movie's folder takes no
// new file.
TEST(Journal, FoundWhereNoFolderIsListed) {
  REQUIRE_STRACE();
  REQUIRE_UNPRIVILEGED_RUNNER();
  struct Case {
    const char* name;
    mode_t folder_mode;
    bool hard_linked;
    bool in_the_state_folder;
  };
  const Case cases[] = {
      {"a hard-linked movie in a folder that cannot be listed", 0333, true, false},
      {"a movie in a folder that takes no new file", 0555, false, true},
  };
  const std::vector<Work> works = Works();
  for (const Case& c : cases) {
    for (const Work& work : {works[0], works[2]}) {
      const std::string what = std::string(work.name) + ", " + c.name;
      TempFolder folder;
      TempFolder temp;
      const StateHome state(Runner());
      GiveToTheRunner(temp.path());
      WriteFile(folder / kMovie, work.movie);
      GiveToTheRunner(folder / kMovie);
      std::vector<std::string> names = {kMovie};
      if (c.hard_linked) {
        ASSERT_EQ(link((folder / kMovie).c_str(), (folder / kLink).c_str()), 0);
        names = {kLink, kMovie};
      }
      GiveToTheRunner(folder.path());
      ASSERT_EQ(chmod(folder.path().c_str(), c.folder_mode), 0);
      RunOptions options;
      options.folder = folder.path();
      options.user = Runner();
      options.environment = {"TMPDIR=" + temp.path(), state.Setting()};
      StraceRun run(work.program, ArgsOf(work, kMovie), options,
                    Strace{work.writing_over, folder / kMovie});
      EXPECT_EQ(run.Finish().signal, SIGKILL) << what;
      const JournalMarkSeen mark = MarkOf(folder / kMovie);
      const std::string journal = c.in_the_state_folder
                                      ? state.Journals() + "/" + JournalInStateFolder(mark)
                                      : folder / JournalBeside(mark);
      EXPECT_TRUE(OldMovieIn(journal, work.movie.size()) == work.movie) << what << ": " << journal;

      ExpectFinished(work, kMovie, options, names, what, OneRunOf(work, kMovie), Rerun::kPutBack);
      EXPECT_EQ(ListFolder(folder.path()), names) << what;
      EXPECT_EQ(ListFolder(temp.path()), kNothing) << what;
      EXPECT_EQ(state.Left(), kNothing) << what;
      ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    }
  }
}

// A state folder that a restart empties cannot keep the old content of a movie that the restart
// keeps: the run refuses before it touches the movie.
// An overlay whose upper layer is in a tmpfs, as a live system's or a container's folders are:
// mounted at a folder of its own, for as long as it lives.
class OverlayOnTmpfs {
 public:
  explicit OverlayOnTmpfs(const std::string& tmpfs) {
    const std::string upper = tmpfs + "/upper";
    const std::string work = tmpfs + "/work";
    if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0) {
      skip_reason_ = "cannot make the overlay's layers";
      return;
    }
    const std::string options =
        "lowerdir=" + lower_.path() + ",upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", merged_.path().c_str(), "overlay", 0, options.c_str()) != 0) {
      skip_reason_ = "this machine cannot mount overlayfs";
      return;
    }
    mounted_ = true;
  }
  ~OverlayOnTmpfs() {
    if (mounted_) {
      umount2(merged_.path().c_str(), MNT_DETACH);
    }
  }
  OverlayOnTmpfs(const OverlayOnTmpfs&) = delete;
  OverlayOnTmpfs& operator=(const OverlayOnTmpfs&) = delete;
  const std::string& skip_reason() const { return skip_reason_; }
  const std::string& path() const { return merged_.path(); }

 private:
  TempFolder lower_;
  TempFolder merged_;
  std::string skip_reason_;
  bool mounted_ = false;
};

// A state folder that a restart empties (on a tmpfs, or on an overlay whose upper layer is one)
// cannot keep the old content of a movie that the restart keeps: the run refuses before it
// touches the movie.
TEST(Journal, StateFolderOnTmpfsIsRefusedForAMovieOnDisk) {
  SKIP_ON_WINDOWS("tmpfs, overlayfs and ext4");
  REQUIRE_UNPRIVILEGED_RUNNER();
  const ScratchDisk disk;
  if (!disk.mounted()) {
    GTEST_SKIP() << disk.skip_reason();
  }
  const TmpfsDisk tmpfs;
  if (!tmpfs.skip_reason().empty()) {
    GTEST_SKIP() << tmpfs.skip_reason();
  }
  const OverlayOnTmpfs overlay(tmpfs.path());
  if (!overlay.skip_reason().empty()) {
    GTEST_SKIP() << overlay.skip_reason();
  }
  const std::string refused =
      ": Couldn't write \"m.swf\": neither its folder nor the state folder can keep its old "
      "content while it is rewritten.\n";
  const std::vector<Work> works = Works();
  for (const std::string& state : {tmpfs.path(), overlay.path()}) {
    GiveToTheRunner(state);
    ASSERT_EQ(chmod(state.c_str(), 0700), 0);
    for (const Work& work : {works[0], works[2]}) {
      const std::string what = std::string(work.name) + ", state folder in " + state;
      WriteFile(disk / kMovie, work.movie);
      GiveToTheRunner(disk / kMovie);
      GiveToTheRunner(disk.path());
      ASSERT_EQ(chmod(disk.path().c_str(), 0555), 0);
      RunOptions options;
      options.folder = disk.path();
      options.user = Runner();
      options.environment = {"XDG_STATE_HOME=" + state};
      const RunResult result = RunProgram(work.program, ArgsOf(work, kMovie), options);
      const std::string generated =
          work.program == "Kestrune" ? GeneratedLine(kShorter.fields) : std::string();
      EXPECT_EQ(result.out, generated + work.program + refused) << what;
      EXPECT_EQ(result.exit_status, 1) << what;
      EXPECT_TRUE(ReadFile(disk / kMovie) == work.movie) << what;
      EXPECT_FALSE(Marked(disk / kMovie)) << what;
      EXPECT_EQ(ListFolder(disk.path()), std::vector<std::string>{kMovie}) << what;
      EXPECT_EQ(ListFolder(state + "/kestrune"), kNothing) << what;
      ASSERT_EQ(chmod(disk.path().c_str(), 0755), 0);
    }
  }
}

struct stat StatOf(const std::string& path) {
  struct stat status {};
  lstat(path.c_str(), &status);
  return status;
}

// In a sticky folder that every user may write, another user has put an entry of their own at
// the name of the movie's journal. Each run leaves it exactly as it was, never calls it anything,
// and does its work: replacing the runner's own movie, or, for a movie it may write but not
// replace, rewriting it over itself through a journal in its state folder.
TEST(Journal, EntryAnotherUserPutAtTheJournalsNameIsLeftAlone) {
  SKIP_ON_WINDOWS("POSIX owners, sticky folders and FIFOs");
  if (!IsRoot() || !CommandExists("setpriv")) {
    GTEST_SKIP() << "files of other users, and runs as them, need root and setpriv";
  }
  constexpr uid_t kOtherUser = 5000;
  struct Case {
    const char* name;
    const char* made_by_them;  // in the folder, as the other user
    bool movie_of_root;        // the runner may write it, but not replace it
  };
  const Case cases[] = {
      {"a regular file beside the runner's movie", "printf theirs >m.swf.kestrune-journal", false},
      {"a FIFO beside the runner's movie", "mkfifo m.swf.kestrune-journal", false},
      {"a regular file beside a movie the runner cannot replace",
       "printf theirs >m.swf.kestrune-journal", true},
      {"a FIFO beside a movie the runner cannot replace", "mkfifo m.swf.kestrune-journal", true},
  };
  const std::vector<Work> works = Works();
  const std::string theirs = kMovie + ".kestrune-journal";
  for (const Case& c : cases) {
    for (const Work& work : {works[0], works[2]}) {
      const std::string what = std::string(work.name) + ", " + c.name;
      TempFolder folder;
      const StateHome state(kNobody);
      ASSERT_EQ(chmod(folder.path().c_str(), 01777), 0);
      WriteFile(folder / kMovie, work.movie);
      ASSERT_EQ(chmod((folder / kMovie).c_str(), 0666), 0);
      if (!c.movie_of_root) {
        ASSERT_EQ(chown((folder / kMovie).c_str(), kNobody, kNobody), 0);
      }
      RunOptions as_them;
      as_them.folder = folder.path();
      as_them.user = kOtherUser;
      ASSERT_EQ(RunCommand({"sh", "-c", c.made_by_them}, as_them).exit_status, 0) << what;
      const struct stat before = StatOf(folder / theirs);
      const Outcome one_run = Uninterrupted(work, work.movie, kMovie);

      RunOptions options;
      options.folder = folder.path();
      options.user = kNobody;
      options.environment = {state.Setting()};
      const RunResult result = RunProgram(work.program, ArgsOf(work, kMovie), options);
      EXPECT_EQ(result.out, one_run.result.out) << what;
      EXPECT_EQ(result.out.find("copy"), std::string::npos) << what;
      EXPECT_EQ(result.exit_status, 0) << what;
      EXPECT_TRUE(ReadFile(folder / kMovie) == one_run.movie) << what;
      const struct stat after = StatOf(folder / theirs);
      EXPECT_EQ(after.st_ino, before.st_ino) << what;
      EXPECT_EQ(after.st_mode, before.st_mode) << what;
      EXPECT_EQ(after.st_uid, kOtherUser) << what;
      EXPECT_EQ(after.st_size, before.st_size) << what;
      EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << what;
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << what;
      EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec) << what;
      EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << what;
      if (S_ISREG(after.st_mode)) {
        EXPECT_EQ(ReadFile(folder / theirs), (Bytes{'t', 'h', 'e', 'i', 'r', 's'})) << what;
      }
      EXPECT_EQ(ListFolder(folder.path()), (std::vector<std::string>{kMovie, theirs})) << what;
      EXPECT_EQ(state.Left(), kNothing) << what;
    }
  }
}

// Two movies whose names agree in their first 240 bytes, too long for the journal's suffix:
// each journal is named by its own movie, so an interrupted run on one blocks and touches
// nothing of the other, and each next run puts back its own movie.
TEST(Journal, MoviesWithLongNamesAlikeKeepJournalsApart) {
  REQUIRE_STRACE();
  REQUIRE_UNPRIVILEGED_RUNNER();
  struct Case {
    const char* name;
    bool hard_linked;  // in a folder that takes new files; else one that takes none
  };
  const std::string alike(240, 'n');
  const std::string first = alike + std::string(10, 'a') + ".swf";
  const std::string second = alike + std::string(10, 'b') + ".swf";
  const std::vector<Work> works = Works();
  const Work& work = works[0];
  for (const Case& c :
       {Case{"hard-linked, the journals beside them", true},
        Case{"in a folder that takes no new file, the journals in the state folder", false}}) {
    TempFolder folder;
    TempFolder temp;
    const StateHome state(Runner());
    GiveToTheRunner(temp.path());
    // The names of each movie: its long name, and where it is hard-linked a short one.
    const auto names_of = [&](const std::string& name) {
      return c.hard_linked ? std::vector<std::string>{name, name.substr(240, 1) + ".swf"}
                           : std::vector<std::string>{name};
    };
    for (const std::string& name : {first, second}) {
      WriteFile(folder / name, work.movie);
      GiveToTheRunner(folder / name);
      if (c.hard_linked) {
        ASSERT_EQ(link((folder / name).c_str(), (folder / names_of(name)[1]).c_str()), 0);
      }
    }
    const std::vector<std::string> names = ListFolder(folder.path());
    GiveToTheRunner(folder.path());
    ASSERT_EQ(chmod(folder.path().c_str(), c.hard_linked ? 0755 : 0555), 0);
    RunOptions options;
    options.folder = folder.path();
    options.user = Runner();
    options.environment = {"TMPDIR=" + temp.path(), state.Setting()};
    // Each journal by the transaction's ID that its movie's mark carries.
    const auto journal_of = [&](const std::string& name) {
      const JournalMarkSeen mark = MarkOf(folder / name);
      return c.hard_linked ? folder / JournalBeside(mark)
                           : state.Journals() + "/" + JournalInStateFolder(mark);
    };

    // Each run is killed once the new movie is written over its movie; the second is not
    // held up by the journal the first left, nor does it touch it.
    Bytes first_left;
    Bytes first_journal;
    for (const std::string& name : {first, second}) {
      StraceRun run(work.program, ArgsOf(work, name), options,
                    Strace{work.writing_over, folder / name});
      EXPECT_EQ(run.Finish().signal, SIGKILL) << c.name << ": " << name.substr(240);
      EXPECT_TRUE(OldMovieIn(journal_of(name), work.movie.size()) == work.movie)
          << c.name << ": " << name.substr(240);
      if (name == first) {
        first_left = ReadFile(folder / first);
        first_journal = ReadFile(journal_of(first));
      }
    }
    EXPECT_TRUE(ReadFile(folder / first) == first_left) << c.name;
    EXPECT_TRUE(ReadFile(journal_of(first)) == first_journal) << c.name;

    const Bytes second_left = ReadFile(folder / second);
    ExpectFinished(work, first, options, names_of(first), c.name, OneRunOf(work, first),
                   Rerun::kPutBack);
    EXPECT_TRUE(ReadFile(folder / second) == second_left) << c.name;
    ExpectFinished(work, second, options, names_of(second), c.name, OneRunOf(work, second),
                   Rerun::kPutBack);
    EXPECT_EQ(ListFolder(folder.path()), names) << c.name;
    EXPECT_EQ(ListFolder(temp.path()), kNothing) << c.name;
    EXPECT_EQ(state.Left(), kNothing) << c.name;
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
  }
}

}  // namespace
