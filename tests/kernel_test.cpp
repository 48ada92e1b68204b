// What only the real kernel shows: closed standard descriptors, every signal that ends a run,
// a journal whole before the movie is touched, named where it must be kept and found once its
// disk comes back on another device, the checked exchange, what describes a file on ext4, btrfs and
// xfs, a lock held by another program, deep folders, overlayfs, and the room that unpacking sets
// aside.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codec_helpers.h"
#include "movies.h"
#include "run_tool.h"
#include "strace_run.h"

namespace {

// The change that makes the header one byte longer: the movie is replaced by a new file, or
// rewritten over itself where it is hard-linked.
const Change& kResize = kLonger;

const std::string kMovie = "m.swf";

// The names in folder besides the given ones.
std::vector<std::string> Others(const std::string& folder,
                                const std::vector<std::string>& expected) {
  std::vector<std::string> others;
  for (const std::string& name : ListFolder(folder)) {
    bool known = false;
    for (const std::string& keep : expected) {
      known = known || name == keep;
    }
    if (!known) {
      others.push_back(name);
    }
  }
  return others;
}

// A movie whose FileLength is its size, as the companion programs require.
Bytes MovieOfSize(std::size_t size) {
  Bytes movie = MakeMovie(kHead550x400, size);
  for (int i = 0; i < 4; ++i) {
    movie[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  }
  return movie;
}

// The movie as a CWS movie: its body deflated, the FileLength given.
Bytes Cws(const Bytes& movie, std::uint32_t file_length) {
  Bytes cws = {'C', 'W', 'S', movie[3]};
  for (int i = 0; i < 4; ++i) {
    cws.push_back(static_cast<std::uint8_t>(file_length >> (8 * i)));
  }
  return Joined(cws, Deflated(Bytes(movie.begin() + 8, movie.end())));
}

// A run in folder, with $TMPDIR and the state folder of the test's own, so that the test sees
// whatever the run leaves in them.
RunOptions In(const std::string& folder, const TempFolder& temp, const StateHome& state) {
  RunOptions options;
  options.folder = folder;
  options.environment = {"TMPDIR=" + temp.path(), state.Setting()};
  return options;
}

const std::vector<std::string> kNothing;

// What a run that finds an interrupted run of its own movie says before its own work.
std::string PutBackLine(const std::string& program, const std::string& name) {
  return program + ": An interrupted run had left \"" + name +
         "\" half rewritten; its old content is back.\n";
}

// The 4-byte state of a journal's record: 2 once the journal is whole; 0 where there is no
// record yet.
std::uint32_t JournalState(const std::string& path) {
  const Bytes journal = ReadFile(path);
  std::uint32_t state = 0;
  for (int i = 0; i < 4 && journal.size() >= 16; ++i) {
    state |= static_cast<std::uint32_t>(journal[12 + i]) << (8 * i);
  }
  return state;
}

// The old movie as the journal keeps it, from its first block on.
Bytes OldMovieIn(const std::string& journal, std::size_t old_size) {
  const Bytes bytes = ReadFile(journal);
  constexpr std::size_t kOldMovieAt = 4096;
  return bytes.size() < kOldMovieAt + old_size
             ? Bytes()
             : Bytes(bytes.begin() + kOldMovieAt, bytes.begin() + kOldMovieAt + old_size);
}

// The tool's command line behind a shell script that starts it with exec "$0" "$@".
std::vector<std::string> ThroughShell(const std::string& script, const std::string& program,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> command = {"sh", "-c", script, ProgramPath(program)};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

mode_t ModeOf(const std::string& path) {
  struct stat status {};
  stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

std::string Capability(const std::string& path) {
  char value[256];
  const ssize_t got = getxattr(path.c_str(), "security.capability", value, sizeof value);
  return got < 0 ? std::string() : std::string(value, static_cast<std::size_t>(got));
}

unsigned FileFlags(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  if (fd >= 0) {
    ioctl(fd, FS_IOC_GETFLAGS, &flags);
    close(fd);
  }
  return static_cast<unsigned>(flags);
}

bool AddFileFlags(const std::string& path, unsigned added) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  int flags = 0;
  bool set = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags |= static_cast<int>(added);
  set = set && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return set;
}

// The project ID of a file, as xfs keeps it; -1 where it cannot be read.
long long ProjectId(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  fsxattr attributes{};
  const bool got = fd >= 0 && ioctl(fd, FS_IOC_FSGETXATTR, &attributes) == 0;
  if (fd >= 0) {
    close(fd);
  }
  return got ? attributes.fsx_projid : -1;
}

bool SetProjectId(const std::string& path, unsigned id) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  fsxattr attributes{};
  bool set = ioctl(fd, FS_IOC_FSGETXATTR, &attributes) == 0;
  attributes.fsx_projid = id;
  set = set && ioctl(fd, FS_IOC_FSSETXATTR, &attributes) == 0;
  close(fd);
  return set;
}

// A tool that a test needs: CI installs it, so only elsewhere does its absence skip the test.
#define REQUIRE_COMMAND(name, package)                                    \
  do {                                                                    \
    if (!CommandExists(name)) {                                           \
      if (InCi()) {                                                       \
        FAIL() << name << " (" << package << ") must be installed in CI"; \
      }                                                                   \
      GTEST_SKIP() << name << " (" << package << ") is not installed";    \
    }                                                                     \
  } while (false)

TEST(KernelTest, ClosedStandardDescriptorsNeverLeadIntoTheMovie) {
  SKIP_ON_WINDOWS("the descriptors closed are POSIX ones");
  const Bytes movie = MovieOfSize(4096);
  const Bytes cws = Cws(movie, static_cast<std::uint32_t>(movie.size()));
  struct Case {
    const char* name;
    std::string program;
    const char* closing;  // what the shell closes before it starts the program
    const Bytes& before;
    std::vector<std::string> args;
    bool written;  // the movie holds the change, and the run says so
    int status;    // -1: not the point here
  };
  const Case cases[] = {
      // The message to a closed output fails, and so does the run: the movie stays as it was.
      {"standard output closed", "Kestrune", ">&-", movie, {"800:600:31", kMovie}, false, 1},
      {"standard output closed, pack", "Kestrune-pack", ">&-", cws, {kMovie}, false, -1},
      {"standard input closed", "Kestrune", "<&-", movie, {kResize.argument, kMovie}, true, 0},
      {"standard error closed", "Kestrune", "2>&-", movie, {kResize.argument, kMovie}, true, 0},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    WriteFile(folder / kMovie, c.before);
    RunOptions options;
    options.folder = folder.path();
    const RunResult result = RunCommand(
        ThroughShell(std::string("exec \"$0\" \"$@\" ") + c.closing, c.program, c.args), options);
    if (c.status >= 0) {
      EXPECT_EQ(result.exit_status, c.status) << c.name;
    }
    if (c.written) {
      EXPECT_EQ(result.out, GeneratedLine(kResize.fields) + kDone) << c.name;
      EXPECT_EQ(ReadFile(folder / kMovie), WithFrameFields(c.before, kResize.fields)) << c.name;
    } else {
      EXPECT_EQ(result.out, "") << c.name;
      EXPECT_EQ(ReadFile(folder / kMovie), c.before) << c.name;
    }
    EXPECT_EQ(ListFolder(folder.path()), std::vector<std::string>{kMovie}) << c.name;
  }
}

// strace names the real-time signals after the kernel's first one, signal 32, as SIGRT_0; the C
// library keeps the first few for itself, so its SIGRTMIN is a later one.
std::string StraceName(int signal_number) {
  constexpr int kKernelFirstRealtime = 32;
  return "SIGRT_" + std::to_string(signal_number - kKernelFirstRealtime);
}

TEST(KernelTest, EveryEndingSignalWaitsForTheRewriteOverItselfAndTheNextRunCleansUp) {
  REQUIRE_STRACE();
  struct Case {
    std::string name;  // as strace names it
    int number;
  };
  const Case cases[] = {
      {"SIGXCPU", SIGXCPU},
      {"SIGPWR", SIGPWR},
      {"SIGVTALRM", SIGVTALRM},
      {"SIGPROF", SIGPROF},
      {"SIGSTKFLT", SIGSTKFLT},
      {StraceName(SIGRTMIN), SIGRTMIN},
      {StraceName(SIGRTMAX), SIGRTMAX},
      {"SIGTERM", SIGTERM},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    TempFolder temp;
    const StateHome state;
    const Bytes movie = MakeMovie(kHead550x400, 64 * 1024);
    const Bytes new_movie = WithFrameFields(movie, kResize.fields);
    WriteFile(folder / kMovie, movie);
    ASSERT_EQ(link((folder / kMovie).c_str(), (folder / "l.swf").c_str()), 0);
    // Of the calls on the movie, the first pwrite64 writes the first bytes of the new movie
    // over it: the signal comes as it begins.
    StraceRun run({kResize.argument, kMovie}, In(folder.path(), temp, state),
                  Strace{{Injection{"pwrite64", 1, "signal=" + c.name}}, folder / kMovie});
    const RunResult result = run.Finish();
    EXPECT_EQ(result.signal, c.number) << c.name << ": " << result.out;
    // The signal waited until the rewrite was committed, its journal and mark removed.
    EXPECT_EQ(ReadFile(folder / kMovie), new_movie) << c.name;
    EXPECT_EQ(ReadFile(folder / "l.swf"), new_movie) << c.name;
    EXPECT_EQ(Others(folder.path(), {kMovie, "l.swf"}), kNothing) << c.name;
    EXPECT_FALSE(MarkOf(folder / kMovie).present) << c.name;
    EXPECT_EQ(ListFolder(temp.path()), kNothing) << c.name;
    // The next run has nothing to clean up and does its work.
    const RunResult next = RunTool({kResize.argument, kMovie}, In(folder.path(), temp, state));
    EXPECT_EQ(next.out, GeneratedLine(kResize.fields) + kDone) << c.name;
    EXPECT_EQ(ReadFile(folder / "l.swf"), new_movie) << c.name;
    EXPECT_EQ(Others(folder.path(), {kMovie, "l.swf"}), kNothing) << c.name;
    EXPECT_EQ(ListFolder(temp.path()), kNothing) << c.name;
    EXPECT_EQ(state.Left(), kNothing) << c.name;
  }
}

// The journal gets its record, which says it is whole, only once the old movie in it is synced,
// and the movie is not touched before, nor does its mark know the journal: a run killed while
// the journal is written leaves the movie as it was, and the next run removes the journal, or
// rolls back the whole one as a no-op, and does its work.
TEST(KernelTest, JournalIsWholeBeforeTheMovieIsTouched) {
  REQUIRE_STRACE();
  struct Case {
    const char* name;
    bool tmpfs;  // else an ext4 image
    Injection kill;
    bool on_the_folder;   // the kill's calls counted on the movie's folder; else on any file
    std::uint32_t state;  // what the journal's record says then
  };
  // A SIGKILL that strace injects ends the run as the call is entered. pwrite64, first of any
  // file: the old movie into the journal, then its record. fsync on the folder: once the journal
  // is whole, just before the mark learns it.
  const Injection copying{"pwrite64", 1, "signal=SIGKILL"};
  const Injection before_the_record{"pwrite64", 2, "signal=SIGKILL"};
  const Injection before_the_mark{"fsync", 1, "signal=SIGKILL"};
  const Case cases[] = {
      {"ext4, killed as the old movie is copied into it", false, copying, false, 0},
      {"ext4, killed once the old movie is in it, before its record", false, before_the_record,
       false, 0},
      {"ext4, killed once it is whole, before the mark learns it", false, before_the_mark, true, 2},
      {"tmpfs, killed as the old movie is copied into it", true, copying, false, 0},
      {"tmpfs, killed once it is whole, before the mark learns it", true, before_the_mark, true, 2},
  };
  for (const Case& c : cases) {
    std::unique_ptr<ScratchDisk> ext4;
    std::unique_ptr<TmpfsDisk> tmpfs;
    std::string folder;
    if (c.tmpfs) {
      tmpfs = std::make_unique<TmpfsDisk>();
      if (!tmpfs->skip_reason().empty()) {
        GTEST_SKIP() << tmpfs->skip_reason();
      }
      folder = tmpfs->path();
    } else {
      ext4 = std::make_unique<ScratchDisk>();
      if (!ext4->mounted()) {
        GTEST_SKIP() << ext4->skip_reason();
      }
      folder = ext4->path();
    }
    TempFolder temp;
    const StateHome state;
    const std::string path = folder + "/" + kMovie;
    const Bytes movie = MakeMovie(kHead550x400, 64 * 1024);
    WriteFile(path, movie);
    ASSERT_EQ(link(path.c_str(), (folder + "/l.swf").c_str()), 0);
    StraceRun run({kResize.argument, kMovie}, In(folder, temp, state),
                  Strace{{c.kill}, c.on_the_folder ? folder : std::string()});
    const RunResult result = run.Finish();
    EXPECT_EQ(result.signal, SIGKILL) << c.name;
    EXPECT_NE(run.FiredAt(c.kill).find(c.on_the_folder ? "<" + folder + ">" : ".journal>"),
              std::string::npos)
        << c.name << ": killed at " << run.FiredAt(c.kill);
    EXPECT_EQ(ReadFile(path), movie) << c.name;
    const std::vector<std::string> journals = JournalsBeside(folder);
    ASSERT_EQ(Others(folder, {kMovie, "l.swf"}), journals) << c.name;
    ASSERT_EQ(journals.size(), 1u) << c.name;
    // The mark that names the journal, written before it, knows no old movie yet.
    const JournalMarkSeen mark = MarkOf(path);
    EXPECT_EQ(journals[0], JournalBeside(mark)) << c.name;
    EXPECT_EQ(mark.old_length, 0u) << c.name;
    EXPECT_EQ(JournalState(folder + "/" + journals[0]), c.state) << c.name;
    EXPECT_EQ(ListFolder(temp.path()), kNothing) << c.name;
    EXPECT_EQ(state.Left(), kNothing) << c.name;

    const RunResult next = RunTool({kResize.argument, "l.swf"}, In(folder, temp, state));
    EXPECT_EQ(next.out, GeneratedLine(kResize.fields) + kDone) << c.name;
    EXPECT_EQ(next.exit_status, 0) << c.name;
    EXPECT_EQ(ReadFile(path), WithFrameFields(movie, kResize.fields)) << c.name;
    EXPECT_EQ(Others(folder, {kMovie, "l.swf"}), kNothing) << c.name;
    EXPECT_FALSE(MarkOf(path).present) << c.name;
    EXPECT_EQ(ListFolder(temp.path()), kNothing) << c.name;
    EXPECT_EQ(state.Left(), kNothing) << c.name;
  }
}

// A disk that comes back on another loop device gives its files another st_dev: the next run
// finds the journal of a movie killed as it was written over by the transaction's ID that the
// movie's mark carries, not by the device, and puts the old movie back.
TEST(KernelTest, JournalIsFoundOnceTheDiskComesBackOnAnotherDevice) {
  REQUIRE_STRACE();
  REQUIRE_COMMAND("losetup", "util-linux");
  ScratchDisk disk;
  if (!disk.mounted()) {
    GTEST_SKIP() << disk.skip_reason();
  }
  TempFolder temp;
  const StateHome state;
  const Bytes movie = MakeMovie(kHead550x400, 64 * 1024);
  WriteFile(disk / kMovie, movie);
  ASSERT_EQ(link((disk / kMovie).c_str(), (disk / "l.swf").c_str()), 0);
  // Killed as the run enters its second write on the movie: only the new header is over it.
  StraceRun run({kResize.argument, kMovie}, In(disk.path(), temp, state),
                Strace{{Injection{"pwrite64", 2, "signal=SIGKILL"}}, disk / kMovie});
  EXPECT_EQ(run.Finish().signal, SIGKILL);
  const Bytes half = ReadFile(disk / kMovie);
  EXPECT_TRUE(half != movie && half != WithFrameFields(movie, kResize.fields));
  struct stat before {};
  ASSERT_EQ(stat((disk / kMovie).c_str(), &before), 0);

  ASSERT_TRUE(disk.MountAgainFromAnotherLoopDevice()) << disk.skip_reason();
  struct stat after {};
  ASSERT_EQ(stat((disk / kMovie).c_str(), &after), 0);
  EXPECT_NE(after.st_dev, before.st_dev);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadFile(disk / kMovie), half);
  EXPECT_EQ(Others(disk.path(), {kMovie, "l.swf"}),
            std::vector<std::string>{JournalBeside(MarkOf(disk / kMovie))});

  const RunResult next = RunTool({kResize.argument, kMovie}, In(disk.path(), temp, state));
  EXPECT_EQ(next.out, PutBackLine("Kestrune", kMovie) + GeneratedLine(kResize.fields) + kDone);
  EXPECT_EQ(next.exit_status, 0);
  EXPECT_EQ(ReadFile(disk / "l.swf"), WithFrameFields(movie, kResize.fields));
  EXPECT_EQ(Others(disk.path(), {kMovie, "l.swf"}), kNothing);
  EXPECT_FALSE(MarkOf(disk / kMovie).present);
  EXPECT_EQ(ListFolder(temp.path()), kNothing);
  EXPECT_EQ(state.Left(), kNothing);
}

TEST(KernelTest, ChangeDuringTheLastSyncIsFoundAndKept) {
  REQUIRE_STRACE();
  struct Case {
    const char* name;
    bool hard_linked;  // rewritten over itself; else replaced by a new file
  };
  for (const Case& c : {Case{"replaced", false}, Case{"rewritten over itself", true}}) {
    TempFolder folder;
    TempFolder temp;
    const StateHome state;
    const Bytes movie = MakeMovie(kHead550x400, 64 * 1024);
    WriteFile(folder / kMovie, movie);
    std::vector<std::string> names = {kMovie};
    if (c.hard_linked) {
      ASSERT_EQ(link((folder / kMovie).c_str(), (folder / "l.swf").c_str()), 0);
      names.push_back("l.swf");
    }
    // The last sync: of the new file, which has no name yet; or of the movie itself once the new
    // movie is written over it (the first sync on its name makes its mark durable).
    Strace strace{{Injection{"fsync", c.hard_linked ? 2 : 1, kHold}},
                  c.hard_linked ? folder / kMovie : ""};
    StraceRun run({kResize.argument, kMovie}, In(folder.path(), temp, state), strace);
    ASSERT_TRUE(run.WaitForHold()) << c.name << "\n" << run.Log();
    std::string held;
    for (const std::string& line : run.LogLines()) {
      held = line.find("fsync(") != std::string::npos ? line : held;
    }
    EXPECT_NE(held.find(c.hard_linked ? "/" + kMovie + ">" : "(deleted)"), std::string::npos)
        << c.name << ": held at " << held;
    const Bytes theirs = {'t', 'h', 'e', 'i', 'r', 's'};
    const int fd = open((folder / kMovie).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, theirs.data(), theirs.size()), static_cast<ssize_t>(theirs.size()));
    close(fd);
    const Bytes theirs_too = ReadFile(folder / kMovie);
    const RunResult result = run.Finish();
    // The other program's bytes are where it wrote them.
    EXPECT_EQ(ReadFile(folder / kMovie), theirs_too) << c.name;
    EXPECT_EQ(ListFolder(temp.path()), kNothing) << c.name;
    EXPECT_EQ(state.Left(), kNothing) << c.name;
    const std::string failed = GeneratedLine(kResize.fields) + "Kestrune: Couldn't read \"m.swf\".";
    if (!c.hard_linked) {
      EXPECT_EQ(result.out, failed + "\n") << c.name;
      EXPECT_EQ(result.exit_status, 1) << c.name;
      EXPECT_EQ(ListFolder(folder.path()), names) << c.name;
      continue;
    }
    // Over itself, the movie is no longer as it was: the journal, which keeps the old movie,
    // stays and is named.
    const std::string journal = JournalBeside(MarkOf(folder / kMovie));
    EXPECT_EQ(Others(folder.path(), names), std::vector<std::string>{journal}) << c.name;
    EXPECT_EQ(result.out, failed + " Its old content is kept in \"" + journal + "\".\n") << c.name;
    EXPECT_EQ(result.exit_status, 2) << c.name;
    EXPECT_EQ(OldMovieIn(folder / journal, movie.size()), movie) << c.name;
    // The next run puts the old movie back, then does its own work.
    const RunResult next = RunTool({kResize.argument, kMovie}, In(folder.path(), temp, state));
    EXPECT_EQ(next.out, PutBackLine("Kestrune", kMovie) + GeneratedLine(kResize.fields) + kDone)
        << c.name;
    EXPECT_EQ(next.exit_status, 0) << c.name;
    EXPECT_EQ(ReadFile(folder / "l.swf"), WithFrameFields(movie, kResize.fields)) << c.name;
    EXPECT_EQ(Others(folder.path(), names), kNothing) << c.name;
    EXPECT_EQ(state.Left(), kNothing) << c.name;
  }
}

