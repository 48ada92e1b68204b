// The tool as a user runs it: messages, exit status and the exact bytes of the rewritten movie.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "movies.h"
#include "run_tool.h"

namespace {

// Runs the tool on small movies built in a scratch folder and checks standard output, standard
// error, exit status and the bytes left on disk. The tests fall into refusals, which must leave
// the movie as it was, and rewrites, whose result is compared with a movie spliced together from
// the old one. Arguments go through the fixture's Run, which works in the same folder that Path
// points into, so a test writes a file by Path and passes its bare name to the tool.
const std::string kUsage = "Kestrune: Syntax: Kestrune xres:yres:fps filename.swf\n";
const std::string kSorry = "Kestrune: Sorry. Kestrune only supports uncompressed SWFs.\n";

// The movie the tool must write, with each piece given: the first eight bytes with FileLength
// set to file_length, then the new FrameSize and FrameRate, then the old movie from body_offset
// on. The expected values in the table below are worked out by hand; they check the splice
// oracle that the other tests use.
Bytes Spliced(const Bytes& old_movie, std::uint32_t file_length, const Bytes& fields,
              std::size_t body_offset) {
  // The old movie must have at least eight bytes and reach body_offset, or these iterators run
  // past its end.
  Bytes out(old_movie.begin(), old_movie.begin() + 8);
  for (int i = 0; i < 4; ++i) {
    // FileLength is little-endian and the cast keeps the low byte of each shift: 10001 (0x2711) is
    // stored as 11 27 00 00.
    out[4 + i] = static_cast<std::uint8_t>(file_length >> (8 * i));
  }
  out.insert(out.end(), fields.begin(), fields.end());
  // The copy starts after the old FrameSize and FrameRate, whose length may differ from the new
  // fields': for a 10-byte RECT that is 8 + 10 + 2 = 20.
  out.insert(out.end(), old_movie.begin() + static_cast<std::ptrdiff_t>(body_offset),
             old_movie.end());
  return out;
}

// GoogleTest builds a new fixture object for each test, so files are shared between the rows of
// one table but not between tests.
class CommandLine : public ::testing::Test {
 protected:
  RunResult Run(const std::vector<std::string>& args) {
    RunOptions options;
    options.folder = folder_.path();
    return RunTool(args, options);
  }
  std::string Path(const std::string& name) const { return folder_ / name; }

  TempFolder folder_;
};

// Refusals are reported on standard output, with nothing on standard error and exit status 1. The
// checks are EXPECT, not ASSERT, so one failing row doesn't hide the others; name tells which row
// it was.
void ExpectFailure(const RunResult& result, const std::string& out, const char* name) {
  EXPECT_EQ(result.out, out) << name;
  EXPECT_EQ(result.err, "") << name;
  EXPECT_EQ(result.exit_status, 1) << name;
}

TEST_F(CommandLine, RefusesBadArgumentsBeforeOpeningTheFile) {
  const Bytes movie = MakeMovie(kHead550x400, 100);
  WriteFile(Path("movie.swf"), movie);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  };
  // The size limit comes from the RECT: coordinates are in twips, 20 to the pixel, and signed
  // fields have at most 31 bits. 53687091 * 20 = 1073741820 is just under 2^30 and fits; 53687092
  // * 20 = 1073741840 doesn't. Rows that name missing.swf expect the argument's message, not the
  // one for a file that can't be opened, which pins the order of the checks.
  const Case cases[] = {
      {"no arguments", {}, kUsage},
      {"size argument alone", {"800:600:30"}, kUsage},
      {"no colons, missing file", {"800x600x30", "missing.swf"}, kUsage},
      {"no colons", {"800x600x30", "movie.swf"}, kUsage},
      {"zero width", {"0:600:30", "movie.swf"}, kUsage},
      {"very negative width saturates", {"-99999999999:600:30", "movie.swf"}, kUsage},
      {"width too large",
       {"53687092:600:30", "movie.swf"},
       "Kestrune: Sorry. The frame size can be at most 53687091 pixels.\n"},
      {"height too large, missing file",
       {"800:53687092:30", "missing.swf"},
       "Kestrune: Sorry. The frame size can be at most 53687091 pixels.\n"},
      {"width beyond 32 bits",
       {"99999999999:600:30", "movie.swf"},
       "Kestrune: Sorry. The frame size can be at most 53687091 pixels.\n"},
      {"frame size is checked before frame rate",
       {"99999999999:600:300", "movie.swf"},
       "Kestrune: Sorry. The frame size can be at most 53687091 pixels.\n"},
      {"frame rate too large",
       {"800:600:256", "movie.swf"},
       "Kestrune: Sorry. The frame rate can be at most 255 frames per second.\n"},
  };
  for (const Case& c : cases) {
    ExpectFailure(Run(c.args), c.out, c.name);
    EXPECT_EQ(ReadFile(Path("movie.swf")), movie) << c.name;
  }
}

