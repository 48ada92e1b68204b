// The process the programs run in, as the file layer needs it: readied once before anything is
// printed, its ending signals made to remove the run's new files, held while a step must not be
// cut in two, and its clock and its user. Apart from the file seam (file_system.h), which holds
// only calls on files and folders; one implementation per platform (process_posix.cpp,
// process_windows.cpp), and a scripted one in the tests.
#ifndef KESTRUNE_FILE_PROCESS_H
#define KESTRUNE_FILE_PROCESS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class Process {
 public:
  virtual ~Process() = default;

  // Readies the process: a closed output or a file size limit makes a call fail instead of
  // ending the process. Call once, before anything is printed.
  virtual void PrepareProcess() = 0;
  // From now on, an ending signal removes the files the run has registered (new_files.h) before
  // the process ends. Called before the first file is registered: a run that names no file
  // never pays for the handlers.
  virtual void RemoveNewFilesOnEndingSignals() = 0;

  // While held, the signals that would end the run wait, and take effect once released.
  // Nested holds count.
  virtual void HoldInterruptions() = 0;
  virtual void ReleaseInterruptions() = 0;

  // The time now, in the unit of FileFacts::modified, and how many of that unit make a second.
  virtual std::int64_t Now() = 0;
  virtual std::int64_t TicksPerSecond() = 0;
  // Waits for that many of the unit of Now().
  virtual void Sleep(std::int64_t ticks) = 0;

  // The user ID the run acts as, and a user's name as a message gives it.
  virtual std::uint64_t RunnerId() = 0;
  virtual std::string UserName(std::uint64_t owner) = 0;
  // Whether the run has the superuser's privilege over every file, and whether the runner is a
  // member of the group.
  virtual bool Privileged() = 0;
  virtual bool RunnerInGroup(std::uint64_t group) = 0;

  // Fills data with bytes from the system's source of randomness: a transaction's ID.
  virtual void FillRandom(std::uint8_t* data, std::size_t length) = 0;
};

// The process of the programs: the operating system's own.
Process& SystemProcess();

// Holds interruptions for as long as it lives, so that no early return or exception leaves
// them held.
class InterruptionsHeld {
 public:
  explicit InterruptionsHeld(Process& process) : process_(process) { process_.HoldInterruptions(); }
  ~InterruptionsHeld() { process_.ReleaseInterruptions(); }
  InterruptionsHeld(const InterruptionsHeld&) = delete;
  InterruptionsHeld& operator=(const InterruptionsHeld&) = delete;

 private:
  Process& process_;
};

#if defined(_WIN32)
// Files on Windows are told apart by their access control lists, not by an owner ID: every file
// the run can open counts as the runner's own, under this ID.
constexpr std::uint64_t kWindowsRunnerId = 1;
#else
// The signals whose default action ends the process and that a user or a system may send it:
// every signal but SIGKILL and SIGSTOP, the faults that a program's own bug raises (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS), the ones ignored or stopping by default, and SIGPIPE
// and SIGXFSZ, which the programs ignore so that a closed output or a file size limit makes a
// call fail. The real-time signals are among them.
std::vector<int> EndingSignals();
#endif

#endif
