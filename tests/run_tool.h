// Helpers for the command-line tests: run the built Kestrune as a user would, and make and
// inspect small movie files in a temporary folder.
#ifndef KESTRUNE_TESTS_RUN_TOOL_H
#define KESTRUNE_TESTS_RUN_TOOL_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "movies.h"

struct RunOptions {
  std::string folder;                    // the working folder of the run
  std::vector<std::string> wrapper;      // a command to run Kestrune under (strace, setpriv, ...)
  long long file_size_limit = -1;        // RLIMIT_FSIZE in bytes; -1 leaves it alone
  long long address_space_limit = -1;    // RLIMIT_AS in bytes; -1 leaves it alone
  bool ignore_sigxfsz = false;           // inherited through exec, so writes fail with EFBIG
  std::vector<std::string> environment;  // NAME=value settings added for the run
  long long user = -1;                   // run as this uid and gid through setpriv; -1: as is
  bool closed_stdout = false;            // standard output a pipe whose reader is already gone
};

struct RunResult {
  int exit_status = -1;  // -1 when the process was killed by a signal
  int signal = 0;        // the signal that ended it, or 0
  std::string out;
  std::string err;
};

// The Kestrune executable under test: the native build, or the Windows build run under wine
// when KESTRUNE_WINDOWS_EXE names it.
std::string ToolPath();
bool TargetIsWindows();

// The executable of one of the project's programs, "Kestrune", "Kestrune-unpack",
// "Kestrune-pack" or "Kestrune-info", from the same build as ToolPath(): natively as the build
// names them, under wine the .exe of that name in Kestrune.exe's folder.
std::string ProgramPath(const std::string& program);

// For a test that cannot hold on Windows: says why, and skips it there.
#define SKIP_ON_WINDOWS(reason)                     \
  do {                                              \
    if (TargetIsWindows()) {                        \
      GTEST_SKIP() << "not on Windows: " << reason; \
    }                                               \
  } while (false)

// Runs one of the project's programs (see ProgramPath) with the given arguments (the program
// name is added), with no standard input.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options);

// RunProgram for Kestrune.
RunResult RunTool(const std::vector<std::string>& args, const RunOptions& options);

// Reads both of a program's outputs to their ends, closing each (-1: none); a terminal's
// side that reads an error once the program has closed its own counts as ended.
void ReadBoth(int out_fd, int err_fd, std::string& out, std::string& err);

// Runs any command; for preparing or inspecting fixtures.
RunResult RunCommand(const std::vector<std::string>& command, const RunOptions& options);

bool CommandExists(const std::string& name);

// CI sets CI=true: there a tool that a test needs must be installed, and its absence fails the
// test instead of skipping it.
bool InCi();

// For the tests that take Python's zlib and lzma as independent judges of the bytes.
#define REQUIRE_PYTHON3()                                                                   \
  do {                                                                                      \
    if (!CommandExists("python3")) {                                                        \
      if (InCi()) {                                                                         \
        FAIL() << "python3 must be installed in CI";                                        \
      }                                                                                     \
      GTEST_SKIP() << "python3 is not installed: Python's zlib and lzma are not consulted"; \
    }                                                                                       \
  } while (false)

// Runs a Python script in folder and returns its standard output; a script that fails fails
// the test.
std::string RunPython(const std::string& folder, const std::string& script);

bool IsRoot();

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The runner's state folder for a test's runs ($XDG_STATE_HOME), where a journal goes when the
// movie's own folder takes none: a fresh folder, mode 0700, given to the user who runs the
// programs (-1: the test's own user). A run that names none is given one that the test program
// shares, so that no run writes under the real home.
class StateHome {
 public:
  explicit StateHome(long long user = -1);
  const std::string& path() const { return folder_.path(); }
  std::string Setting() const { return "XDG_STATE_HOME=" + path(); }
  // The programs' own folder in it, where their journals are.
  std::string Journals() const { return folder_ / "kestrune"; }
  // What runs left: every name in the programs' own folder, as "kestrune/<name>", and every name
  // beside that folder.
  std::vector<std::string> Left() const;

 private:
  TempFolder folder_;
};

// The mark a rewrite over itself gives the movie (the extended attribute user.kestrune.journal),
// read by its layout on disk: the magic "KSTRMARK", version 2, whether the new movie is written,
// the transaction's ID, the old movie's length (0 until the journal is whole).
struct JournalMarkSeen {
  bool present = false;  // the movie carries a mark of that layout
  std::string id;        // the transaction's ID, 32 hexadecimal digits
  std::uint64_t old_length = 0;
  bool new_known = false;  // the mark records the new movie written over the movie
};
JournalMarkSeen MarkOf(const std::string& movie);