TEST_F(CommandLine, AcceptsTheLargestSizeAndRate) {
  WriteFile(Path("movie.swf"), MakeMovie(kHead550x400, 100));
  const RunResult result = Run({"53687091:53687091:255", "movie.swf"});
  EXPECT_EQ(result.exit_status, 0) << result.out;
  // Byte 8 is the first of the RECT, and its top five bits are Nbits: 0xF8 >> 3 = 31, the largest
  // value the field can hold.
  EXPECT_EQ(ReadFile(Path("movie.swf"))[8], 0xF8);  // Nbits 31
}

TEST_F(CommandLine, ReportsFilesThatCannotBeOpened) {
  mkdir(Path("folder.swf").c_str(), 0755);
  // A plain open of a FIFO for reading blocks until a writer comes, and none does here, so a tool
  // that waited would hang this test.
  mkfifo(Path("pipe.swf").c_str(), 0644);
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"missing, path printed verbatim", "no such \"movie\".swf"},
      {"missing in a missing folder", "nowhere/movie.swf"},
      {"a folder", "folder.swf"},
      {"a pipe, without waiting for a writer", "pipe.swf"},
      {"a device", "/dev/null"},
  };
  for (const Case& c : cases) {
    ExpectFailure(Run({"800:600:30", c.path}), "Kestrune: Couldn't open \"" + c.path + "\".\n",
                  c.name);
  }
}

TEST_F(CommandLine, RefusesWhatIsNotAnUncompressedMovie) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string out;
  };
  const std::string incomplete = "Kestrune: \"movie.swf\" is not a complete SWF movie.\n";
  Bytes compressed = MakeMovie(kHead550x400, 100);
  compressed[0] = 'C';
  Bytes lower_case = MakeMovie(kHead550x400, 100);
  lower_case[0] = 'f';
  lower_case[1] = 'w';
  lower_case[2] = 's';
  // Nbits 31 announces a 17-byte RECT, so the header needs 27 bytes.
  Bytes nbits31 = MakeMovie({'F', 'W', 'S', 10, 26, 0, 0, 0, 0xF8}, 26);
  // Three bytes are enough to judge the signature: ABC gets the message about compression, while
  // FW, too short to tell, counts as incomplete. The last two rows are each one byte short of the
  // end of FrameRate: 18 bytes of 19, and 26 of 27.
  const Case cases[] = {
      {"compressed", compressed, kSorry},
      {"lower case signature", lower_case, kSorry},
      {"three other bytes", {'A', 'B', 'C'}, kSorry},
      {"empty", {}, incomplete},
      {"two bytes", {'F', 'W'}, incomplete},
      {"signature only", {'F', 'W', 'S'}, incomplete},
      {"ends before the RECT", {'F', 'W', 'S', 10, 8, 0, 0, 0}, incomplete},
      {"ends inside the FrameRate", Bytes(kHead550x400.begin(), kHead550x400.begin() + 18),
       incomplete},
      {"RECT runs past the end", nbits31, incomplete},
  };
  for (const Case& c : cases) {
    // Each row replaces movie.swf, so the comparison after the run is with that row's own bytes.
    WriteFile(Path("movie.swf"), c.bytes);
    ExpectFailure(Run({"800:600:30", "movie.swf"}), c.out, c.name);
    EXPECT_EQ(ReadFile(Path("movie.swf")), c.bytes) << c.name;
  }
}

