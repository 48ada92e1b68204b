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

// For a test that cannot hold on Windows: says why, and skips it there.
#define SKIP_ON_WINDOWS(reason)                     \
  do {                                              \
    if (TargetIsWindows()) {                        \
      GTEST_SKIP() << "not on Windows: " << reason; \
    }                                               \
  } while (false)

// Runs Kestrune with the given arguments (the program name is added), with no standard input.
RunResult RunTool(const std::vector<std::string>& args, const RunOptions& options);

// Runs any command; for preparing or inspecting fixtures.
RunResult RunCommand(const std::vector<std::string>& command, const RunOptions& options);

bool CommandExists(const std::string& name);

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

// "Kestrune: Generated" and the bytes in upper-case hexadecimal.
std::string GeneratedLine(const Bytes& fields);

#endif