TEST(KernelTest, FilePutAtEitherNameBeforeTheExchangeIsLeftAlone) {
  REQUIRE_STRACE();
  REQUIRE_UNPRIVILEGED_RUNNER();
  struct Case {
    const char* name;
    const char* target;  // where the other user moves a file of their own
    bool at_movie;       // the movie's name; else the new movie's
  };
  const Case cases[] = {
      {"at the movie's name", "m.swf", true},
      {"at the new movie's name", "m.swf.kestrune-new", false},
  };
  const Bytes theirs = {'t', 'h', 'e', 'i', 'r', 's'};
  for (const Case& c : cases) {
    TempFolder folder;  // others may write in it, and it is not sticky
    TempFolder temp;
    const StateHome state;
    ASSERT_EQ(chmod(folder.path().c_str(), 0777), 0);
    const Bytes movie = MakeMovie(kHead550x400, 64 * 1024);
    WriteFile(folder / kMovie, movie);
    // Held as the new movie gets its name beside the movie, just before the exchange.
    StraceRun run({kResize.argument, kMovie}, In(folder.path(), temp, state),
                  Strace{{Injection{"linkat", 1, kHold}}});
    ASSERT_TRUE(run.WaitForHold()) << c.name << "\n" << run.Log();
    RunOptions other;
    other.folder = folder.path();
    other.user = Runner();
    const std::string move = std::string("printf theirs >their.swf && mv -f their.swf ") + c.target;
    ASSERT_EQ(RunCommand({"sh", "-c", move}, other).exit_status, 0) << c.name;
    const std::vector<std::string> names = ListFolder(folder.path());
    const RunResult result = run.Finish();
    EXPECT_EQ(result.out, GeneratedLine(kResize.fields) + "Kestrune: Couldn't write \"m.swf\".\n")
        << c.name;
    EXPECT_EQ(result.exit_status, 1) << c.name;
    // The other user's file and the movie hold the names they held before the exchange; only
    // the new movie is gone.
    EXPECT_EQ(ListFolder(folder.path()), c.at_movie ? std::vector<std::string>{kMovie} : names)
        << c.name;
    EXPECT_EQ(ReadFile(folder / kMovie), c.at_movie ? theirs : movie) << c.name;
    if (!c.at_movie) {
      const std::vector<std::string> left = Others(folder.path(), {kMovie});
      ASSERT_EQ(left.size(), 1u) << c.name;
      EXPECT_EQ(ReadFile(folder / left[0]), theirs) << c.name;
    }
    EXPECT_EQ(ListFolder(temp.path()), kNothing) << c.name;
    EXPECT_EQ(state.Left(), kNothing) << c.name;
  }
}

