// The progress line's rules on a fake clock: when it shows, what it says, how often it is
// redrawn, and that it leaves the terminal's line empty at the end.
#include "tool/progress_meter.h"

#include <gtest/gtest.h>

#include "terminal_screen.h"

namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

TEST(ProgressLine, SaysThePercentDoneAndTheAverageSpeed) {
  struct Case {
    const char* name;
    std::uint64_t done;
    std::uint64_t total;
    std::int64_t elapsed_ms;
    std::string line;
  };
  const Case cases[] = {
      {"the example", 18300000, 43500000, 1000, "P: 42% 18.3 MB/s"},
      {"both rounded down", 999, 1000, 1000, "P: 99% 0.0 MB/s"},
      {"a tenth of a megabyte", 250000, 1000000, 2500, "P: 25% 0.1 MB/s"},
      {"all done", 5000000, 5000000, 2000, "P: 100% 2.5 MB/s"},
      {"nothing to do", 0, 0, 1500, "P: 100% 0.0 MB/s"},
      {"more read than the size", 7000000, 5000000, 1000, "P: 100% 5.0 MB/s"},
      {"no time elapsed, taken as 1 ms", 1000000, 2000000, 0, "P: 50% 1000.0 MB/s"},
      {"4 GiB in 2 seconds", 4 * kGiB, 4 * kGiB, 2000, "P: 100% 2147.4 MB/s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProgressLine("P", c.done, c.total, c.elapsed_ms), c.line) << c.name;
  }
}

// One call of AdvanceProgress at a time on the fake clock, and the text it must give.
struct Step {
  const char* name;
  std::int64_t now_ms;
  std::uint64_t done;
  std::string text;
};

TEST(ProgressMeter, ShowsAfterASecondAndRedrawsAFewTimesASecond) {
  constexpr std::int64_t kStart = 50000;
  constexpr std::uint64_t kTotal = 100000000;
  ProgressMeter meter = StartProgress("Kestrune-pack", kStart);
  const Step steps[] = {
      {"at once", kStart, 0, ""},
      {"just before a second", kStart + kProgressDelayMs - 1, 20000000, ""},
      {"after a second", kStart + kProgressDelayMs, 20000000, "\rKestrune-pack: 20% 20.0 MB/s"},
      {"too soon to redraw", kStart + 1249, 24000000, ""},
      {"a quarter second on", kStart + 1250, 25000000, "\rKestrune-pack: 25% 20.0 MB/s"},
      // Slower and so shorter: a space covers the last character of the longer line.
      {"a shorter line", kStart + 4000, 36000000, "\rKestrune-pack: 36% 9.0 MB/s "},
      {"later", kStart + 4100, 37000000, ""},
      {"a longer line", kStart + 5000, 100000000, "\rKestrune-pack: 100% 20.0 MB/s"},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(AdvanceProgress(meter, step.done, kTotal, step.now_ms), step.text) << step.name;
  }
  EXPECT_EQ(ClearProgress(meter), "\r" + std::string(29, ' ') + "\r");
  EXPECT_EQ(ClearProgress(meter), "") << "cleared twice";
}

TEST(ProgressMeter, ARunShorterThanASecondLeavesTheTerminalAlone) {
  ProgressMeter meter = StartProgress("Kestrune-unpack", 0);
  for (std::int64_t now_ms = 0; now_ms < kProgressDelayMs; now_ms += 100) {
    EXPECT_EQ(AdvanceProgress(meter, static_cast<std::uint64_t>(now_ms), 1000, now_ms), "")
        << now_ms << " ms";
  }
  EXPECT_EQ(ClearProgress(meter), "");
}

// What the terminal shows, line after line: always the latest line whole, and nothing at the
// end, whatever the lengths of the lines before.
TEST(ProgressMeter, TheTerminalShowsTheLatestLineAndNothingAtTheEnd) {
  ProgressMeter meter = StartProgress("Kestrune-pack", 0);
  const std::uint64_t total = 1000 * kGiB;
  std::string sent;
  // The speed falls from thousands of megabytes a second to under one, then rises again.
  const std::uint64_t done_by_second[] = {4 * kGiB,     5 * kGiB,   5 * kGiB + 1,
                                          5 * kGiB + 2, 300 * kGiB, total};
  std::int64_t now_ms = 0;
  for (const std::uint64_t done : done_by_second) {
    now_ms += 1000;
    sent += AdvanceProgress(meter, done, total, now_ms);
    EXPECT_EQ(VisibleLine(sent), ProgressLine("Kestrune-pack", done, total, now_ms))
        << "at " << now_ms << " ms";
  }
  sent += ClearProgress(meter);
  EXPECT_EQ(VisibleLine(sent), "");
  EXPECT_EQ(sent.back(), '\r') << "the cursor goes back to the start of the line";
}

}  // namespace
