// Kestrune-unpack and Kestrune-pack as a user at a terminal meets them: --help and --version,
// and the progress line on standard error that a long run shows there, and only there.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <random>
#include <regex>

#include "run_tool.h"
#include "terminal_screen.h"

namespace {

const std::string kUnpack = "Kestrune-unpack";
const std::string kPack = "Kestrune-pack";
constexpr std::size_t kMiB = std::size_t{1} << 20;

// Version 13 (so that either codec may pack it), 550 x 400 pixels at 24 fps, FrameCount 1,
// then size - 21 bytes: a short pattern repeated, or bytes that no codec can shrink, so that the
// compressed movie is as long.
Bytes Movie(std::size_t size, bool compressible = false) {
  Bytes movie = {'F',  'W',  'S',  13,   0,    0,    0,    0,    0x78, 0x00, 0x05,
                 0x5F, 0x00, 0x00, 0x0F, 0xA0, 0x00, 0x00, 0x18, 0x01, 0x00};
  for (int i = 0; i < 4; ++i) {
    movie[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  }
  std::mt19937 random(5);
  while (movie.size() < size) {
    movie.push_back(static_cast<std::uint8_t>(compressible ? movie.size() % 251 : random()));
  }
  return movie;
}

class CompanionProgramsTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return folder_ / name; }
  RunResult Run(const std::string& program, const std::vector<std::string>& args) {
    RunOptions options;
    options.folder = folder_.path();
    return RunProgram(program, args, options);
  }

  TempFolder folder_;
};

TEST_F(CompanionProgramsTest, HelpAndVersionAnswerWithStatusZeroAndLeaveTheMovieAlone) {
  WriteFile(Path("movie.swf"), Movie(1000));
  ASSERT_EQ(Run(kPack, {"movie.swf"}).exit_status, 0);
  const Bytes packed = ReadFile(Path("movie.swf"));
  const std::string version = std::string(" (Kestrune) ") + KESTRUNE_PROJECT_VERSION + "\n";
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string out;                   // the whole output; for --help, how it begins
    std::vector<std::string> options;  // the options --help lists
  };
  const std::vector<std::string> common = {"-h, --help", "-V, --version", "--"};
  const Case cases[] = {
      {"unpack --help",
       kUnpack,
       {"--help"},
       "Syntax: Kestrune-unpack [--recover] filename.swf\n",
       common},
      {"unpack --version", kUnpack, {"--version"}, kUnpack + version, {}},
      {"unpack, --version after a file",
       kUnpack,
       {"movie.swf", "--version"},
       kUnpack + version,
       {}},
      {"pack --help",
       kPack,
       {"--help"},
       "Syntax: Kestrune-pack [--lzma] [--threads N] filename.swf\n",
       {"--lzma", "-T N, --threads N", "-h, --help", "-V, --version", "--"}},
      {"pack --version", kPack, {"--version"}, kPack + version, {}},
      {"pack, --help among the others",
       kPack,
       {"--lzma", "--help", "movie.swf"},
       "Syntax: Kestrune-pack ",
       common},
  };
  for (const Case& c : cases) {
    const RunResult result = Run(c.program, c.args);
    EXPECT_EQ(result.exit_status, 0) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    if (c.options.empty()) {
      EXPECT_EQ(result.out, c.out) << c.name;
    } else {
      EXPECT_EQ(result.out.rfind(c.out, 0), 0U) << c.name << ":\n" << result.out;
    }
    for (const std::string& option : c.options) {
      EXPECT_NE(result.out.find("\n  " + option + " "), std::string::npos)
          << c.name << ": " << option << " is not listed:\n"
          << result.out;
    }
    EXPECT_TRUE(ReadFile(Path("movie.swf")) == packed) << c.name;
    EXPECT_EQ(ListFolder(folder_.path()), std::vector<std::string>{"movie.swf"}) << c.name;
  }
}