// Where the new movie cannot be written over the movie, the journal puts the old one back and
// the run fails with status 1, leaving nothing. Where the old movie cannot be put back either,
// the run says which journal keeps it, with status 2; the next run puts it back and does its
// work.
TEST(KernelTest, MovieThatCannotBeFinishedNorPutBackNamesItsJournal) {
  REQUIRE_STRACE();
  struct Case {
    const char* name;
    const Change& change;
    std::vector<Injection> refused;  // on the movie's name
    bool put_back;                   // the old movie is back: status 1, nothing left
  };
  // On the movie: pwrite64 of the new movie's header over it, then of its body;
  // copy_file_range of the old movie from the journal, put back over it.
  const Case cases[] = {
      {"the new movie's body cannot be written over it, the old movie goes back",
       kLonger,
       {{"pwrite64", 2, "error=ENOSPC"}},
       true},
      {"the new movie's body cannot be written over it, nor the old movie put back",
       kLonger,
       {{"pwrite64", 2, "error=ENOSPC", true}, {"copy_file_range", 1, "error=ENOSPC", true}},
       false},
      {"the new movie written over it cannot be cut to its length, nor the old movie put back",
       kShorter,
       {{"ftruncate", 1, "error=EIO"}, {"copy_file_range", 1, "error=EIO", true}},
       false},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    TempFolder temp;
    const StateHome state;
    const Bytes movie = MakeMovie(kHead550x400, 64 * 1024);
    WriteFile(folder / kMovie, movie);
    ASSERT_EQ(link((folder / kMovie).c_str(), (folder / "l.swf").c_str()), 0);
    StraceRun run({c.change.argument, kMovie}, In(folder.path(), temp, state),
                  Strace{c.refused, folder / kMovie});
    const RunResult result = run.Finish();
    const std::string failed =
        GeneratedLine(c.change.fields) + "Kestrune: Couldn't write \"m.swf\".";
    if (c.put_back) {
      EXPECT_EQ(result.out, failed + "\n") << c.name;
      EXPECT_EQ(result.exit_status, 1) << c.name;
      EXPECT_EQ(ReadFile(folder / kMovie), movie) << c.name;
      EXPECT_EQ(Others(folder.path(), {kMovie, "l.swf"}), kNothing) << c.name;
      EXPECT_FALSE(MarkOf(folder / kMovie).present) << c.name;
      EXPECT_EQ(ListFolder(temp.path()), kNothing) << c.name;
      EXPECT_EQ(state.Left(), kNothing) << c.name;
      continue;
    }
    const std::string journal = JournalBeside(MarkOf(folder / kMovie));
    EXPECT_EQ(Others(folder.path(), {kMovie, "l.swf"}), std::vector<std::string>{journal})
        << c.name << ": " << result.out;
    EXPECT_EQ(result.out, failed + " Its old content is kept in \"" + journal + "\".\n") << c.name;
    EXPECT_EQ(result.exit_status, 2) << c.name;
    EXPECT_EQ(OldMovieIn(folder / journal, movie.size()), movie) << c.name;
    EXPECT_NE(ReadFile(folder / kMovie), movie) << c.name;

    const RunResult next = RunTool({c.change.argument, "l.swf"}, In(folder.path(), temp, state));
    EXPECT_EQ(next.out, PutBackLine("Kestrune", "l.swf") + GeneratedLine(c.change.fields) + kDone)
        << c.name;
    EXPECT_EQ(next.exit_status, 0) << c.name;
    EXPECT_EQ(ReadFile(folder / kMovie), WithFrameFields(movie, c.change.fields)) << c.name;
    EXPECT_EQ(Others(folder.path(), {kMovie, "l.swf"}), kNothing) << c.name;
    EXPECT_EQ(ListFolder(temp.path()), kNothing) << c.name;
    EXPECT_EQ(state.Left(), kNothing) << c.name;
  }
}

