// The programs' drivers end the process on SIGALRM, SIGINT and the other ending signals (after
// removing a half-written file, see Process::PrepareProcess), while libFuzzer runs in the same
// process and needs them itself: SIGALRM for -timeout, SIGINT to stop. Signal handlers belong to
// the whole process, so the signals are held in every thread (HoldEndingSignals, before libFuzzer
// starts its own threads, which inherit the held set) and let through only between runs, once
// libFuzzer's handlers are back: a signal that comes during a run reaches libFuzzer when the
// run is over instead of ending the fuzzer. (A run that never ended would therefore hang the
// fuzzer rather than be reported as a timeout.)
#ifndef KESTRUNE_FUZZ_FUZZER_SIGNALS_H
#define KESTRUNE_FUZZ_FUZZER_SIGNALS_H

#include <signal.h>

#include <vector>

#include "file/process.h"

inline sigset_t EndingSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : EndingSignals()) {
    sigaddset(&set, signal_number);
  }
  return set;
}

// Call from LLVMFuzzerInitialize.
inline void HoldEndingSignals() {
  const sigset_t set = EndingSignalSet();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

// Keeps libFuzzer's handlers across one run of a driver, and lets the held signals through
// once they are back.
class FuzzerSignalsKept {
 public:
  FuzzerSignalsKept() : signals_(EndingSignals()), handlers_(signals_.size()) {
    for (std::size_t i = 0; i < signals_.size(); ++i) {
      sigaction(signals_[i], nullptr, &handlers_[i]);
    }
  }
  ~FuzzerSignalsKept() {
    for (std::size_t i = 0; i < signals_.size(); ++i) {
      sigaction(signals_[i], &handlers_[i], nullptr);
    }
    const sigset_t set = EndingSignalSet();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    sigprocmask(SIG_BLOCK, &set, nullptr);
  }
  FuzzerSignalsKept(const FuzzerSignalsKept&) = delete;
  FuzzerSignalsKept& operator=(const FuzzerSignalsKept&) = delete;

 private:
  std::vector<int> signals_;
  std::vector<struct sigaction> handlers_;
};

#endif