TEST_F(CompanionProgramsTest, ShortFormsAnswerAsTheLongOnes) {
  WriteFile(Path("movie.swf"), Movie(1000));
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> long_args;  // the same line with the long form
  };
  const Case cases[] = {
      {"unpack -h", kUnpack, {"-h"}, {"--help"}},
      {"unpack -V", kUnpack, {"-V"}, {"--version"}},
      {"unpack -h after --recover", kUnpack, {"--recover", "-h", "movie.swf"}, {"--help"}},
      {"pack -h", kPack, {"-h"}, {"--help"}},
      {"pack -V", kPack, {"-V"}, {"--version"}},
      {"pack -V after the movie", kPack, {"movie.swf", "-V"}, {"--version"}},
      {"pack -h where the number belongs", kPack, {"-T", "-h", "movie.swf"}, {"--help"}},
  };
  for (const Case& c : cases) {
    const RunResult result = Run(c.program, c.args);
    const RunResult long_form = Run(c.program, c.long_args);
    EXPECT_EQ(result.exit_status, 0) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    EXPECT_EQ(result.out, long_form.out) << c.name;
    const std::string begins =
        c.long_args[0] == "--help" ? "Syntax: " + c.program + " " : c.program + " (Kestrune) ";
    EXPECT_EQ(result.out.rfind(begins, 0), 0U) << c.name << ":\n" << result.out;
    EXPECT_TRUE(ReadFile(Path("movie.swf")) == Movie(1000)) << c.name;
    EXPECT_EQ(ListFolder(folder_.path()), std::vector<std::string>{"movie.swf"}) << c.name;
  }
}

// How long strace holds the run at a read of the movie: longer than the progress line waits
// before it shows. A slow machine only makes the run longer still.
constexpr int kHoldMicroseconds = 1500000;
// The held read: after the read of the head and the first read of the data, with more to read
// after it, so that the run is past the wait when it reads again.
constexpr int kHeldRead = 3;

struct HeldResult {
  int exit_status = -1;
  std::string out;
  std::string err;  // as the terminal, or the pipe, received it
  std::string log;  // strace's
};

