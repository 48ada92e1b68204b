// The progress line of a long run, as xz -v and zstd draw theirs: when it shows, what it says,
// and how it is cleared. Pure: the caller gives the time, on any clock that counts milliseconds
// forward, and writes the text it gets back to the terminal.
#ifndef KESTRUNE_TOOL_PROGRESS_METER_H
#define KESTRUNE_TOOL_PROGRESS_METER_H

#include <cstddef>
#include <cstdint>
#include <string>

// A run shorter than this shows no line at all.
constexpr std::int64_t kProgressDelayMs = 1000;
// The line is redrawn at most this often: a few times a second.
constexpr std::int64_t kProgressIntervalMs = 250;

struct ProgressMeter {
  std::string program;
  std::int64_t started_ms = 0;
  std::int64_t drawn_ms = 0;  // when the line was last drawn
  std::size_t width = 0;      // the widest line drawn since it was last cleared; 0: none shown
};

ProgressMeter StartProgress(const std::string& program, std::int64_t now_ms);

// "Kestrune-pack: 42% 18.3 MB/s": the share of total that is done, and the average speed since
// the start in millions of bytes a second.
std::string ProgressLine(const std::string& program, std::uint64_t done, std::uint64_t total,
                         std::int64_t elapsed_ms);

// The text that brings the terminal up to date once done of total bytes are done at now_ms:
// the line drawn over the one before ("\r", the line, spaces over what is left of a longer
// one), or nothing when it is too early to show the line or to redraw it.
std::string AdvanceProgress(ProgressMeter& meter, std::uint64_t done, std::uint64_t total,
                            std::int64_t now_ms);

// The text that leaves the terminal's line empty, the cursor at its start ("\r", spaces, "\r"),
// or nothing when no line is shown.
std::string ClearProgress(ProgressMeter& meter);

#endif
