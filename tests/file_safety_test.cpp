// The user's movie survives every failure: killed runs, full disks, failed syncs, files it may
// not write, and it keeps its links, inode, owner and permissions.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "movies.h"
#include "run_tool.h"
#include "strace_run.h"

namespace {

// The change most tests ask for: it makes the header one byte longer, so the movie is replaced
// by a new file, or rewritten over itself where it cannot be.
const Change& kResize = kLonger;

mode_t ModeOf(const std::string& path) {
  struct stat status {};
  stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

class FileSafety : public ::testing::Test {
 protected:
  RunOptions Options() const {
    RunOptions options;
    options.folder = folder_.path();
    return options;
  }
  std::string Path(const std::string& name) const { return folder_ / name; }
  std::vector<std::string> Names() const { return ListFolder(folder_.path()); }

  // Writes a movie of the given size at name and returns its bytes.
  Bytes PlaceMovie(const std::string& name, std::size_t size) {
    Bytes movie = MakeMovie(kHead550x400, size);
    WriteFile(Path(name), movie);
    return movie;
  }

  TempFolder folder_;
};

// SIGXFSZ must not end the run: a write past the limit fails, and the run reports it.
TEST_F(FileSafety, FileSizeLimitIsReportedAndLeavesTheOriginal) {
  SKIP_ON_WINDOWS("RLIMIT_FSIZE and SIGXFSZ are POSIX");
  struct Case {
    const char* name;
    bool hard_linked;  // rewritten in place, through a journal beside it
  };
  for (const Case& c : {Case{"replaced", false}, Case{"hard-linked, rewritten in place", true}}) {
    TempFolder folder;
    TempFolder temp;        // the run's $TMPDIR, which must stay empty too
    const StateHome state;  // and its state folder
    const Bytes movie = MakeMovie(kHead550x400, 64 * 1024);
    WriteFile(folder / "movie.swf", movie);
    std::vector<std::string> names = {"movie.swf"};
    if (c.hard_linked) {
      ASSERT_EQ(link((folder / "movie.swf").c_str(), (folder / "other.swf").c_str()), 0);
      names.push_back("other.swf");
    }
    RunOptions options;
    options.folder = folder.path();
    options.file_size_limit = 32 * 1024;
    options.environment = {"TMPDIR=" + temp.path(), state.Setting()};
    const RunResult result = RunTool({kResize.argument, "movie.swf"}, options);
    EXPECT_EQ(result.signal, 0) << c.name;
    EXPECT_EQ(result.out,
              GeneratedLine(kResize.fields) + "Kestrune: Couldn't write \"movie.swf\".\n")
        << c.name;
    EXPECT_EQ(result.exit_status, 1) << c.name;
    EXPECT_EQ(ReadFile(folder / "movie.swf"), movie) << c.name;
    EXPECT_EQ(ListFolder(folder.path()), names) << c.name;
    EXPECT_EQ(ListFolder(temp.path()), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(state.Left(), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(FileSafety, FailedWriteIsReportedAndLeavesNothingBehind) {
  SKIP_ON_WINDOWS("RLIMIT_FSIZE and SIGXFSZ are POSIX; the full-disk test covers failed writes");
  const Bytes movie = PlaceMovie("movie.swf", 64 * 1024);
  RunOptions options = Options();
  options.file_size_limit = 32 * 1024;
  options.ignore_sigxfsz = true;
  const RunResult result = RunTool({kResize.argument, "movie.swf"}, options);
  EXPECT_EQ(result.out,
            GeneratedLine(kResize.fields) + "Kestrune: Couldn't write \"movie.swf\".\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(ReadFile(Path("movie.swf")), movie);
  EXPECT_EQ(Names(), std::vector<std::string>{"movie.swf"});
}

TEST_F(FileSafety, FullDiskIsReportedAndLeavesTheOriginal) {
  if (!IsRoot()) {
    GTEST_SKIP() << "mounting a small tmpfs needs root";
  }
  TempFolder disk;
  if (mount("tmpfs", disk.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "this machine does not allow mounting a tmpfs";
  }
  const Bytes movie = MakeMovie(kHead550x400, 40 * 1024);  // the new copy does not fit beside it
  WriteFile(disk / "movie.swf", movie);
  RunOptions options;
  options.folder = disk.path();
  const RunResult result = RunTool({kResize.argument, "movie.swf"}, options);
  const Bytes after = ReadFile(disk / "movie.swf");
  const std::vector<std::string> names = ListFolder(disk.path());
  umount(disk.path().c_str());
  EXPECT_EQ(result.out,
            GeneratedLine(kResize.fields) + "Kestrune: Couldn't write \"movie.swf\".\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(after, movie);
  EXPECT_EQ(names, std::vector<std::string>{"movie.swf"});
}

// Root may write any file, so the refusal is tried as an unprivileged user.
class AsAnotherUser : public FileSafety {
 protected:
  void SetUp() override {
    SKIP_ON_WINDOWS("setpriv and POSIX permission bits; see ReadOnlyAttribute");
    if (IsRoot() && !CommandExists("setpriv")) {
      GTEST_SKIP() << "running as root without setpriv: cannot drop privileges";
    }
  }

  // Already unprivileged, the test runs the tool as itself: the permission bits apply as they are.
  static long long User() { return IsRoot() ? static_cast<long long>(kNobody) : -1; }

  RunResult Run(const std::vector<std::string>& args,
                const std::vector<std::string>& environment = {}) {
    RunOptions options = Options();
    options.user = User();
    options.environment = environment;
    return RunTool(args, options);
  }

  void GiveToTheUser(const std::string& path) {
    if (IsRoot()) {
      ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    }
  }
};

TEST_F(AsAnotherUser, ReadOnlyMovieIsRefusedEvenInAWritableFolder) {
  const Bytes movie = PlaceMovie("movie.swf", 100);
  chmod(Path("movie.swf").c_str(), 0444);
  GiveToTheUser(Path("movie.swf"));
  GiveToTheUser(folder_.path());
  chmod(folder_.path().c_str(), 0777);
  const RunResult result = Run({kResize.argument, "movie.swf"});
  EXPECT_EQ(result.out,
            GeneratedLine(kResize.fields) + "Kestrune: Couldn't open \"movie.swf\" for writing.\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(ReadFile(Path("movie.swf")), movie);
  EXPECT_EQ(Names(), std::vector<std::string>{"movie.swf"});
}

TEST_F(AsAnotherUser, ReadOnlyFolderIsRewrittenInPlace) {
  const Bytes movie = PlaceMovie("movie.swf", 100);
  GiveToTheUser(Path("movie.swf"));
  GiveToTheUser(folder_.path());
  const ino_t inode = InodeOf(Path("movie.swf"));
  // The folder takes no journal: the user's own state folder keeps the old movie meanwhile.
  const StateHome state(User());
  chmod(folder_.path().c_str(), 0555);
  const RunResult result = Run({kResize.argument, "movie.swf"}, {state.Setting()});
  chmod(folder_.path().c_str(), 0755);
  EXPECT_EQ(result.out, GeneratedLine(kResize.fields) + kDone);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(ReadFile(Path("movie.swf")), WithFrameFields(movie, kResize.fields));
  EXPECT_EQ(InodeOf(Path("movie.swf")), inode);
  EXPECT_EQ(Names(), std::vector<std::string>{"movie.swf"});
  EXPECT_EQ(state.Left(), std::vector<std::string>{});
}

TEST_F(FileSafety, HardLinkedMovieKeepsItsInode) {
  const Bytes movie = PlaceMovie("movie.swf", 100);
  ASSERT_EQ(link(Path("movie.swf").c_str(), Path("other name.swf").c_str()), 0);
  const ino_t inode = InodeOf(Path("movie.swf"));
  const RunResult result = RunTool({kResize.argument, "movie.swf"}, Options());
  EXPECT_EQ(result.out, GeneratedLine(kResize.fields) + kDone);
  EXPECT_EQ(InodeOf(Path("movie.swf")), inode);
  EXPECT_EQ(ReadFile(Path("movie.swf")), WithFrameFields(movie, kResize.fields));
  EXPECT_EQ(ReadFile(Path("other name.swf")), WithFrameFields(movie, kResize.fields));
}

TEST_F(FileSafety, HardLinkedMovieIsRewrittenInBoundedMemory) {
  SKIP_ON_WINDOWS("wine itself needs more address space than the limit leaves");
#if defined(KESTRUNE_SANITIZED)
  GTEST_SKIP() << "AddressSanitizer cannot run under an address space limit";
#endif
  // Rewritten in place, the movie streams through a copy: it never needs its own size in memory.
  const Bytes movie = PlaceMovie("movie.swf", 96 << 20);
  ASSERT_EQ(link(Path("movie.swf").c_str(), Path("link.swf").c_str()), 0);
  const ino_t inode = InodeOf(Path("movie.swf"));
  RunOptions options = Options();
  options.address_space_limit = 64 << 20;
  const RunResult result = RunTool({kResize.argument, "movie.swf"}, options);
  EXPECT_EQ(result.out, GeneratedLine(kResize.fields) + kDone);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(InodeOf(Path("movie.swf")), inode);
  EXPECT_TRUE(ReadFile(Path("link.swf")) ==
              WithFrameFields(movie, kResize.fields));  // no 96 MiB dump on a failure
  EXPECT_EQ(Names(), (std::vector<std::string>{"link.swf", "movie.swf"}));
}

TEST_F(FileSafety, ShrinkingInPlaceCutsTheFile) {
  // 2000 x 1500 (L = 10) down to 550 x 400 (L = 9), through the hard-link path.
  const Bytes movie = MakeMovie(kHead2000x1500, 100);
  WriteFile(Path("movie.swf"), movie);
  ASSERT_EQ(link(Path("movie.swf").c_str(), Path("link.swf").c_str()), 0);
  const RunResult result = RunTool({"550:400:24", "movie.swf"}, Options());
  EXPECT_EQ(result.exit_status, 0) << result.out;
  EXPECT_EQ(ReadFile(Path("link.swf")), WithFrameFields(movie, k550x400At24));
}

TEST_F(FileSafety, SymlinkStaysALinkAndItsTargetIsRewritten) {
  ASSERT_EQ(mkdir(Path("movies").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("links").c_str(), 0755), 0);
  const Bytes movie = MakeMovie(kHead550x400, 100);
  WriteFile(Path("movies/movie.swf"), movie);
  ASSERT_EQ(symlink("../movies/movie.swf", Path("links/link.swf").c_str()), 0);
  RunOptions options = Options();
  options.folder = Path("links");
  const RunResult result = RunTool({kResize.argument, "link.swf"}, options);
  EXPECT_EQ(result.out, GeneratedLine(kResize.fields) + kDone);
  struct stat status {};
  ASSERT_EQ(lstat(Path("links/link.swf").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ(ReadFile(Path("movies/movie.swf")), WithFrameFields(movie, kResize.fields));
  EXPECT_EQ(ListFolder(Path("links")), std::vector<std::string>{"link.swf"});
  EXPECT_EQ(ListFolder(Path("movies")), std::vector<std::string>{"movie.swf"});
}

TEST_F(FileSafety, BrokenSymlinksCannotBeOpened) {
  ASSERT_EQ(symlink("nowhere.swf", Path("dangling.swf").c_str()), 0);
  ASSERT_EQ(symlink("loop-b.swf", Path("loop-a.swf").c_str()), 0);
  ASSERT_EQ(symlink("loop-a.swf", Path("loop-b.swf").c_str()), 0);
  for (const std::string name : {"dangling.swf", "loop-a.swf"}) {
    const RunResult result = RunTool({kResize.argument, name}, Options());
    EXPECT_EQ(result.out, "Kestrune: Couldn't open \"" + name + "\".\n");
    EXPECT_EQ(result.exit_status, 1);
  }
}

// The Windows counterpart of a movie its user may not write.
TEST_F(FileSafety, ReadOnlyAttributeIsRefused) {
  if (!TargetIsWindows()) {
    GTEST_SKIP() << "Windows only; elsewhere AsAnotherUser covers read-only movies";
  }
  const Bytes movie = PlaceMovie("movie.swf", 100);
  chmod(Path("movie.swf").c_str(), 0444);  // wine shows this as the read-only attribute
  const RunResult result = RunTool({kResize.argument, "movie.swf"}, Options());
  EXPECT_EQ(result.out,
            GeneratedLine(kResize.fields) + "Kestrune: Couldn't open \"movie.swf\" for writing.\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(ReadFile(Path("movie.swf")), movie);
  EXPECT_EQ(Names(), std::vector<std::string>{"movie.swf"});
}

// The Windows counterpart of keeping the mode: the hidden attribute survives the replace.
TEST_F(FileSafety, ReplacedMovieKeepsItsAttributes) {
  if (!TargetIsWindows()) {
    GTEST_SKIP() << "Windows only; elsewhere ReplacedMovieKeepsModeAndOwner covers this";
  }
  const Bytes movie = PlaceMovie("movie.swf", 100);
  RunOptions options = Options();
  options.environment = {"WINEDEBUG=-all"};
  ASSERT_EQ(RunCommand({KESTRUNE_WINE, "attrib", "+h", "movie.swf"}, options).exit_status, 0);
  const RunResult result = RunTool({kResize.argument, "movie.swf"}, Options());
  EXPECT_EQ(result.out, GeneratedLine(kResize.fields) + kDone);
  EXPECT_EQ(ReadFile(Path("movie.swf")), WithFrameFields(movie, kResize.fields));
  const RunResult shown = RunCommand({KESTRUNE_WINE, "attrib", "movie.swf"}, options);
  EXPECT_NE(shown.out.find(" H "), std::string::npos) << shown.out;
}

TEST_F(FileSafety, ReplacedMovieKeepsModeAndOwner) {
  SKIP_ON_WINDOWS("POSIX permission bits and owners; ReplaceFile keeps Windows attributes");
  for (const mode_t mode : {mode_t{0640}, mode_t{0755}}) {
    const Bytes movie = PlaceMovie("movie.swf", 100);
    chmod(Path("movie.swf").c_str(), mode);
    if (IsRoot()) {
      ASSERT_EQ(chown(Path("movie.swf").c_str(), 1234, 5678), 0);
    }
    const RunResult result = RunTool({kResize.argument, "movie.swf"}, Options());
    EXPECT_EQ(result.exit_status, 0) << result.out;
    EXPECT_EQ(ReadFile(Path("movie.swf")), WithFrameFields(movie, kResize.fields));
    EXPECT_EQ(ModeOf(Path("movie.swf")), mode);
    if (IsRoot()) {
      struct stat status {};
      stat(Path("movie.swf").c_str(), &status);
      EXPECT_EQ(status.st_uid, 1234u);
      EXPECT_EQ(status.st_gid, 5678u);
    }
  }
}

TEST_F(FileSafety, SameLengthChangeWritesInPlace) {
  const Bytes movie = PlaceMovie("movie.swf", 1000);
  ASSERT_EQ(link(Path("movie.swf").c_str(), Path("link.swf").c_str()), 0);
  const ino_t inode = InodeOf(Path("movie.swf"));
  const RunResult result = RunTool({kSameLength.argument, "movie.swf"}, Options());
  EXPECT_EQ(result.exit_status, 0) << result.out;
  EXPECT_EQ(InodeOf(Path("movie.swf")), inode);
  EXPECT_EQ(ReadFile(Path("link.swf")), WithFrameFields(movie, kSameLength.fields));
}

// strace shows the system calls in order and can inject signals and errors into them.
class UnderStrace : public FileSafety {
 protected:
  void SetUp() override { REQUIRE_STRACE(); }

  // Runs Kestrune on movie.swf under strace; Finish fails the test if an injection never fired.
  RunResult Run(const Strace& strace, const Change& change) {
    StraceRun run({change.argument, "movie.swf"}, Options(), strace);
    const RunResult result = run.Finish();
    log_ = run.LogLines();
    return result;
  }

  std::vector<std::string> log_;  // of the last run
};

// Whatever ends the run while the new movie is being written leaves nothing behind: the signals
// that a handler can catch remove the new file, and a SIGKILL finds nothing named to leave. A
// run that ignores the signal (SIGPIPE) finishes, and its status says which movie is in place.
TEST_F(UnderStrace, InterruptWhileReplacingLeavesNothingBehind) {
  struct Point {
    const char* call;
    const char* when;  // what the tool is doing at that call
  };
  const Point points[] = {
      {"pwrite64", "writing the new header"},
      {"copy_file_range", "copying the body"},
      {"fsync", "syncing the complete new movie"},
  };
  const char* const signal_names[] = {"SIGINT",  "SIGTERM", "SIGHUP",  "SIGQUIT", "SIGPIPE",
                                      "SIGALRM", "SIGUSR1", "SIGUSR2", "SIGKILL"};
  for (const Point& point : points) {
    for (const char* signal_name : signal_names) {
      const std::string name = std::string(signal_name) + " while " + point.when;
      const Bytes movie = PlaceMovie("movie.swf", 64 * 1024);
      const RunResult result =
          Run(Strace{{Injection{point.call, 1, std::string("signal=") + signal_name}}}, kResize);
      const Bytes after = ReadFile(Path("movie.swf"));
      if (result.exit_status == 0) {
        EXPECT_EQ(after, WithFrameFields(movie, kResize.fields)) << name;
      } else {
        EXPECT_EQ(after, movie) << name << ": " << result.out;
      }
      EXPECT_EQ(Names(), std::vector<std::string>{"movie.swf"}) << name;
    }
  }
}

TEST_F(UnderStrace, FailedSyncIsAFailure) {
  const Bytes movie = PlaceMovie("movie.swf", 1000);
  const RunResult result = Run(Strace{{Injection{"fsync", 1, "error=EIO"}}}, kResize);
  EXPECT_EQ(result.out,
            GeneratedLine(kResize.fields) + "Kestrune: Couldn't write \"movie.swf\".\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(ReadFile(Path("movie.swf")), movie);
  EXPECT_EQ(Names(), std::vector<std::string>{"movie.swf"});
}

TEST_F(UnderStrace, ReadErrorsAreReported) {
  struct Case {
    const char* name;
    Injection injection;
  };
  const Case cases[] = {
      {"the header cannot be read", {"pread64", 1, "error=EIO"}},
      {"the movie ends while it is copied", {"copy_file_range", 1, "retval=0"}},
  };
  for (const Case& c : cases) {
    const Bytes movie = PlaceMovie("movie.swf", 1000);
    // Only the calls on the movie, sparing the loader's own reads.
    const RunResult result = Run(Strace{{c.injection}, Path("movie.swf")}, kResize);
    EXPECT_NE(result.out.find("Kestrune: Couldn't read \"movie.swf\".\n"), std::string::npos)
        << c.name << ": " << result.out;
    EXPECT_EQ(result.exit_status, 1) << c.name;
    EXPECT_EQ(ReadFile(Path("movie.swf")), movie) << c.name;
    EXPECT_EQ(Names(), std::vector<std::string>{"movie.swf"}) << c.name;
  }
}

TEST_F(UnderStrace, CopiesThroughABufferWhereTheKernelCannot) {
  // Larger than one buffer, so that the copy takes several rounds.
  const Bytes movie = PlaceMovie("movie.swf", (3 << 20) + 12345);
  const RunResult result =
      Run(Strace{{Injection{"copy_file_range", 1, "error=EXDEV", true}}}, kResize);
  EXPECT_EQ(result.out, GeneratedLine(kResize.fields) + kDone);
  EXPECT_EQ(ReadFile(Path("movie.swf")), WithFrameFields(movie, kResize.fields));
  EXPECT_EQ(Names(), std::vector<std::string>{"movie.swf"});
}

TEST_F(UnderStrace, FailedInPlaceRewritePutsTheOriginalBack) {
  const Bytes movie = PlaceMovie("movie.swf", 1000);
  ASSERT_EQ(link(Path("movie.swf").c_str(), Path("link.swf").c_str()), 0);
  const RunResult result = Run(Strace{{Injection{"fsync", 1, "error=EIO"}}}, kResize);
  EXPECT_EQ(result.exit_status, 1) << result.out;
  EXPECT_EQ(ReadFile(Path("movie.swf")), movie);
}

TEST_F(UnderStrace, NewMovieIsSyncedBeforeTheRenameAndTheFolderAfter) {
  PlaceMovie("movie.swf", 1000);
  const RunResult result =
      Run(Strace{{}, "", {"fsync", "fdatasync", "rename", "renameat", "renameat2"}}, kResize);
  ASSERT_EQ(result.exit_status, 0) << result.out;
  int temp_sync = -1, rename_call = -1, folder_sync = -1;
  for (int i = 0; i < static_cast<int>(log_.size()); ++i) {
    const std::string& line = log_[i];
    // The new movie has no name until it is complete: strace shows it as deleted.
    if (line.find("fsync(") != std::string::npos && line.find("(deleted)") != std::string::npos) {
      temp_sync = i;
    } else if (line.find("rename") != std::string::npos && line.find("= 0") != std::string::npos) {
      rename_call = i;
    } else if (line.find("fsync(") != std::string::npos &&
               line.find("<" + folder_.path() + ">") != std::string::npos) {
      folder_sync = i;
    }
  }
  std::ostringstream log;
  for (const std::string& line : log_) {
    log << line << '\n';
  }
  EXPECT_GE(temp_sync, 0) << log.str();
  EXPECT_GT(rename_call, temp_sync) << log.str();
  EXPECT_GT(folder_sync, rename_call) << log.str();
}

TEST_F(UnderStrace, SameLengthChangeCreatesAndRenamesNothing) {
  PlaceMovie("movie.swf", 1000);
  const RunResult result = Run(
      Strace{{}, "", {"openat", "open", "creat", "rename", "renameat", "renameat2"}}, kSameLength);
  ASSERT_EQ(result.exit_status, 0) << result.out;
  for (const std::string& line : log_) {
    EXPECT_EQ(line.find("O_CREAT"), std::string::npos) << line;
    EXPECT_EQ(line.find("rename"), std::string::npos) << line;
  }
}

}  // namespace
