// Helpers for the command-line tests: run the built Kestrune as a user would, and make and
// inspect small movie files in a temporary folder.
#ifndef KESTRUNE_TESTS_RUN_TOOL_H
#define KESTRUNE_TESTS_RUN_TOOL_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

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

// Where strace holds a run of the tool: at the entry of the nth call of one system call (only
// the calls on one file when file is set), where it does what action says, an inject= action of
// strace: a delay that keeps the tool waiting while the test acts, a signal, an error.
struct StraceHold {
  std::string call;  // as strace names it: "pread64", "copy_file_range", ...
  int nth = 1;
  bool and_after = false;  // the nth call and every one after it
  std::string file;        // an absolute path, or empty for the calls on any file
  std::string action = "delay_enter=2000000";
};

// A run of the tool under strace, started in the background. strace writes the entry of the
// held call to its log and flushes it before the delay, so WaitForHold knows the tool is waiting
// there; the test then acts (swaps a name, starts a second run, changes the movie) and Finish
// lets the run end. With an injected signal or error, Finish alone runs it to its end.
class HeldRun {
 public:
  HeldRun(const std::vector<std::string>& args, const RunOptions& options, const StraceHold& hold);
  ~HeldRun();
  HeldRun(const HeldRun&) = delete;
  HeldRun& operator=(const HeldRun&) = delete;

  // True once the tool has entered the held call; false if it ended without reaching it.
  bool WaitForHold();
  RunResult Finish();
  std::string Log() const;  // the calls strace saw, for failure messages

 private:
  TempFolder logs_;
  std::string log_;
  StraceHold hold_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  bool finished_ = false;
};

// A small ext4 file system of its own in an image file on a loop device, for what the temporary
// folder's file system may lack: file flags (chattr), extended attributes, ACLs. Needs root and
// loop devices; where it cannot be mounted, skip_reason() says why. Unmounted and removed at the
// end.
class ScratchDisk {
 public:
  ScratchDisk();
  ~ScratchDisk();
  ScratchDisk(const ScratchDisk&) = delete;
  ScratchDisk& operator=(const ScratchDisk&) = delete;
  const std::string& skip_reason() const { return skip_reason_; }
  bool mounted() const { return mounted_; }
  // A folder on the disk, mode 0755, empty (lost+found stays beside it).
  const std::string& path() const { return folder_; }
  std::string operator/(const std::string& name) const { return folder_ + "/" + name; }

 private:
  TempFolder image_;
  TempFolder mount_point_;
  std::string folder_;
  std::string skip_reason_;
  bool mounted_ = false;
};

void WriteFile(const std::string& path, const Bytes& bytes);
Bytes ReadFile(const std::string& path);
std::vector<std::string> ListFolder(const std::string& path);  // sorted names, without . and ..
ino_t InodeOf(const std::string& path);

// A movie of total_size bytes that begins with head; the rest is a recognisable pattern.
Bytes MakeMovie(const Bytes& head, std::size_t total_size);

// The output the tool must write: the first eight bytes with FileLength set to file_length,
// then the new FrameSize and FrameRate, then the old movie from body_offset on.
Bytes Spliced(const Bytes& old_movie, std::uint32_t file_length, const Bytes& fields,
              std::size_t body_offset);

// The movie as the tool must leave it after setting the new FrameSize and FrameRate, fields:
// the old ones replaced, FileLength moved by the change in their length, the rest as it was.
Bytes Applied(const Bytes& old_movie, const Bytes& fields);

// "Kestrune: Generated" and the bytes in upper-case hexadecimal.
std::string GeneratedLine(const Bytes& fields);

#endif