// One row of the rewrite table. file_length is the stored FileLength plus the change in the
// header's length, modulo 2^32, and not the size of the file.
struct RewriteCase {
  const char* name;
  Bytes movie;
  std::string argument;
  Bytes fields;               // the new FrameSize and FrameRate
  std::uint32_t file_length;  // FileLength expected in the new movie
  std::size_t body_offset;    // where the old movie's copied part begins
};

TEST_F(CommandLine, RewritesTheHeader) {
  Bytes zero_length = MakeMovie(kHead2000x1500, 100);
  // The stored length is 100, which has only its lowest byte set, so clearing that byte makes the
  // whole field 0.
  zero_length[4] = 0;
  Bytes full_length = MakeMovie(kHead550x400, 100);
  full_length[4] = full_length[5] = full_length[6] = full_length[7] = 0xFF;
  Bytes wrong_length = MakeMovie(kHead550x400, 100);
  wrong_length[4] = 0x10;  // stored 16, real 100
  wrong_length[5] = 0x27;  // 0x2710 = 10000
  // With Nbits 0 the RECT is its five-bit count alone, padded to one byte. FrameRate follows in
  // bytes 9 and 10, so the copied part begins at 11.
  const Bytes nbits0 = MakeMovie({'F', 'W', 'S', 6, 50, 0, 0, 0, 0x00, 0x00, 0x0C, 1, 0}, 50);
  // 5 + 4 * 16 = 69 bits, rounded up to 9 bytes: the same length as the new RECT, so FileLength
  // stays 50.
  const Bytes nbits16 = MakeMovie({'F', 'W', 'S', 6, 50, 0, 0, 0, 0x80}, 50);  // L = 9
  // 5 + 4 * 31 = 129 bits, rounded up to 17 bytes. The old fields take 19 bytes with FrameRate and
  // the new ones 11, so FileLength drops by 8 to 42.
  const Bytes nbits31 = MakeMovie({'F', 'W', 'S', 6, 50, 0, 0, 0, 0xF8}, 50);  // L = 17

  const RewriteCase cases[] = {
      {"header shrinks", MakeMovie(kHead2000x1500, 100), "550:400:24", k550x400At24, 99, 20},
      {"header grows", MakeMovie(kHead550x400, 100), "2000:1500:25", k2000x1500At25, 101, 19},
      {"same length", MakeMovie(kHead550x400, 100), "800:600:30", k800x600At30, 100, 19},
      {"no FrameCount: exactly 10 + L bytes", Bytes(kHead550x400.begin(), kHead550x400.end() - 2),
       "2000:1500:25", k2000x1500At25, 101, 19},
      {"FileLength 0 wraps down", zero_length, "550:400:24", k550x400At24, 0xFFFFFFFF, 20},
      {"FileLength FFFFFFFF wraps up", full_length, "2000:1500:25", k2000x1500At25, 0, 19},
      {"wrong FileLength moves by the same difference", wrong_length, "2000:1500:25",
       k2000x1500At25, 10001, 19},
      {"old Nbits 0", nbits0, "800:600:30", k800x600At30, 50 + 11 - 3, 11},
      {"old Nbits 16", nbits16, "800:600:30", k800x600At30, 50, 19},
      {"old Nbits 31", nbits31, "800:600:30", k800x600At30, 50 + 11 - 19, 27},
  };
  for (const RewriteCase& c : cases) {
    WriteFile(Path("movie.swf"), c.movie);
    const RunResult result = Run({c.argument, "movie.swf"});
    EXPECT_EQ(result.out, GeneratedLine(c.fields) + kDone) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    EXPECT_EQ(result.exit_status, 0) << c.name;
    const Bytes expected = Spliced(c.movie, c.file_length, c.fields, c.body_offset);
    EXPECT_EQ(ReadFile(Path("movie.swf")), expected) << c.name;
    // WithFrameFields works out the length and offset by itself; agreement with the hand-worked
    // row is what lets the other tests rely on it.
    EXPECT_EQ(WithFrameFields(c.movie, c.fields), expected) << c.name << ": the splice oracle";
    // The movie must be alone in the folder afterwards: a run leaves no working file behind.
    EXPECT_EQ(ListFolder(folder_.path()), std::vector<std::string>{"movie.swf"}) << c.name;
  }
}

