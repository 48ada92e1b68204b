// The process on Windows: its console handler, the hold that keeps it off while the movie is
// written over, its clock and its user.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <random>
#include <string>

#include "file/new_files.h"
#include "file/process.h"

namespace {

// Held, shared, by each thread of the run while it writes over a movie or changes what the
// console handler removes; the console handler takes it alone and for good, so that the run ends
// only when no thread is within such a step.
SRWLOCK g_guard = SRWLOCK_INIT;
thread_local int t_hold_depth = 0;  // each thread's own holds

BOOL WINAPI RemoveNewFilesAndEnd(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Waits for a write over the movie to finish, and keeps the guard: the run takes no
      // further step before the default handler ends the process.
      AcquireSRWLockExclusive(&g_guard);
      RemoveRegisteredFiles();
      break;
    default:
      break;
  }
  return FALSE;
}

class WindowsProcess final : public Process {
 public:
  void PrepareProcess() override {
    // Windows has neither SIGPIPE nor SIGXFSZ: a closed output or a full disk makes a call fail.
    // The console handler is one call, and it also holds a closed console off while the movie
    // is written over: it goes in at once.
    SetConsoleCtrlHandler(RemoveNewFilesAndEnd, TRUE);
  }

  void RemoveNewFilesOnEndingSignals() override {}

  void HoldInterruptions() override {
    if (t_hold_depth++ == 0) {
      AcquireSRWLockShared(&g_guard);
    }
  }

  void ReleaseInterruptions() override {
    if (--t_hold_depth == 0) {
      ReleaseSRWLockShared(&g_guard);
    }
  }

  // As FILETIME counts, like a file's last write time: 100-nanosecond steps.
  std::int64_t Now() override {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(now.dwHighDateTime) << 32 |
                                     now.dwLowDateTime);
  }

  std::int64_t TicksPerSecond() override { return 10000000; }

  void Sleep(std::int64_t ticks) override {
    ::Sleep(static_cast<DWORD>((ticks + 9999) / 10000));  // in milliseconds, rounded up
  }

  std::uint64_t RunnerId() override { return kWindowsRunnerId; }
  std::string UserName(std::uint64_t /*owner*/) override { return "another user"; }
  // A write on Windows removes nothing that a privilege would be needed to give back.
  bool Privileged() override { return false; }
  bool RunnerInGroup(std::uint64_t /*group*/) override { return true; }
  void FillRandom(std::uint8_t* data, std::size_t length) override {
    std::random_device source;
    for (std::size_t i = 0; i < length; ++i) {
      data[i] = static_cast<std::uint8_t>(source());
    }
  }
};

}  // namespace

Process& SystemProcess() {
  static WindowsProcess process;
  return process;
}
