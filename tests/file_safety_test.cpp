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

bool IsRoot() {
  return geteuid() == 0;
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

TEST_F(FileSafety, KilledByTheFileSizeLimitLeavesTheOriginal) {
  SKIP_ON_WINDOWS("SIGXFSZ is a POSIX signal");
  const Bytes movie = PlaceMovie("movie.swf", 64 * 1024);
  RunOptions options = Options();
  options.file_size_limit = 32 * 1024;
  const RunResult result = RunTool({kResize, "movie.swf"}, options);
  EXPECT_EQ(result.signal, SIGXFSZ);
  EXPECT_EQ(ReadFile(Path("movie.swf")), movie);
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
    if (!IsRoot()) {
      return;  // already unprivileged: the permission bits apply as they are
    }
    if (!CommandExists("setpriv")) {
      GTEST_SKIP() << "running as root without setpriv: cannot drop privileges";
    }
    // The build folder may be closed to other users; a copy of the tool beside the test is not.
    tool_ = tools_ / "Kestrune";
    RunCommand({"cp", ToolPath(), tool_}, RunOptions{});
    chmod(tool_.c_str(), 0755);
  }

  RunResult Run(const std::vector<std::string>& args) {
    if (!IsRoot()) {
      return RunTool(args, Options());
    }
    std::vector<std::string> command = {"setpriv", "--reuid=65534", "--regid=65534",
                                        "--clear-groups", tool_};
    command.insert(command.end(), args.begin(), args.end());
    return RunCommand(command, Options());
  }

  void GiveToTheUser(const std::string& path) {
    if (IsRoot()) {
      ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    }
  }

  TempFolder tools_;
  std::string tool_;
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

TEST_F(FileSafety, RunningOutOfMemoryIsReported) {
  SKIP_ON_WINDOWS("wine itself needs more address space than the limit leaves");
#if defined(KESTRUNE_SANITIZED)
  GTEST_SKIP() << "AddressSanitizer cannot run under an address space limit";
#endif
  // A hard-linked movie is rewritten in place from memory; give the run too little of it.
  const Bytes movie = PlaceMovie("movie.swf", 96 << 20);
  ASSERT_EQ(link(Path("movie.swf").c_str(), Path("link.swf").c_str()), 0);
  RunOptions options = Options();
  options.address_space_limit = 64 << 20;
  const RunResult result = RunTool({kResize, "movie.swf"}, options);
  EXPECT_EQ(result.out,
            GeneratedLine(kNewFields) + "Kestrune: Not enough memory to rewrite \"movie.swf\".\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(ReadFile(Path("movie.swf")), movie);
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

TEST_F(UnderStrace, InterruptWhileWritingRemovesTheNewFile) {
  for (const char* signal_name : {"SIGINT", "SIGTERM", "SIGHUP"}) {
    const Bytes movie = PlaceMovie("movie.swf", 64 * 1024);
    // The first positioned write of the run puts the new header into the temporary file.
    const RunResult result = Run({"-e", "trace=pwrite64", "-e",
                                  std::string("inject=pwrite64:signal=") + signal_name + ":when=1"},
                                 kResize);
    EXPECT_NE(result.exit_status, 0) << signal_name;
    EXPECT_EQ(ReadFile(Path("movie.swf")), movie) << signal_name;
    EXPECT_EQ(Names(), std::vector<std::string>{"movie.swf"}) << signal_name;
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
    if (line.find("fsync(") != std::string::npos &&
        line.find("(deleted)") != std::string::npos) {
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