// The names that a rewrite over itself gives the journal of a marked movie by its transaction's
// ID: beside the movie ".kestrune-<ID>.journal", in the state folder "<ID>.journal".
std::string JournalBeside(const JournalMarkSeen& mark);
std::string JournalInStateFolder(const JournalMarkSeen& mark);
// The names in a folder that a journal of any movie can have there: ".kestrune-*.journal"
// beside a movie, "*.journal" in the state folder.
std::vector<std::string> JournalsBeside(const std::string& folder);
std::vector<std::string> JournalsIn(const std::string& folder);

// The state letter of /proc/PID/stat: R running, S sleeping, t stopped by a tracer, T stopped;
// '?' when there is no such process.
char ProcessState(pid_t pid);

// One of the project's programs started in the background, as RunProgram would run it, for a
// test that acts while it runs.
class BackgroundRun {
 public:
  BackgroundRun(const std::string& program, const std::vector<std::string>& args,
                const RunOptions& options);
  ~BackgroundRun();
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  // True once the process has written text to its standard output; false if it ended first.
  bool WaitForOutput(const std::string& text);
  // True once the process has ended; it is then reaped, and Finish gives its result.
  bool Ended();
  // Reads the output to its end and waits for the process.
  RunResult Finish();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  bool finished_ = false;
  std::string early_out_;  // what WaitForOutput read
  RunResult result_;
};

// A small file system of its own in an image file on a loop device, for what the temporary
// folder's file system may lack: file flags (chattr), extended attributes, ACLs, or a file system
// of another type ("ext4", "btrfs", "xfs") with its own size in MiB (btrfs needs 128,
// xfs 300; the image is sparse). Needs root, loop devices and the type's mkfs; where it cannot
// be mounted, skip_reason() says why. Unmounted and removed at the end.
// The type of a ScratchDisk of ext4 whose timestamps are whole seconds.
constexpr const char kExt4WholeSeconds[] = "ext4-whole-seconds";

class ScratchDisk {
 public:
  explicit ScratchDisk(const std::string& type = "ext4", int mebibytes = 8);
  ~ScratchDisk();
  ScratchDisk(const ScratchDisk&) = delete;
  ScratchDisk& operator=(const ScratchDisk&) = delete;
  const std::string& skip_reason() const { return skip_reason_; }
  bool mounted() const { return mounted_; }
  // A folder on the disk, mode 0755, empty (lost+found stays beside it).
  const std::string& path() const { return folder_; }
  std::string operator/(const std::string& name) const { return folder_ + "/" + name; }
  // Unmounts the disk and mounts its image again at the same place from another loop device, as
  // a disk that comes back under another device number: its files keep their inodes, and take
  // another st_dev. False, with skip_reason() saying why, where it cannot.
  bool MountAgainFromAnotherLoopDevice();

 private:
  TempFolder image_;
  TempFolder mount_point_;
  std::string image_file_;
  std::string mount_type_;
  std::string folder_;
  std::string skip_reason_;
  bool mounted_ = false;
  std::vector<std::string> loop_devices_;  // attached here, detached at the end
};

// A tmpfs of its own; where it cannot be mounted, skip_reason() says why. Needs root.
class TmpfsDisk {
 public:
  TmpfsDisk();
  ~TmpfsDisk();
  TmpfsDisk(const TmpfsDisk&) = delete;
  TmpfsDisk& operator=(const TmpfsDisk&) = delete;
  const std::string& skip_reason() const { return skip_reason_; }
  const std::string& path() const { return folder_.path(); }

 private:
  TempFolder folder_;
  std::string skip_reason_;
  bool mounted_ = false;
};

void WriteFile(const std::string& path, const Bytes& bytes);
Bytes ReadFile(const std::string& path);
std::vector<std::string> ListFolder(const std::string& path);  // sorted names, without . and ..
ino_t InodeOf(const std::string& path);

// The user nobody, for runs and files of an unprivileged user.
constexpr uid_t kNobody = 65534;

// Root writes any file: the tests of what an unprivileged run may not do run the programs as
// nobody, through setpriv; an unprivileged test runs them as itself.
#define REQUIRE_UNPRIVILEGED_RUNNER()                                            \
  do {                                                                           \
    if (IsRoot() && !CommandExists("setpriv")) {                                 \
      GTEST_SKIP() << "running as root without setpriv: cannot drop privileges"; \
    }                                                                            \
  } while (false)

// That unprivileged user, as RunOptions::user takes it.
long long Runner();
// Gives a file or folder to Runner(), where the test runs as root.
void GiveToTheRunner(const std::string& path);

#endif