TEST(KernelTest, FolderThatRefusesRemovalsIsLeftAsItWas) {
  SKIP_ON_WINDOWS("chattr +a and POSIX permission bits");
  REQUIRE_UNPRIVILEGED_RUNNER();
  struct Case {
    const char* name;
    bool hard_linked;
  };
  for (const Case& c : {Case{"replaced", false}, Case{"rewritten over itself", true}}) {
    ScratchDisk disk;
    if (!disk.mounted()) {
      GTEST_SKIP() << disk.skip_reason();
    }
    TempFolder temp;
    GiveToTheRunner(temp.path());
    // The folder keeps every name: the runner's state folder keeps the journal.
    const StateHome state(Runner());
    const Bytes movie = MakeMovie(kHead550x400, 64 * 1024);
    WriteFile(disk / kMovie, movie);
    GiveToTheRunner(disk / kMovie);
    std::vector<std::string> names = {kMovie};
    if (c.hard_linked) {
      ASSERT_EQ(link((disk / kMovie).c_str(), (disk / "l.swf").c_str()), 0);
      names.insert(names.begin(), "l.swf");
    }
    GiveToTheRunner(disk.path());
    // The runner may add names but neither list nor remove them.
    ASSERT_EQ(chmod(disk.path().c_str(), 0300), 0);
    ASSERT_TRUE(AddFileFlags(disk.path(), FS_APPEND_FL)) << c.name;
    RunOptions options = In(disk.path(), temp, state);
    options.user = Runner();
    const RunResult result = RunTool({kResize.argument, kMovie}, options);
    EXPECT_EQ(result.out, GeneratedLine(kResize.fields) + kDone) << c.name;
    EXPECT_EQ(result.exit_status, 0) << c.name;
    EXPECT_EQ(ReadFile(disk / kMovie), WithFrameFields(movie, kResize.fields)) << c.name;
    EXPECT_EQ(ListFolder(disk.path()), names) << c.name;
    EXPECT_EQ(ListFolder(temp.path()), kNothing) << c.name;
    EXPECT_EQ(state.Left(), kNothing) << c.name;
  }
}

