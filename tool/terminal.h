// What the progress line needs of the system: whether standard error is a terminal, a clock,
// and a write to standard error. The one place in the programs with platform differences of
// their own (isatty on POSIX, GetConsoleMode on Windows).
#ifndef KESTRUNE_TOOL_TERMINAL_H
#define KESTRUNE_TOOL_TERMINAL_H

#include <cstdint>
#include <string>

// True when standard error is a terminal (on Windows, a console) that a person watches; false
// for a file, a pipe, or the null device.
bool StandardErrorIsTerminal();

// Milliseconds on a clock that only goes forward, from an arbitrary start.
std::int64_t MonotonicMilliseconds();

// Writes text to standard error at once. False when it could not be written.
bool WriteStandardError(const std::string& text);

#endif
