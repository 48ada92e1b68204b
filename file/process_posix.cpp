// The process on POSIX systems: its standard descriptors, its ending signals, the holds that
// block them, its clock and its user.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "file/new_files.h"
#include "file/process.h"

namespace {

// Each thread's own holds: how deep, and the signal mask it had before the first.
thread_local int t_hold_depth = 0;
thread_local sigset_t t_mask_before_hold;
sigset_t g_ending_set;
// A hold blocks the ending signals on its own thread only, while a signal sent to the process
// goes to any thread that does not block it. So the holds are also counted over the process:
// an ending signal that comes while any thread holds is noted, and the last hold to end sends it
// again. Lock-free atomics, which a signal handler may use.
std::atomic<int> g_threads_holding{0};
std::atomic<int> g_ending_signal{0};

bool EndsTheProcessWhenSent(int signal_number) {
  switch (signal_number) {
    case SIGKILL:
    case SIGSTOP:
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
    case SIGTRAP:
    case SIGSYS:
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGPIPE:
    case SIGXFSZ:
      return false;
    default:
      return true;
  }
}

void RemoveNewFilesAndEnd(int signal_number) {
  g_ending_signal.store(signal_number);
  if (g_threads_holding.load() > 0) {
    return;  // a step that must not be cut in two is under way: its end sends the signal again
  }
  RemoveRegisteredFiles();
  (void)signal(signal_number, SIG_DFL);
  (void)raise(signal_number);  // delivered, with its default action, once the handler returns
}

// Ends this thread's hold; the last over the process sends again an ending signal that came
// meanwhile.
void EndHold() {
  const bool last = g_threads_holding.fetch_sub(1) == 1;
  pthread_sigmask(SIG_SETMASK, &t_mask_before_hold, nullptr);
  const int noted = g_ending_signal.load();
  if (last && noted != 0) {
    (void)kill(getpid(), noted);  // to any thread that takes it, which then ends the run
  }
}

void RemoveNewFilesAtExit() {
  RemoveRegisteredFiles();
}

// Opens the descriptors 0, 1 and 2 that are closed on /dev/null, before any file is opened, so
// that no file the run opens takes their place and receives what is written to them. They are
// opened for reading only, so that a message to a closed output still fails.
void OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      (void)open("/dev/null", O_RDONLY | O_NOCTTY);
    }
  }
}

class PosixProcess final : public Process {
 public:
  void PrepareProcess() override {
    OpenClosedStandardDescriptors();
    (void)signal(SIGPIPE, SIG_IGN);
    (void)signal(SIGXFSZ, SIG_IGN);
    sigemptyset(&g_ending_set);
    const std::vector<int> ending = EndingSignals();
    for (int signal_number : ending) {
      sigaddset(&g_ending_set, signal_number);
    }
    static const bool at_exit = std::atexit(RemoveNewFilesAtExit) == 0;
    (void)at_exit;
  }

  // One call a signal: the handler goes in, and where the signal was ignored (a run under
  // nohup or similar), which it cannot end the run, the ignoring comes back.
  void RemoveNewFilesOnEndingSignals() override {
    struct sigaction handler {};
    handler.sa_handler = RemoveNewFilesAndEnd;
    handler.sa_mask = g_ending_set;
    for (int signal_number : EndingSignals()) {
      struct sigaction before {};
      if (sigaction(signal_number, &handler, &before) == 0 && before.sa_handler == SIG_IGN) {
        (void)sigaction(signal_number, &before, nullptr);
      }
    }
  }

  // The count goes up before the noted signal is looked at, as the handler notes the signal
  // before it looks at the count: one of the two always sees the other.
  void HoldInterruptions() override {
    if (t_hold_depth++ != 0) {
      return;
    }
    pthread_sigmask(SIG_BLOCK, &g_ending_set, &t_mask_before_hold);
    g_threads_holding.fetch_add(1);
    if (g_ending_signal.load() != 0) {
      // The run is ending: no new step starts.
      EndHold();
      for (;;) {
        (void)pause();
      }
    }
  }

  void ReleaseInterruptions() override {
    if (--t_hold_depth == 0) {
      EndHold();
    }
  }

  std::int64_t Now() override {
    struct timespec now {};
    (void)clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  }

  std::int64_t TicksPerSecond() override { return 1000000000; }

  void Sleep(std::int64_t ticks) override {
    struct timespec wait {};
    wait.tv_sec = static_cast<time_t>(ticks / 1000000000);
    wait.tv_nsec = static_cast<long>(ticks % 1000000000);
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
  }

  std::uint64_t RunnerId() override { return static_cast<std::uint64_t>(geteuid()); }

  bool Privileged() override { return geteuid() == 0; }

  bool RunnerInGroup(std::uint64_t group) override {
    if (static_cast<std::uint64_t>(getegid()) == group) {
      return true;
    }
    gid_t groups[256];
    const int count = getgroups(256, groups);
    return std::any_of(groups, groups + (count > 0 ? count : 0), [group](gid_t member) {
      return static_cast<std::uint64_t>(member) == group;
    });
  }
  void FillRandom(std::uint8_t* data, std::size_t length) override {
    std::random_device source;
    for (std::size_t i = 0; i < length; ++i) {
      data[i] = static_cast<std::uint8_t>(source());
    }
  }

  // Read into a buffer of its own, so that readers on several threads never share one.
  std::string UserName(std::uint64_t owner) override {
    struct passwd user {};
    std::vector<char> buffer(16384, '\0');
    struct passwd* found = nullptr;
    return getpwuid_r(static_cast<uid_t>(owner), &user, buffer.data(), buffer.size(), &found) ==
                       0 &&
                   found != nullptr && user.pw_name != nullptr
               ? std::string(user.pw_name)
               : "user " + std::to_string(owner);
  }
};

}  // namespace

std::vector<int> EndingSignals() {
  std::vector<int> ending;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    const bool realtime = signal_number >= SIGRTMIN && signal_number <= SIGRTMAX;
    const bool standard = signal_number < 32;
    if ((realtime || standard) && EndsTheProcessWhenSent(signal_number)) {
      ending.push_back(signal_number);
    }
  }
  return ending;
}

Process& SystemProcess() {
  static PosixProcess process;
  return process;
}
