/*
 * Connects the meter to the clock and standard error: Show draws until a write fails, and End,
 * which the destructor also calls, clears the line.
 */
#include "tool/terminal_progress.h"

#include "tool/terminal.h"

TerminalProgress::TerminalProgress(const char* program)
    : on_terminal_(StandardErrorIsTerminal()),
      meter_(StartProgress(program, MonotonicMilliseconds())) {}

TerminalProgress::~TerminalProgress() {
  End();
}

void TerminalProgress::Show(std::uint64_t done, std::uint64_t total) {
  if (!on_terminal_) {
    return;
  }
  const std::string text = AdvanceProgress(meter_, done, total, MonotonicMilliseconds());
  if (!text.empty() && !WriteStandardError(text)) {
    on_terminal_ = false;  // the terminal is gone: the run goes on without the line
  }
}

ReadProgress TerminalProgress::OnRead() {
  // The callback captures this, so it must not outlive the object.
  return [this](std::uint64_t done, std::uint64_t total) { Show(done, total); };
}

void TerminalProgress::End() {
  // This zeroes the width, so a second End writes nothing.
  const std::string text = ClearProgress(meter_);
  if (on_terminal_ && !text.empty()) {
    WriteStandardError(text);
  }
}