// Killed as the new movie takes the old one's place, the run leaves the movie as it was and the
// whole new movie beside it under the name the README documents; the next run removes that.
TEST(KernelTest, KilledAtTheExchangeLeavesTheNewMovieUnderItsDocumentedName) {
  REQUIRE_STRACE();
  TempFolder folder;
  TempFolder temp;
  const StateHome state;
  const Bytes movie = MakeMovie(kHead550x400, 64 * 1024);
  WriteFile(folder / kMovie, movie);
  StraceRun run({kResize.argument, kMovie}, In(folder.path(), temp, state),
                Strace{{Injection{"renameat2", 1, "signal=SIGKILL"}}});
  const RunResult result = run.Finish();
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_EQ(ReadFile(folder / kMovie), movie);
  EXPECT_EQ(Others(folder.path(), {kMovie}), std::vector<std::string>{kMovie + ".kestrune-new"});
  EXPECT_EQ(ReadFile(folder / (kMovie + ".kestrune-new")), WithFrameFields(movie, kResize.fields));
  EXPECT_EQ(ListFolder(temp.path()), kNothing);

  const RunResult next = RunTool({kResize.argument, kMovie}, In(folder.path(), temp, state));
  EXPECT_EQ(next.out, GeneratedLine(kResize.fields) + kDone);
  EXPECT_EQ(next.exit_status, 0);
  EXPECT_EQ(ReadFile(folder / kMovie), WithFrameFields(movie, kResize.fields));
  EXPECT_EQ(ListFolder(folder.path()), std::vector<std::string>{kMovie});
  EXPECT_EQ(ListFolder(temp.path()), kNothing);
  EXPECT_EQ(state.Left(), kNothing);
}

// The three ways a movie is written: a new file in its place, the header written over itself,
// and the whole movie rewritten over itself where it is hard-linked.
struct WritePath {
  const char* name;
  const Change& change;
  bool hard_linked;
};
const WritePath kWritePaths[] = {
    {"replaced", kResize, false},
    {"same length", kSameLength, false},
    {"hard-linked", kResize, true},
};

// Writes the movie in folder, hard-linked when the write path asks for it.
Bytes PlaceFor(const WritePath& path, const std::string& folder) {
  const Bytes movie = MakeMovie(kHead550x400, 64 * 1024);
  WriteFile(folder + "/" + kMovie, movie);
  if (path.hard_linked) {
    EXPECT_EQ(link((folder + "/" + kMovie).c_str(), (folder + "/l.swf").c_str()), 0);
  }
  return movie;
}

TEST(KernelTest, SetIdBitsSurviveAnUnprivilegedWrite) {
  SKIP_ON_WINDOWS("set-user-ID and set-group-ID are POSIX");
  REQUIRE_UNPRIVILEGED_RUNNER();
  for (const WritePath& path : kWritePaths) {
    TempFolder folder;
    TempFolder temp;
    const StateHome state(Runner());
    GiveToTheRunner(folder.path());
    GiveToTheRunner(temp.path());
    const Bytes movie = PlaceFor(path, folder.path());
    GiveToTheRunner(folder / kMovie);
    ASSERT_EQ(chmod((folder / kMovie).c_str(), 06755), 0);
    RunOptions options = In(folder.path(), temp, state);
    options.user = Runner();
    const RunResult result = RunTool({path.change.argument, kMovie}, options);
    EXPECT_EQ(result.out, GeneratedLine(path.change.fields) + kDone) << path.name;
    EXPECT_EQ(ReadFile(folder / kMovie), WithFrameFields(movie, path.change.fields)) << path.name;
    EXPECT_EQ(ModeOf(folder / kMovie), 06755u) << path.name;
    EXPECT_EQ(state.Left(), kNothing) << path.name;
  }
}

