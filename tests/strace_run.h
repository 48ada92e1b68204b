// Runs Kestrune under strace, which injects faults into chosen system calls: an error, a
// return value, a signal, or a stop that holds the run at that call while the test acts. Every
// injection is checked against strace's log: a run in which one did not fire fails the test, as
// it was only an ordinary run.
#ifndef KESTRUNE_TESTS_STRACE_RUN_H
#define KESTRUNE_TESTS_STRACE_RUN_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "run_tool.h"

// strace is installed in CI, where its absence fails the test instead of skipping it.
#define REQUIRE_STRACE()                                                     \
  do {                                                                       \
    SKIP_ON_WINDOWS("strace would see wine's system calls, not the tool's"); \
    if (!CommandExists("strace")) {                                          \
      if (InCi()) {                                                          \
        FAIL() << "strace must be installed in CI";                          \
      }                                                                      \
      GTEST_SKIP() << "strace is not installed";                             \
    }                                                                        \
  } while (false)

// The action that holds the run: strace stops the tool with SIGSTOP as the call returns.
extern const char* const kHold;

// A fault at the nth call of one system call (counting only the calls on the run's file, when
// it names one).
struct Injection {
  std::string call;  // as strace names it: "pread64", "copy_file_range", ...
  int nth = 1;
  std::string action;      // an inject= action of strace: "error=EIO", "retval=0",
                           // "signal=SIGINT", or kHold
  bool and_after = false;  // the nth call and every one after it
};

struct Strace {
  std::vector<Injection> injections = {};
  std::string file = {};                     // an absolute path: only the calls on it; empty: any
  std::vector<std::string> traced = {};      // further calls to show in the log
  std::vector<std::string> more_files = {};  // further absolute paths whose calls count too
};

// A run of Kestrune, or of another of the project's programs, under strace, started in the
// background. A run held by kHold waits, stopped, until Finish continues it.
class StraceRun {
 public:
  StraceRun(const std::vector<std::string>& args, const RunOptions& options, const Strace& strace);
  StraceRun(const std::string& program, const std::vector<std::string>& args,
            const RunOptions& options, const Strace& strace);
  ~StraceRun();
  StraceRun(const StraceRun&) = delete;
  StraceRun& operator=(const StraceRun&) = delete;

  // True once the tool is stopped at the held call; false if it ended without reaching it.
  bool WaitForHold();
  // Continues a held run, runs it to its end, and fails the test for each injection that did
  // not fire.
  RunResult Finish();
  std::vector<std::string> LogLines() const;
  // The call at which the injection first fired, as the log shows it, with the file behind
  // each descriptor; empty where it did not fire.
  std::string FiredAt(const Injection& injection) const;
  std::string Log() const;  // for failure messages

 private:
  bool Holds() const;

  std::string program_;
  std::vector<std::string> args_;
  Strace strace_;
  TempFolder logs_;
  std::string log_;
  BackgroundRun run_;
  pid_t held_ = -1;  // the stopped tool
  bool finished_ = false;
  RunResult result_;
};

#endif
