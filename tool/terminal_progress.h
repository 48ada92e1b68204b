// The progress line of a run that reads a whole movie, on standard error, when standard error is
// a terminal: never otherwise, so that scripts and logs see only the messages on standard
// output.
#ifndef KESTRUNE_TOOL_TERMINAL_PROGRESS_H
#define KESTRUNE_TOOL_TERMINAL_PROGRESS_H

#include <cstdint>

#include "tool/codec_streams.h"
#include "tool/progress_meter.h"

class TerminalProgress {
 public:
  // Starts the clock of the run.
  explicit TerminalProgress(const char* program);
  // Clears the line if End was not called, as when memory runs out.
  ~TerminalProgress();
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

  // Done of total bytes are done: draws the line when the meter says so.
  void Show(std::uint64_t done, std::uint64_t total);
  // For OldMovieReader: shows each read of the old movie.
  ReadProgress OnRead();
  // Clears the line. Call before the run prints its message, which would land behind the line.
  void End();

 private:
  bool on_terminal_;
  ProgressMeter meter_;
};

#endif