TEST(KernelTest, CapabilitySurvivesARootWrite) {
  SKIP_ON_WINDOWS("file capabilities are Linux's");
  if (!IsRoot()) {
    GTEST_SKIP() << "setting a file capability needs root";
  }
  REQUIRE_COMMAND("setcap", "libcap2-bin");
  for (const WritePath& path : kWritePaths) {
    TempFolder folder;
    TempFolder temp;
    const StateHome state;
    const Bytes movie = PlaceFor(path, folder.path());
    ASSERT_EQ(RunCommand({"setcap", "cap_net_raw+ep", folder / kMovie}, RunOptions{}).exit_status,
              0);
    const std::string capability = Capability(folder / kMovie);
    ASSERT_NE(capability, "");
    const RunResult result =
        RunTool({path.change.argument, kMovie}, In(folder.path(), temp, state));
    EXPECT_EQ(result.out, GeneratedLine(path.change.fields) + kDone) << path.name;
    EXPECT_EQ(ReadFile(folder / kMovie), WithFrameFields(movie, path.change.fields)) << path.name;
    EXPECT_EQ(Capability(folder / kMovie), capability) << path.name;
  }
}

// Resizes a movie on the disk, made empty and given what describes it before its data; the run
// must take the path that makes a new file.
void ResizeOn(const ScratchDisk& disk, bool (*describe)(const std::string&)) {
  TempFolder temp;
  const StateHome state;
  const std::string path = disk / kMovie;
  WriteFile(path, Bytes());
  EXPECT_TRUE(describe(path));
  const Bytes movie = MakeMovie(kHead550x400, 64 * 1024);
  WriteFile(path, movie);
  const ino_t inode = InodeOf(path);
  const RunResult result = RunTool({kResize.argument, kMovie}, In(disk.path(), temp, state));
  EXPECT_EQ(result.out, GeneratedLine(kResize.fields) + kDone);
  EXPECT_NE(InodeOf(path), inode) << "not the path that makes a new file";
  EXPECT_EQ(ReadFile(path), WithFrameFields(movie, kResize.fields));
}

constexpr unsigned kBtrfsFlags = FS_NOCOW_FL | FS_NOCOMP_FL;  // chattr +C +m

TEST(KernelTest, BtrfsNoCowAndNoCompressionSurviveTheReplacement) {
  SKIP_ON_WINDOWS("btrfs");
  REQUIRE_COMMAND("mkfs.btrfs", "btrfs-progs");
  const ScratchDisk disk("btrfs", 128);
  if (!disk.mounted()) {
    GTEST_SKIP() << disk.skip_reason();
  }
  // No_COW holds only for a file that has no data yet.
  ResizeOn(disk, [](const std::string& path) { return AddFileFlags(path, kBtrfsFlags); });
  EXPECT_EQ(FileFlags(disk / kMovie) & kBtrfsFlags, kBtrfsFlags);
}

TEST(KernelTest, XfsProjectIdSurvivesTheReplacement) {
  SKIP_ON_WINDOWS("xfs");
  REQUIRE_COMMAND("mkfs.xfs", "xfsprogs");
  const ScratchDisk disk("xfs", 300);
  if (!disk.mounted()) {
    GTEST_SKIP() << disk.skip_reason();
  }
  ResizeOn(disk, [](const std::string& path) { return SetProjectId(path, 42); });
  EXPECT_EQ(ProjectId(disk / kMovie), 42);
}

TEST(KernelTest, WhatAnUnprivilegedWriteWouldRemoveIsRefusedBeforeTouching) {
  SKIP_ON_WINDOWS("file capabilities and set-group-ID are POSIX");
  if (!IsRoot()) {
    GTEST_SKIP() << "giving a file a capability or another group needs root";
  }
  REQUIRE_UNPRIVILEGED_RUNNER();
  REQUIRE_COMMAND("setcap", "libcap2-bin");
  struct Case {
    const char* name;
    bool capability;  // else set-group-ID to a group the runner is not in
  };
  for (const Case& c :
       {Case{"a capability", true}, Case{"set-group-ID, a group the runner is not in", false}}) {
    TempFolder folder;
    TempFolder temp;
    const StateHome state(kNobody);
    GiveToTheRunner(folder.path());
    GiveToTheRunner(temp.path());
    const Bytes movie = MakeMovie(kHead550x400, 64 * 1024);
    WriteFile(folder / kMovie, movie);
    if (c.capability) {
      GiveToTheRunner(folder / kMovie);
      ASSERT_EQ(RunCommand({"setcap", "cap_net_raw+ep", folder / kMovie}, RunOptions{}).exit_status,
                0);
    } else {
      ASSERT_EQ(chown((folder / kMovie).c_str(), kNobody, 0), 0);
      ASSERT_EQ(chmod((folder / kMovie).c_str(), 02755), 0);
    }
    const mode_t mode = ModeOf(folder / kMovie);
    const std::string capability = Capability(folder / kMovie);
    RunOptions options = In(folder.path(), temp, state);
    options.user = kNobody;
    const RunResult result = RunTool({kResize.argument, kMovie}, options);
    EXPECT_EQ(result.out,
              GeneratedLine(kResize.fields) + "Kestrune: Couldn't open \"m.swf\" for writing.\n")
        << c.name;
    EXPECT_EQ(result.exit_status, 1) << c.name;
    EXPECT_EQ(ReadFile(folder / kMovie), movie) << c.name;
    EXPECT_EQ(ModeOf(folder / kMovie), mode) << c.name;
    EXPECT_EQ(Capability(folder / kMovie), capability) << c.name;
    EXPECT_EQ(ListFolder(folder.path()), std::vector<std::string>{kMovie}) << c.name;
  }
}

// Another process that holds a shared flock on a file, as `flock -s m.swf sleep 600` would,
// until it is killed; it dies with the test too.
class SharedLockHolder {
 public:
  explicit SharedLockHolder(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && flock(fd, LOCK_SH) == 0 && write(ready[1], "", 1) == 1) {
        for (;;) {
          pause();
        }
      }
      _exit(1);
    }
    close(ready[1]);
    char byte = 0;
    held_ = pid_ > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~SharedLockHolder() { Kill(); }
  SharedLockHolder(const SharedLockHolder&) = delete;
  SharedLockHolder& operator=(const SharedLockHolder&) = delete;
  bool held() const { return held_; }
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

