// The user's movie survives every failure: killed runs, full disks, failed syncs, files it may
// not write, and it keeps its links, inode, owner and permissions.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "run_tool.h"

namespace {

// 550 x 400 pixels (L = 9); resizing to 2000 x 1500 makes the header one byte longer.
const Bytes kHead = {'F',  'W',  'S',  0x0A, 0x64, 0,    0,    0,    0x78, 0x00, 0x05,
                     0x5F, 0x00, 0x00, 0x0F, 0xA0, 0x00, 0x00, 0x18, 0x01, 0x00};
const Bytes kNewFields = {0x88, 0x00, 0x01, 0x38, 0x80, 0x00, 0x00, 0x3A, 0x98, 0x00, 0x00, 0x19};
const std::string kResize = "2000:1500:25";
const std::string kSameLength = "800:600:30";
const std::string kDone = "Kestrune: Done.\n";

constexpr uid_t kNobody = 65534;

Bytes Resized(const Bytes& movie) {
  const std::uint32_t length = movie[4] | movie[5] << 8 | movie[6] << 16 | movie[7] << 24;
  return Spliced(movie, length + 1, kNewFields, 19);
}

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
    Bytes movie = MakeMovie(kHead, size);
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
    bool hard_linked;  // rewritten in place, through a copy beside it
  };
  for (const Case& c : {Case{"replaced", false}, Case{"hard-linked, rewritten in place", true}}) {
    TempFolder folder;
    TempFolder temp;  // the run's $TMPDIR, which must stay empty too
    const Bytes movie = MakeMovie(kHead, 64 * 1024);
    WriteFile(folder / "movie.swf", movie);
    std::vector<std::string> names = {"movie.swf"};
    if (c.hard_linked) {
      ASSERT_EQ(link((folder / "movie.swf").c_str(), (folder / "other.swf").c_str()), 0);
      names.push_back("other.swf");
    }
    RunOptions options;
    options.folder = folder.path();
    options.file_size_limit = 32 * 1024;
    options.environment = {"TMPDIR=" + temp.path()};
    const RunResult result = RunTool({kResize, "movie.swf"}, options);
    EXPECT_EQ(result.signal, 0) << c.name;
    EXPECT_EQ(result.out, GeneratedLine(kNewFields) + "Kestrune: Couldn't write \"movie.swf\".\n")
        << c.name;
    EXPECT_EQ(result.exit_status, 1) << c.name;
    EXPECT_EQ(ReadFile(folder / "movie.swf"), movie) << c.name;
    EXPECT_EQ(ListFolder(folder.path()), names) << c.name;
    EXPECT_EQ(ListFolder(temp.path()), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(FileSafety, FailedWriteIsReportedAndLeavesNothingBehind) {
  SKIP_ON_WINDOWS("RLIMIT_FSIZE and SIGXFSZ are POSIX; the full-disk test covers failed writes");
  const Bytes movie = PlaceMovie("movie.swf", 64 * 1024);
  RunOptions options = Options();
  options.file_size_limit = 32 * 1024;
  options.ignore_sigxfsz = true;
  const RunResult result = RunTool({kResize, "movie.swf"}, options);
  EXPECT_EQ(result.out, GeneratedLine(kNewFields) + "Kestrune: Couldn't write \"movie.swf\".\n");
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
  const Bytes movie = MakeMovie(kHead, 40 * 1024);  // the new copy does not fit beside it
  WriteFile(disk / "movie.swf", movie);
  RunOptions options;
  options.folder = disk.path();
  const RunResult result = RunTool({kResize, "movie.swf"}, options);
  const Bytes after = ReadFile(disk / "movie.swf");
  const std::vector<std::string> names = ListFolder(disk.path());
  umount(disk.path().c_str());
  EXPECT_EQ(result.out, GeneratedLine(kNewFields) + "Kestrune: Couldn't write \"movie.swf\".\n");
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
  RunResult Run(const std::vector<std::string>& args) {
    RunOptions options = Options();
    if (IsRoot()) {
      options.user = kNobody;
    }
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
  const RunResult result = Run({kResize, "movie.swf"});
  EXPECT_EQ(result.out,
            GeneratedLine(kNewFields) + "Kestrune: Couldn't open \"movie.swf\" for writing.\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(ReadFile(Path("movie.swf")), movie);
  EXPECT_EQ(Names(), std::vector<std::string>{"movie.swf"});
}

TEST_F(AsAnotherUser, ReadOnlyFolderIsRewrittenInPlace) {
  const Bytes movie = PlaceMovie("movie.swf", 100);
  GiveToTheUser(Path("movie.swf"));
  GiveToTheUser(folder_.path());
  const ino_t inode = InodeOf(Path("movie.swf"));
  chmod(folder_.path().c_str(), 0555);
  const RunResult result = Run({kResize, "movie.swf"});
  chmod(folder_.path().c_str(), 0755);
  EXPECT_EQ(result.out, GeneratedLine(kNewFields) + kDone);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(ReadFile(Path("movie.swf")), Resized(movie));
  EXPECT_EQ(InodeOf(Path("movie.swf")), inode);
}

TEST_F(FileSafety, HardLinkedMovieKeepsItsInode) {
  const Bytes movie = PlaceMovie("movie.swf", 100);
  ASSERT_EQ(link(Path("movie.swf").c_str(), Path("other name.swf").c_str()), 0);
  const ino_t inode = InodeOf(Path("movie.swf"));
  const RunResult result = RunTool({kResize, "movie.swf"}, Options());
  EXPECT_EQ(result.out, GeneratedLine(kNewFields) + kDone);
  EXPECT_EQ(InodeOf(Path("movie.swf")), inode);
  EXPECT_EQ(ReadFile(Path("movie.swf")), Resized(movie));
  EXPECT_EQ(ReadFile(Path("other name.swf")), Resized(movie));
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
  const RunResult result = RunTool({kResize, "movie.swf"}, options);
  EXPECT_EQ(result.out, GeneratedLine(kNewFields) + kDone);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(InodeOf(Path("movie.swf")), inode);
  EXPECT_TRUE(ReadFile(Path("link.swf")) == Resized(movie));  // no 96 MiB dump on a failure
  EXPECT_EQ(Names(), (std::vector<std::string>{"link.swf", "movie.swf"}));
}

TEST_F(FileSafety, ShrinkingInPlaceCutsTheFile) {
  // 2000 x 1500 (L = 10) down to 550 x 400 (L = 9), through the hard-link path.
  Bytes movie = MakeMovie({'F',  'W',  'S',  0x0A, 0x64, 0,    0,    0,    0x88, 0x00, 0x01,
                           0x38, 0x80, 0x00, 0x00, 0x3A, 0x98, 0x00, 0x00, 0x19, 0x01, 0x00},
                          100);
  WriteFile(Path("movie.swf"), movie);
  ASSERT_EQ(link(Path("movie.swf").c_str(), Path("link.swf").c_str()), 0);
  const Bytes fields = {0x78, 0x00, 0x05, 0x5F, 0x00, 0x00, 0x0F, 0xA0, 0x00, 0x00, 0x18};
  const RunResult result = RunTool({"550:400:24", "movie.swf"}, Options());
  EXPECT_EQ(result.exit_status, 0) << result.out;
  EXPECT_EQ(ReadFile(Path("link.swf")), Spliced(movie, 99, fields, 20));
}

TEST_F(FileSafety, SymlinkStaysALinkAndItsTargetIsRewritten) {
  ASSERT_EQ(mkdir(Path("movies").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("links").c_str(), 0755), 0);
  const Bytes movie = MakeMovie(kHead, 100);
  WriteFile(Path("movies/movie.swf"), movie);
  ASSERT_EQ(symlink("../movies/movie.swf", Path("links/link.swf").c_str()), 0);
  RunOptions options = Options();
  options.folder = Path("links");
  const RunResult result = RunTool({kResize, "link.swf"}, options);
  EXPECT_EQ(result.out, GeneratedLine(kNewFields) + kDone);
  struct stat status {};
  ASSERT_EQ(lstat(Path("links/link.swf").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ(ReadFile(Path("movies/movie.swf")), Resized(movie));
  EXPECT_EQ(ListFolder(Path("links")), std::vector<std::string>{"link.swf"});
  EXPECT_EQ(ListFolder(Path("movies")), std::vector<std::string>{"movie.swf"});
}

TEST_F(FileSafety, BrokenSymlinksCannotBeOpened) {
  ASSERT_EQ(symlink("nowhere.swf", Path("dangling.swf").c_str()), 0);
  ASSERT_EQ(symlink("loop-b.swf", Path("loop-a.swf").c_str()), 0);
  ASSERT_EQ(symlink("loop-a.swf", Path("loop-b.swf").c_str()), 0);
  for (const std::string name : {"dangling.swf", "loop-a.swf"}) {
    const RunResult result = RunTool({kResize, name}, Options());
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
  const RunResult result = RunTool({kResize, "movie.swf"}, Options());
  EXPECT_EQ(result.out,
            GeneratedLine(kNewFields) + "Kestrune: Couldn't open \"movie.swf\" for writing.\n");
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
  const RunResult result = RunTool({kResize, "movie.swf"}, Options());
  EXPECT_EQ(result.out, GeneratedLine(kNewFields) + kDone);
  EXPECT_EQ(ReadFile(Path("movie.swf")), Resized(movie));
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
    const RunResult result = RunTool({kResize, "movie.swf"}, Options());
    EXPECT_EQ(result.exit_status, 0) << result.out;
    EXPECT_EQ(ReadFile(Path("movie.swf")), Resized(movie));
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
  const RunResult result = RunTool({kSameLength, "movie.swf"}, Options());
  EXPECT_EQ(result.exit_status, 0) << result.out;
  EXPECT_EQ(InodeOf(Path("movie.swf")), inode);
  const Bytes fields = {0x78, 0x00, 0x07, 0xD0, 0x00, 0x00, 0x17, 0x70, 0x00, 0x00, 0x1E};
  EXPECT_EQ(ReadFile(Path("link.swf")), Spliced(movie, 100, fields, 19));
}

// strace shows the system calls in order and can inject signals and errors into them.
class UnderStrace : public FileSafety {
 protected:
  void SetUp() override {
    SKIP_ON_WINDOWS("strace would see wine's system calls, not the tool's");
    if (!CommandExists("strace")) {
      GTEST_SKIP() << "strace is not installed";
    }
  }

  RunResult Run(const std::vector<std::string>& strace_args, const std::string& argument,
                const std::string& name = "movie.swf") {
    RunOptions options = Options();
    options.wrapper = {"strace", "-f", "-qq", "-y", "-o", log_};
    // LeakSanitizer cannot run under a tracer; the other tests look for leaks.
    options.environment = {"ASAN_OPTIONS=detect_leaks=0"};
    options.wrapper.insert(options.wrapper.end(), strace_args.begin(), strace_args.end());
    return RunTool({argument, name}, options);
  }

  std::vector<std::string> LogLines() const {
    std::ifstream file(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  TempFolder logs_;
  std::string log_ = logs_ / "strace.log";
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
          Run({"-e", std::string("trace=") + point.call, "-e",
               std::string("inject=") + point.call + ":signal=" + signal_name + ":when=1"},
              kResize);
      const Bytes after = ReadFile(Path("movie.swf"));
      if (result.exit_status == 0) {
        EXPECT_EQ(after, Resized(movie)) << name;
      } else {
        EXPECT_EQ(after, movie) << name << ": " << result.out;
      }
      EXPECT_EQ(Names(), std::vector<std::string>{"movie.swf"}) << name;
    }
  }
}

TEST_F(UnderStrace, FailedSyncIsAFailure) {
  const Bytes movie = PlaceMovie("movie.swf", 1000);
  const RunResult result =
      Run({"-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=1"}, kResize);
  EXPECT_EQ(result.out, GeneratedLine(kNewFields) + "Kestrune: Couldn't write \"movie.swf\".\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(ReadFile(Path("movie.swf")), movie);
  EXPECT_EQ(Names(), std::vector<std::string>{"movie.swf"});
}

TEST_F(UnderStrace, ReadErrorsAreReported) {
  struct Case {
    const char* name;
    std::string injection;
  };
  const Case cases[] = {
      {"the header cannot be read", "inject=pread64:error=EIO:when=1"},
      {"the movie ends while it is copied", "inject=copy_file_range:retval=0:when=1"},
  };
  for (const Case& c : cases) {
    const Bytes movie = PlaceMovie("movie.swf", 1000);
    // -P limits the injection to calls on the movie, sparing the loader's own reads.
    const RunResult result =
        Run({"-P", Path("movie.swf"), "-e", "trace=pread64,copy_file_range", "-e", c.injection},
            kResize);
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
      Run({"-e", "trace=copy_file_range", "-e", "inject=copy_file_range:error=EXDEV"}, kResize);
  EXPECT_EQ(result.out, GeneratedLine(kNewFields) + kDone);
  EXPECT_EQ(ReadFile(Path("movie.swf")), Resized(movie));
  EXPECT_EQ(Names(), std::vector<std::string>{"movie.swf"});
}

TEST_F(UnderStrace, FailedInPlaceRewritePutsTheOriginalBack) {
  const Bytes movie = PlaceMovie("movie.swf", 1000);
  ASSERT_EQ(link(Path("movie.swf").c_str(), Path("link.swf").c_str()), 0);
  const RunResult result =
      Run({"-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=1"}, kResize);
  EXPECT_EQ(result.exit_status, 1) << result.out;
  EXPECT_EQ(ReadFile(Path("movie.swf")), movie);
}

TEST_F(UnderStrace, NewMovieIsSyncedBeforeTheRenameAndTheFolderAfter) {
  PlaceMovie("movie.swf", 1000);
  const RunResult result = Run({"-e", "trace=fsync,fdatasync,rename,renameat,renameat2"}, kResize);
  ASSERT_EQ(result.exit_status, 0) << result.out;
  int temp_sync = -1, rename_call = -1, folder_sync = -1;
  const std::vector<std::string> lines = LogLines();
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    const std::string& line = lines[i];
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
  for (const std::string& line : lines) {
    log << line << '\n';
  }
  EXPECT_GE(temp_sync, 0) << log.str();
  EXPECT_GT(rename_call, temp_sync) << log.str();
  EXPECT_GT(folder_sync, rename_call) << log.str();
}

TEST_F(UnderStrace, SameLengthChangeCreatesAndRenamesNothing) {
  PlaceMovie("movie.swf", 1000);
  const RunResult result =
      Run({"-e", "trace=openat,open,creat,rename,renameat,renameat2"}, kSameLength);
  ASSERT_EQ(result.exit_status, 0) << result.out;
  for (const std::string& line : LogLines()) {
    EXPECT_EQ(line.find("O_CREAT"), std::string::npos) << line;
    EXPECT_EQ(line.find("rename"), std::string::npos) << line;
  }
}

}  // namespace