TEST_F(CommandLine, HandlesMoviesBeyond4GiB) {
  // A sparse file: its size does not fit 32 bits, yet it takes no room on the disk.
  const std::uint64_t size = std::uint64_t{5} << 30;
  WriteFile(Path("large.swf"), kHead550x400);
  // truncate extends the 21-byte head with zeros up to 5 GiB. Without this size the checks below
  // mean nothing, hence ASSERT.
  ASSERT_EQ(truncate(Path("large.swf").c_str(), static_cast<off_t>(size)), 0);
  const RunResult result = Run({"800:600:30", "large.swf"});
  EXPECT_EQ(result.out, GeneratedLine(k800x600At30) + kDone);
  struct stat status {};
  ASSERT_EQ(stat(Path("large.swf").c_str(), &status), 0);
  // Old and new fields are both 11 bytes long, so the size must not change; a size cut to 32 bits
  // would come out as 1 GiB.
  EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), size);
  std::ifstream file(Path("large.swf"), std::ios::binary);
  // Only the head is read back, which spares the test from loading 5 GiB.
  Bytes head(kHead550x400.size());
  file.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  EXPECT_EQ(head, WithFrameFields(kHead550x400, k800x600At30));
}

TEST_F(CommandLine, NamesBeyondAsciiArePrintedAsGiven) {
  const std::string name = "h\xC3\xA9llo_\xD0\xB6.swf";  // "héllo_ж.swf" in UTF-8
  const Bytes movie = MakeMovie(kHead550x400, 100);
  WriteFile(Path(name), movie);
  const RunResult result = Run({"2000:1500:25", name});
  EXPECT_EQ(result.out, GeneratedLine(k2000x1500At25) + kDone);
  EXPECT_EQ(ReadFile(Path(name)), WithFrameFields(movie, k2000x1500At25));
  // The extra letter in front makes a name that doesn't exist in the folder, so the same kind of
  // bytes is checked in the error message too.
  const RunResult missing = Run({"2000:1500:25", "\xD0\xB6" + name});
  EXPECT_EQ(missing.out, "Kestrune: Couldn't open \"\xD0\xB6" + name + "\".\n");
}

TEST_F(CommandLine, IgnoresArgumentsAfterTheFileName) {
  const Bytes movie = MakeMovie(kHead550x400, 100);
  WriteFile(Path("movie.swf"), movie);
  // A valid movie, so it would be rewritten if the tool took the third argument as a file; its
  // unchanged bytes show that it didn't.
  WriteFile(Path("other.swf"), movie);
  const RunResult result = Run({"2000:1500:25", "movie.swf", "other.swf"});
  EXPECT_EQ(result.out, GeneratedLine(k2000x1500At25) + kDone);
  EXPECT_EQ(ReadFile(Path("movie.swf")), WithFrameFields(movie, k2000x1500At25));
  EXPECT_EQ(ReadFile(Path("other.swf")), movie);
}

}  // namespace