TEST(KernelTest, LockHeldByAnotherProgramIsAnnouncedAndWaitedFor) {
  SKIP_ON_WINDOWS("flock is POSIX");
  TempFolder folder;
  const Bytes movie = MakeMovie(kHead550x400, 64 * 1024);
  WriteFile(folder / kMovie, movie);
  SharedLockHolder holder(folder / kMovie);
  ASSERT_TRUE(holder.held());
  RunOptions options;
  options.folder = folder.path();
  BackgroundRun run("Kestrune", {kResize.argument, kMovie}, options);
  const std::string waiting = "Kestrune: Waiting for another program to release \"m.swf\".\n";
  EXPECT_TRUE(run.WaitForOutput(waiting));
  holder.Kill();
  const RunResult result = run.Finish();
  EXPECT_EQ(result.out, waiting + GeneratedLine(kResize.fields) + kDone);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(ReadFile(folder / kMovie), WithFrameFields(movie, kResize.fields));
}

// A folder deeper below base than any path buffer: 18 levels of 250 bytes, 4,518 bytes of path
// below it. Its handle, and the shell's commands that reach it step by step from base.
struct DeepFolder {
  int fd = -1;
  std::string script;  // "cd -P <level> && " for each level
};

DeepFolder MakeDeepFolder(const std::string& base) {
  const std::string level(250, 'd');
  constexpr int kLevels = 18;
  DeepFolder deep;
  deep.fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < kLevels && deep.fd >= 0; ++i) {
    const int next = mkdirat(deep.fd, level.c_str(), 0755) == 0
                         ? openat(deep.fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                         : -1;
    close(deep.fd);
    deep.fd = next;
    deep.script += "cd -P " + level + " && ";  // -P: the shell keeps no path of its own
  }
  return deep;
}

