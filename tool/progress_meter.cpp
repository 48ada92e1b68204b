/*
 * Decides when a progress line is due and builds its text. StartProgress records the start time;
 * AdvanceProgress measures against it, formats through ProgressLine and stores the width and time
 * of the drawing. ClearProgress blanks that width and resets it.
 */
#include "tool/progress_meter.h"

#include <algorithm>

namespace {

constexpr std::uint64_t kBytesPerTenthMegabyte = 100000;
constexpr std::uint64_t kMsPerSecond = 1000;

}  // namespace

ProgressMeter StartProgress(const std::string& program, std::int64_t now_ms) {
  ProgressMeter meter;
  meter.program = program;
  meter.started_ms = now_ms;
  return meter;
}

std::string ProgressLine(const std::string& program, std::uint64_t done, std::uint64_t total,
                         std::int64_t elapsed_ms) {
  done = std::min(done, total);
  const std::uint64_t percent = total == 0 ? 100 : done * 100 / total;
  // At least 1, since the speed below divides by it.
  const std::uint64_t ms = elapsed_ms > 0 ? static_cast<std::uint64_t>(elapsed_ms) : 1;
  // Tenths of a megabyte a second, rounded down: done * 10 * 1000 / 1000000 / ms.
  const std::uint64_t tenths = done / (kBytesPerTenthMegabyte / kMsPerSecond * ms);
  // With 18350000 bytes in 1000 ms, tenths is 18350000 / 100000 = 183, printed as 18.3.
  return program + ": " + std::to_string(percent) + "% " + std::to_string(tenths / 10) + "." +
         std::to_string(tenths % 10) + " MB/s";
}

std::string AdvanceProgress(ProgressMeter& meter, std::uint64_t done, std::uint64_t total,
                            std::int64_t now_ms) {
  const std::int64_t elapsed_ms = now_ms - meter.started_ms;
  if (elapsed_ms < kProgressDelayMs) {
    return "";
  }
  // Width 0 means no line is shown, so the first drawing skips the interval.
  if (meter.width > 0 && now_ms - meter.drawn_ms < kProgressIntervalMs) {
    return "";
  }
  const std::string line = ProgressLine(meter.program, done, total, elapsed_ms);
  std::string text = "\r" + line;
  if (line.size() < meter.width) {
    text.append(meter.width - line.size(), ' ');
  }
  // Never shrinks here, so the padding covers the widest line drawn.
  meter.width = std::max(meter.width, line.size());
  meter.drawn_ms = now_ms;
  return text;
}

std::string ClearProgress(ProgressMeter& meter) {
  if (meter.width == 0) {
    return "";
  }
  std::string text = "\r" + std::string(meter.width, ' ') + "\r";
  meter.width = 0;
  return text;
}
