// Kestrune-set on the scripted file system, in-process: a background colour further in than the
// head rewritten in place, and what a failing write leaves of it; and every movie of a run done
// on its own.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "fake_file_system.h"
#include "tool/set_options.h"

namespace {

// Version 10, 550 x 400 pixels (a RECT of 9 bytes), 24 fps, FrameCount 1, then a DoAction of 40
// bytes, which puts the SetBackgroundColor after it beyond the head, a SetBackgroundColor of
// white, ShowFrame and End.
FakeBytes MovieWithBackground() {
  // The RECT takes bytes 8 to 16, the rate bytes 17 and 18 (0x1800, low byte first) and FrameCount
  // bytes 19 and 20, so the first tag starts at 21. The tests below rely on these positions.
  FakeBytes movie = {'F',  'W',  'S',  0x0A, 0,    0,    0,    0,    0x78, 0x00, 0x05,
                     0x5F, 0x00, 0x00, 0x0F, 0xA0, 0x00, 0x00, 0x18, 0x01, 0x00};
  movie.push_back((12 << 6 | 40) & 0xFF);  // DoAction, 40 bytes
  movie.push_back((12 << 6 | 40) >> 8);
  movie.insert(movie.end(), 40, 0x00);
  const FakeBytes tail = {0x43, 0x02, 0xFF, 0xFF, 0xFF, 0x40, 0x00, 0x00, 0x00};
  movie.insert(movie.end(), tail.begin(), tail.end());
  // FileLength is set last, once every tag is in. The movie is 21 + 42 + 9 = 72 bytes, so the low
  // byte holds it all; a movie of 256 bytes or more would need the other three as well.
  movie[4] = static_cast<std::uint8_t>(movie.size());
  return movie;
}

// The colour's offset in MovieWithBackground.
constexpr std::size_t kColourOffset = 21 + 2 + 40 + 2;

struct Outcome {
  int status;
  std::string out;
};

// Runs the tool's main function in this process on the fake file system and keeps its status and
// its text.
Outcome RunSet(FakeFileSystem& fs, std::vector<std::string> args) {
  // The program name goes in before any pointer is taken: argv points into the strings of args,
  // which must not move or change until SetMain returns.
  args.insert(args.begin(), "Kestrune-set");
  std::vector<const char*> argv;
  for (const std::string& arg : args) {
    argv.push_back(arg.c_str());
  }
  std::ostringstream out;
  const int status = SetMain(static_cast<int>(argv.size()), argv.data(), out, fs);
  return {status, out.str()};
}

// Works on its own copy, and the length stays the same, so FileLength still holds.
FakeBytes WithColour(FakeBytes movie, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  movie[kColourOffset] = r;
  movie[kColourOffset + 1] = g;
  movie[kColourOffset + 2] = b;
  return movie;
}

TEST(SetFileLayer, ABackgroundBeyondTheHeadIsRewrittenInPlaceAndPutBackWhereItFails) {
  struct Case {
    const char* name;
    // The calls to fail, by kind and count: the first kWriteAt is the new colour, the second puts
    // the old bytes back.
    std::vector<CallSeen> fails;
    int status;
    std::string out;
    bool changed;
  };
  const std::string done =
      "Kestrune-set: \"m.swf\": background #FFFFFF -> #102030; changed in place.\n";
  const Case cases[] = {
      {"a clean run", {}, 0, done, true},
      {"the write fails, the put-back works",
       {{Call::kWriteAt, 1}},
       1,
       "Kestrune-set: Couldn't write \"m.swf\".\n",
       false},
      {"the write and the put-back fail",
       {{Call::kWriteAt, 1}, {Call::kWriteAt, 2}},
       2,
       "Kestrune-set: Couldn't write \"m.swf\". Its old bytes from offset 65 were FF FF FF.\n",
       false},
  };
  for (const Case& c : cases) {
    FakeFileSystem fs;
    fs.AddFile("m.swf", MovieWithBackground());
    std::vector<int> steps;
    for (const CallSeen& call : c.fails) {
      // The failures are set before the run, and their step numbers are kept to ask afterwards
      // whether each one was reached.
      steps.push_back(fs.FailCall(call));
    }
    const Outcome outcome = RunSet(fs, {"--background", "102030", "m.swf"});
    for (const int step : steps) {
      EXPECT_TRUE(fs.Fired(step)) << c.name;
    }
    EXPECT_EQ(outcome.status, c.status) << c.name;
    EXPECT_EQ(outcome.out, c.out) << c.name;
    // With status 2 the put-back failed too, so the file's content is not judged; the message with
    // the old bytes and their offset, 21 + 2 + 40 + 2 = 65, is what is checked instead.
    if (c.changed) {
      EXPECT_EQ(fs.Content("m.swf"), WithColour(MovieWithBackground(), 0x10, 0x20, 0x30)) << c.name;
    } else if (c.status == 1) {
      EXPECT_EQ(fs.Content("m.swf"), MovieWithBackground()) << c.name;
    }
    // In place: the movie keeps its file, and no other is made.
    EXPECT_EQ(fs.Names(fs.movies()), std::vector<std::string>{"m.swf"}) << c.name;
  }
}

TEST(SetFileLayer, EachMovieIsDoneOnItsOwnAndTheWorstStatusIsTheRunsOwn) {
  FakeFileSystem fs;
  fs.AddFile("a.swf", MovieWithBackground());
  fs.AddFile("bad.swf", {'X', 'Y', 'Z'});
  fs.AddFile("c.swf", MovieWithBackground());
  // A second name for the same file. It must be recognised, so that the movie is not done twice.
  fs.Link("c.swf", "c-again.swf");
  const Outcome outcome =
      RunSet(fs, {"--rate", "30", "a.swf", "bad.swf", "missing.swf", "c.swf", "c-again.swf"});
  EXPECT_EQ(outcome.out,
            "Kestrune-set: \"a.swf\": rate 24 -> 30; changed in place.\n"
            "Kestrune-set: \"bad.swf\" is not an SWF movie.\n"
            "Kestrune-set: Couldn't open \"missing.swf\".\n"
            "Kestrune-set: \"c.swf\": rate 24 -> 30; changed in place.\n"
            "Kestrune-set: \"c-again.swf\" is the same file as \"c.swf\"; it is done once.\n");
  // The two changed movies alone would give 0; the file that is no movie and the missing one raise
  // the run's status to 1, without stopping the movies after them.
  EXPECT_EQ(outcome.status, 1);
  FakeBytes thirty = MovieWithBackground();
  // 30 fps is 0x1E00, stored low byte first. Comparing the whole movie also shows that nothing but
  // the rate changed.
  thirty[17] = 0x00;
  thirty[18] = 0x1E;
  EXPECT_EQ(fs.Content("a.swf"), thirty);
  EXPECT_EQ(fs.Content("c.swf"), thirty);
  EXPECT_EQ(fs.Content("bad.swf"), (FakeBytes{'X', 'Y', 'Z'}));
}

// Both RECTs need 15 bits a field (550 pixels are 11000 twips, 800 are 16000), so the new size
// takes the same 9 bytes and the report can say "in place".
TEST(SetFileLayer, ADryRunOpensNothingForWriting) {
  FakeFileSystem fs;
  fs.AddFile("m.swf", MovieWithBackground());
  const Outcome outcome =
      RunSet(fs, {"-n", "--size", "800x600", "--background", "000000", "m.swf"});
  EXPECT_EQ(outcome.out,
            "Kestrune-set: \"m.swf\": size 550x400 -> 800x600, background #FFFFFF -> #000000; "
            "would be changed in place.\n");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(fs.Count(Call::kWriteAt), 0);
  // A dry run doesn't take the lock either.
  EXPECT_EQ(fs.Count(Call::kLock), 0);
  EXPECT_EQ(fs.Content("m.swf"), MovieWithBackground());
}

}  // namespace