bool WriteAt(int folder, const std::string& name, const Bytes& bytes) {
  const int out = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool written =
      out >= 0 && write(out, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  if (out >= 0) {
    close(out);
  }
  return written;
}

Bytes ReadAt(int folder, const std::string& name) {
  const int in = openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return {};
  }
  Bytes bytes;
  std::uint8_t buffer[4096];
  for (ssize_t got; (got = read(in, buffer, sizeof buffer)) > 0;) {
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  close(in);
  return bytes;
}

// The names in a folder by its handle, which no path reaches.
std::vector<std::string> ListFolderAt(int folder) {
  return ListFolder("/proc/self/fd/" + std::to_string(folder));
}

TEST(KernelTest, MovieInAFolderDeeperThanAnyPathBufferIsWritten) {
  SKIP_ON_WINDOWS("a POSIX working folder deeper than PATH_MAX");
  for (const Change& change : {kSameLength, kResize}) {
    TempFolder base;
    const DeepFolder deep = MakeDeepFolder(base.path());
    ASSERT_GE(deep.fd, 0);
    const Bytes movie = MakeMovie(kHead550x400, 64 * 1024);
    ASSERT_TRUE(WriteAt(deep.fd, kMovie, movie));
    RunOptions options;
    options.folder = base.path();
    const RunResult result = RunCommand(
        ThroughShell(deep.script + "exec \"$0\" \"$@\"", "Kestrune", {change.argument, kMovie}),
        options);
    EXPECT_EQ(result.out, GeneratedLine(change.fields) + kDone) << change.name;
    EXPECT_EQ(result.exit_status, 0) << change.name << ": " << result.err;
    EXPECT_EQ(ReadAt(deep.fd, kMovie), WithFrameFields(movie, change.fields)) << change.name;
    close(deep.fd);
  }
}

// A hard-linked movie in such a folder is rewritten over itself through a journal beside it,
// which no path names; killed as the new movie is written over it, the next run puts the old
// movie back through that journal.
TEST(KernelTest, HardLinkedMovieInAFolderDeeperThanAnyPathBufferIsRewrittenAndPutBack) {
  REQUIRE_STRACE();
  TempFolder base;
  TempFolder temp;
  const StateHome state;
  const DeepFolder deep = MakeDeepFolder(base.path());
  ASSERT_GE(deep.fd, 0);
  const Bytes movie = MakeMovie(kHead550x400, 64 * 1024);
  const Bytes new_movie = WithFrameFields(movie, kResize.fields);
  ASSERT_TRUE(WriteAt(deep.fd, kMovie, movie));
  ASSERT_EQ(linkat(deep.fd, kMovie.c_str(), deep.fd, "l.swf", 0), 0);
  RunOptions options = In(base.path(), temp, state);
  options.wrapper = {"sh", "-c", deep.script + "exec \"$0\" \"$@\""};
  const std::vector<std::string> names = {"l.swf", kMovie};

  const RunResult result = RunTool({kResize.argument, kMovie}, options);
  EXPECT_EQ(result.out, GeneratedLine(kResize.fields) + kDone);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(ReadAt(deep.fd, "l.swf"), new_movie);
  EXPECT_EQ(ListFolderAt(deep.fd), names);

  // The same movie again, its links kept: killed as the run enters its fourth pwrite64, after
  // the old movie and the record went into the journal and the new header over the movie.
  ASSERT_TRUE(WriteAt(deep.fd, kMovie, movie));
  StraceRun run("Kestrune", {kResize.argument, kMovie}, options,
                Strace{{Injection{"pwrite64", 4, "signal=SIGKILL"}}});
  EXPECT_EQ(run.Finish().signal, SIGKILL);
  const Bytes left = ReadAt(deep.fd, "l.swf");
  EXPECT_TRUE(left != movie && left != new_movie) << "the movie was left whole";
  const std::vector<std::string> journals =
      JournalsBeside("/proc/self/fd/" + std::to_string(deep.fd));
  EXPECT_EQ(journals.size(), 1u);

  const RunResult next = RunTool({kResize.argument, kMovie}, options);
  EXPECT_EQ(next.out, PutBackLine("Kestrune", kMovie) + GeneratedLine(kResize.fields) + kDone);
  EXPECT_EQ(next.exit_status, 0) << next.err;
  EXPECT_EQ(ReadAt(deep.fd, "l.swf"), new_movie);
  EXPECT_EQ(ListFolderAt(deep.fd), names);
  EXPECT_EQ(ListFolder(temp.path()), kNothing);
  EXPECT_EQ(state.Left(), kNothing);
  close(deep.fd);
}

TEST(KernelTest, MovieLeftAsItIsOnOverlayfsIsNotCopiedUp) {
  SKIP_ON_WINDOWS("overlayfs");
  if (!IsRoot()) {
    GTEST_SKIP() << "mounting overlayfs needs root";
  }
  TempFolder layers;
  for (const char* name : {"lower", "upper", "work", "merged"}) {
    ASSERT_EQ(mkdir((layers / name).c_str(), 0755), 0);
  }
  const Bytes movie = MovieOfSize(64 * 1024);
  WriteFile(layers / "lower/m.swf", movie);
  const std::string layout = "lowerdir=" + layers / "lower" + ",upperdir=" + layers / "upper" +
                             ",workdir=" + layers / "work";
  if (mount("overlay", (layers / "merged").c_str(), "overlay", 0, layout.c_str()) != 0) {
    GTEST_SKIP() << "this machine cannot mount overlayfs";
  }
  RunOptions options;
  options.folder = layers / "merged";
  const RunResult result = RunProgram("Kestrune-unpack", {kMovie}, options);
  const Bytes after = ReadFile(layers / "merged/m.swf");
  umount2((layers / "merged").c_str(), MNT_DETACH);
  EXPECT_EQ(result.out,
            "Kestrune-unpack: \"m.swf\" is already uncompressed; it is left as it is.\n");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(after, movie);
  EXPECT_EQ(ListFolder(layers / "upper"), std::vector<std::string>{});
}

std::uint64_t FreeBlocks(const std::string& folder) {
  struct statvfs status {};
  statvfs(folder.c_str(), &status);
  return status.f_bfree;
}

TEST(KernelTest, UnpackThatCannotFitFailsBeforeWritingAnything) {
  SKIP_ON_WINDOWS("a loop-mounted ext4 image");
  ScratchDisk disk("ext4", 64);
  if (!disk.mounted()) {
    GTEST_SKIP() << disk.skip_reason();
  }
  // A FileLength of 200 MiB, and a stream that ends after 1 MiB: it would fit, so only the room
  // set aside for 200 MiB before decoding can make the write fail. Without it, the run would
  // decode the MiB and find the stream cut.
  const Bytes body = MakeMovie(kHead550x400, kMiB);
  Bytes cws = Cws(body, 200u << 20);
  cws = Cut(cws, 4);
  WriteFile(disk / kMovie, cws);
  sync();
  const std::uint64_t free_before = FreeBlocks(disk.path());
  TempFolder temp;
  const StateHome state;
  const RunResult result = RunProgram("Kestrune-unpack", {kMovie}, In(disk.path(), temp, state));
  sync();
  EXPECT_EQ(result.out, "Kestrune-unpack: Couldn't write \"m.swf\".\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(ReadFile(disk / kMovie), cws);
  EXPECT_EQ(Others(disk.path(), {kMovie}), std::vector<std::string>{});
  EXPECT_EQ(ListFolder(temp.path()), kNothing);
  EXPECT_EQ(state.Left(), kNothing);
  EXPECT_EQ(FreeBlocks(disk.path()), free_before);
}

// A movie that an interrupted run left half rewritten, whose journal this run cannot use: the run
// names the journal, or says it is gone, with status 1, and leaves the movie and the journal as
// they are.
TEST(KernelTest, JournalThatCannotBePutBackIsNamedAndTheMovieLeftAlone) {
  REQUIRE_STRACE();
  if (!IsRoot() || !CommandExists("setpriv")) {
    GTEST_SKIP() << "journals of other users, and runs as them, need root and setpriv";
  }
  enum class Done { kGivenToNobody, kClosedToNobody, kRemoved, kDamaged };
  struct Case {
    const char* name;
    Done done;           // to the journal after the interrupted run
    long long rerun_by;  // -1: root
    const char* said;    // after "An interrupted run left "m.swf" half rewritten"
  };
  const Case cases[] = {
      {"another user's journal", Done::kGivenToNobody, -1,
       ". Its old content is kept in \"JOURNAL\", which belongs to nobody: only its owner can "
       "put it back.\n"},
      {"a journal that this user may not read", Done::kClosedToNobody, kNobody,
       ". Its old content is kept in \"JOURNAL\", which this user may not read: only its owner "
       "can put it back.\n"},
      {"a journal that is gone", Done::kRemoved, -1,
       ", and its journal \"JOURNAL\" is gone or damaged: its old content cannot be put back. "
       "Removing its extended attribute user.kestrune.journal takes the movie as it is.\n"},
      {"a damaged journal", Done::kDamaged, -1,
       ", and its journal \"JOURNAL\" is gone or damaged: its old content cannot be put back. "
       "Removing its extended attribute user.kestrune.journal takes the movie as it is.\n"},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    TempFolder temp;
    const StateHome state(c.rerun_by);
    const Bytes movie = MakeMovie(kHead550x400, 64 * 1024);
    WriteFile(folder / kMovie, movie);
    ASSERT_EQ(chmod((folder / kMovie).c_str(), 0666), 0);
    ASSERT_EQ(link((folder / kMovie).c_str(), (folder / "l.swf").c_str()), 0);
    // Killed once the new movie, shorter, is written over the movie and cut, before its mark
    // knows it: to the next run, a movie neither old nor new.
    StraceRun run({kShorter.argument, kMovie}, In(folder.path(), temp, state),
                  Strace{{Injection{"ftruncate", 1, "signal=SIGKILL"}}, folder / kMovie});
    ASSERT_EQ(run.Finish().signal, SIGKILL) << c.name;
    const std::string journal = folder / JournalBeside(MarkOf(folder / kMovie));
    switch (c.done) {
      case Done::kGivenToNobody:
        ASSERT_EQ(chown(journal.c_str(), kNobody, kNobody), 0) << c.name;
        break;
      case Done::kClosedToNobody:
        ASSERT_EQ(chown(journal.c_str(), 5000, 5000), 0) << c.name;
        break;
      case Done::kRemoved:
        ASSERT_EQ(unlink(journal.c_str()), 0) << c.name;
        break;
      case Done::kDamaged:
        WriteFile(journal, Flipped(ReadFile(journal), 4096 + 100));
        break;
    }
    const Bytes half = ReadFile(folder / kMovie);
    ASSERT_NE(half, movie) << c.name;
    const std::vector<std::string> names = ListFolder(folder.path());
    const Bytes journal_bytes = c.done == Done::kRemoved ? Bytes() : ReadFile(journal);

    RunOptions options = In(folder.path(), temp, state);
    options.user = c.rerun_by;
    const RunResult result = RunTool({kShorter.argument, kMovie}, options);
    // The journal named as the run names the movie: beside it, in the working folder.
    std::string said = c.said;
    said.replace(said.find("JOURNAL"), 7, JournalBeside(MarkOf(folder / kMovie)));
    EXPECT_EQ(result.out, "Kestrune: An interrupted run left \"m.swf\" half rewritten" + said)
        << c.name;
    EXPECT_EQ(result.exit_status, 1) << c.name;
    EXPECT_EQ(ReadFile(folder / kMovie), half) << c.name;
    EXPECT_EQ(ListFolder(folder.path()), names) << c.name;
    if (c.done != Done::kRemoved) {
      EXPECT_EQ(ReadFile(journal), journal_bytes) << c.name;
    }
    EXPECT_EQ(ListFolder(temp.path()), kNothing) << c.name;
    EXPECT_EQ(state.Left(), kNothing) << c.name;
  }
}

}  // namespace