// Runs program on the movie named movie in folder under strace, which holds it at its
// kHeldRead-th read of the movie. Standard error is a pseudo-terminal when on_terminal is set,
// a pipe otherwise; standard output is a pipe either way.
HeldResult RunHeld(const std::string& program, const std::vector<std::string>& args,
                   const std::string& folder, const std::string& movie, bool on_terminal) {
  TempFolder logs;
  const std::string log = logs / "strace.log";
  std::vector<std::string> command = {
      "strace",
      "-f",
      "-qq",
      "-o",
      log,
      "-P",
      folder + "/" + movie,
      "-e",
      "trace=pread64",
      "-e",
      "inject=pread64:delay_enter=" + std::to_string(kHoldMicroseconds) +
          ":when=" + std::to_string(kHeldRead),
      ProgramPath(program)};
  command.insert(command.end(), args.begin(), args.end());

  int out_pipe[2];
  int err_pipe[2] = {-1, -1};
  std::string terminal;
  EXPECT_EQ(pipe(out_pipe), 0);
  if (on_terminal) {
    err_pipe[0] = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(err_pipe[0], 0);
    EXPECT_EQ(grantpt(err_pipe[0]), 0);
    EXPECT_EQ(unlockpt(err_pipe[0]), 0);
    terminal = ptsname(err_pipe[0]);
  } else {
    EXPECT_EQ(pipe(err_pipe), 0);
  }
  const pid_t pid = fork();
  if (pid == 0) {
    const int err_fd = on_terminal ? open(terminal.c_str(), O_RDWR | O_NOCTTY) : err_pipe[1];
    if (on_terminal) {
      termios settings{};
      tcgetattr(err_fd, &settings);
      cfmakeraw(&settings);  // the bytes as the program wrote them
      tcsetattr(err_fd, TCSANOW, &settings);
    }
    dup2(open("/dev/null", O_RDONLY), 0);
    dup2(out_pipe[1], 1);
    dup2(err_fd, 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    // LeakSanitizer cannot run under a tracer.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    if (chdir(folder.c_str()) != 0) {
      _exit(126);
    }
    std::vector<char*> argv;
    for (std::string& word : command) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  if (!on_terminal) {
    close(err_pipe[1]);
  }
  HeldResult result;
  ReadBoth(out_pipe[0], err_pipe[0], result.out, result.err);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.log = RunCommand({"cat", log}, RunOptions{}).out;
  return result;
}

class ProgressTest : public CompanionProgramsTest {
 protected:
  void SetUp() override {
    SKIP_ON_WINDOWS("a pseudo-terminal and strace hold the run");
    if (!CommandExists("strace")) {
      if (InCi()) {
        FAIL() << "strace must be installed in CI";
      }
      GTEST_SKIP() << "strace is not installed: nothing holds the run";
    }
  }
};

// Each case's movie is read in several pieces, so that reads follow the held one: zlib's
// inflater and the LZMA decoder read 64 KiB at a time, the parallel deflate a piece at a time
// (a movie of over 1 MiB, in pieces of 1 MiB), the LZMA encoder 12.5 MiB and then 4.5 MiB with
// its dictionary of 8 MiB (a movie of 20 MiB that it packs fast, for the test's sake).
struct ProgressCase {
  const char* name;
  std::string program;
  std::vector<std::string> args;
  Bytes movie;
  std::vector<std::string> pack_first;  // the arguments of a Kestrune-pack run that makes the movie
};

std::vector<ProgressCase> ProgressCases() {
  const Bytes incompressible = Movie(kMiB / 2);
  return {
      {"pack with zlib", kPack, {"movie.swf"}, Movie(5 * kMiB / 2), {}},
      {"pack with LZMA", kPack, {"--lzma", "movie.swf"}, Movie(20 * kMiB, true), {}},
      {"unpack a CWS movie", kUnpack, {"movie.swf"}, incompressible, {"movie.swf"}},
      {"unpack a ZWS movie", kUnpack, {"movie.swf"}, incompressible, {"--lzma", "movie.swf"}},
  };
}

TEST_F(ProgressTest, ALongRunShowsItsProgressOnATerminalAndClearsIt) {
  for (const ProgressCase& c : ProgressCases()) {
    WriteFile(Path("movie.swf"), c.movie);
    if (!c.pack_first.empty()) {
      ASSERT_EQ(Run(kPack, c.pack_first).exit_status, 0) << c.name;
    }
    // Changed an hour ago: a movie changed in the moment before the run would first be read
    // whole for the change check, and the held read would fall there instead of in the codec's.
    const struct timespec an_hour_ago[2] = {{std::time(nullptr) - 3600, 0},
                                            {std::time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path("movie.swf").c_str(), an_hour_ago, 0), 0) << c.name;
    const HeldResult result = RunHeld(c.program, c.args, folder_.path(), "movie.swf", true);
    ASSERT_NE(result.log.find("(DELAYED)"), std::string::npos)
        << c.name << ": the run was not held:\n"
        << result.log;
    EXPECT_EQ(result.exit_status, 0) << c.name;
    EXPECT_EQ(result.out, c.program + ": Done.\n") << c.name;
    const std::regex line("\r" + c.program + ": [0-9]{1,3}% [0-9]+\\.[0-9] MB/s");
    EXPECT_TRUE(std::regex_search(result.err, line)) << c.name << ": no progress line in\n"
                                                     << ::testing::PrintToString(result.err);
    EXPECT_EQ(VisibleLine(result.err), "") << c.name << ": the line is not cleared";
    EXPECT_EQ(result.err.back(), '\r') << c.name;
    if (c.program == kUnpack) {
      EXPECT_TRUE(ReadFile(Path("movie.swf")) == c.movie) << c.name;
    }
  }
}

TEST_F(ProgressTest, ALongRunShowsNothingWhenStandardErrorIsAPipe) {
  for (const ProgressCase& c : ProgressCases()) {
    WriteFile(Path("movie.swf"), c.movie);
    if (!c.pack_first.empty()) {
      ASSERT_EQ(Run(kPack, c.pack_first).exit_status, 0) << c.name;
    }
    const HeldResult result = RunHeld(c.program, c.args, folder_.path(), "movie.swf", false);
    ASSERT_NE(result.log.find("(DELAYED)"), std::string::npos)
        << c.name << ": the run was not held:\n"
        << result.log;
    EXPECT_EQ(result.exit_status, 0) << c.name;
    EXPECT_EQ(result.out, c.program + ": Done.\n") << c.name;
    EXPECT_EQ(result.err, "") << c.name;
  }
}

}  // namespace

// Windows has no strace to hold the run: a movie that takes zlib a few seconds there (about
// 30 MB/s at level 9 on bytes it cannot shrink) stands in for the hold. Whatever the speed,
// standard error on a pipe is no console, and must stay empty.
TEST_F(CompanionProgramsTest, OnWindowsALongRunShowsNothingOnAPipe) {
  if (!TargetIsWindows()) {
    GTEST_SKIP() << "held under strace in ProgressTest instead";
  }
  const Bytes movie = Movie(64 * kMiB);
  WriteFile(Path("movie.swf"), movie);
  struct Case {
    const char* name;
    std::string program;
  };
  const Case cases[] = {{"pack", kPack}, {"unpack", kUnpack}};
  for (const Case& c : cases) {
    const RunResult result = Run(c.program, {"movie.swf"});
    EXPECT_EQ(result.exit_status, 0) << c.name;
    EXPECT_EQ(result.out, c.program + ": Done.\n") << c.name;
    EXPECT_EQ(result.err, "") << c.name;
  }
  EXPECT_TRUE(ReadFile(Path("movie.swf")) == movie);
}
