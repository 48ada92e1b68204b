// Movies made by other software still play after Kestrune has changed them: ffmpeg writes an
// uncompressed SWF movie with video and sound, Kestrune changes its header, and ffprobe must
// read the new frame rate and every frame as before. Packed by Kestrune-pack, the movie still
// plays, and Kestrune-unpack gives back the movie ffmpeg wrote. Packed, then changed by
// Kestrune-set, it plays at the new rate.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "movies.h"
#include "run_tool.h"
#include "swf/frame_header.h"
#include "swf/movie_header.h"

namespace {

struct StreamCounts {
  std::string video_rate;  // as ffprobe prints it, "25/1"
  std::string video_frames;
  std::string audio_frames;
};

class RealMovies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!CommandExists("ffmpeg") || !CommandExists("ffprobe")) {
      return;
    }
    folder_ = new TempFolder();
    RunOptions options;
    options.folder = folder_->path();
    const RunResult made = RunCommand({"ffmpeg",
                                       "-v",
                                       "error",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "testsrc=size=320x240:rate=10",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "sine",
                                       "-t",
                                       "2",
                                       "-c:v",
                                       "flv1",
                                       "-c:a",
                                       "libmp3lame",
                                       "-ar",
                                       "22050",
                                       "original.swf"},
                                      options);
    if (made.exit_status != 0) {
      made_error_ = new std::string(made.err);
    }
  }

  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
    delete made_error_;
    made_error_ = nullptr;
  }

  void SetUp() override {
    if (folder_ == nullptr) {
      if (InCi()) {
        FAIL() << "ffmpeg and ffprobe must be installed in CI";
      }
      GTEST_SKIP() << "ffmpeg or ffprobe is not installed: real movies are not tried";
    }
    ASSERT_EQ(made_error_, nullptr) << "ffmpeg could not make the movie: " << *made_error_;
  }

  static StreamCounts Probe(const std::string& name) {
    RunOptions options;
    options.folder = folder_->path();
    const RunResult probed =
        RunCommand({"ffprobe", "-v", "error", "-count_frames", "-of", "csv=p=0", "-show_entries",
                    "stream=codec_type,r_frame_rate,nb_read_frames", name},
                   options);
    StreamCounts counts;
    std::istringstream lines(probed.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string type, rate, frames;
      std::getline(fields, type, ',');
      std::getline(fields, rate, ',');
      std::getline(fields, frames, ',');
      if (type == "video") {
        counts.video_rate = rate;
        counts.video_frames = frames;
      } else if (type == "audio") {
        counts.audio_frames = frames;
      }
    }
    return counts;
  }

  static TempFolder* folder_;
  static std::string* made_error_;
};

TempFolder* RealMovies::folder_ = nullptr;
std::string* RealMovies::made_error_ = nullptr;

TEST_F(RealMovies, StillPlayAfterTheHeaderChanges) {
  const Bytes original = ReadFile(*folder_ / "original.swf");
  ASSERT_EQ(CheckMovieHeader(original.data(), original.size(), original.size()),
            HeaderCheck::kComplete);
  const StreamCounts before = Probe("original.swf");
  ASSERT_FALSE(before.video_frames.empty()) << "ffprobe found no video stream";
  ASSERT_FALSE(before.audio_frames.empty()) << "ffprobe found no audio stream";

  struct Case {
    const char* name;
    std::string argument;
    std::int32_t xres, yres, fps;
    int length_change;  // of the header, in bytes
  };
  // ffmpeg's 320 x 240 frame has a 14-bit RECT, 8 bytes long.
  const Case cases[] = {
      {"same length", "400:300:25", 400, 300, 25, 0},
      {"header grows", "2000:1500:30", 2000, 1500, 30, 2},
      {"header shrinks", "1:1:5", 1, 1, 5, -4},
  };
  RunOptions options;
  options.folder = folder_->path();
  for (const Case& c : cases) {
    WriteFile(*folder_ / "movie.swf", original);
    const RunResult result = RunTool({c.argument, "movie.swf"}, options);
    ASSERT_EQ(result.exit_status, 0) << c.name << ": " << result.out;

    const Bytes fields = EncodeFrameHeader(c.xres, c.yres, c.fps);
    const Bytes changed = ReadFile(*folder_ / "movie.swf");
    EXPECT_EQ(changed.size(), original.size() + c.length_change) << c.name;
    EXPECT_EQ(changed, WithFrameFields(original, fields))
        << c.name << ": every byte after the header must be the original's";

    const StreamCounts after = Probe("movie.swf");
    EXPECT_EQ(after.video_rate, std::to_string(c.fps) + "/1") << c.name;
    EXPECT_EQ(after.video_frames, before.video_frames) << c.name;
    EXPECT_EQ(after.audio_frames, before.audio_frames) << c.name;
  }
}

// The CWS movie zlib itself makes of movie at its best level, with no program of ours involved.
Bytes ZlibCws(const Bytes& movie) {
  uLongf length = compressBound(static_cast<uLong>(movie.size()));
  Bytes cws(8 + length);
  std::copy(movie.begin(), movie.begin() + 8, cws.begin());
  cws[0] = 'C';
  EXPECT_EQ(
      compress2(cws.data() + 8, &length, movie.data() + 8, static_cast<uLong>(movie.size() - 8), 9),
      Z_OK);
  cws.resize(8 + length);
  return cws;
}

TEST_F(RealMovies, StillPlayPackedAndComeBackUnpacked) {
  const Bytes original = ReadFile(*folder_ / "original.swf");
  const StreamCounts before = Probe("original.swf");
  ASSERT_FALSE(before.video_frames.empty()) << "ffprobe found no video stream";
  RunOptions options;
  options.folder = folder_->path();

  WriteFile(*folder_ / "movie.swf", original);
  RunResult result = RunProgram("Kestrune-pack", {"movie.swf"}, options);
  ASSERT_EQ(result.out, "Kestrune-pack: Done.\n");
  ASSERT_EQ(ReadFile(*folder_ / "movie.swf")[0], 'C');
  // ffmpeg's demuxer drops what zlib gives it in the call that ends the stream, so it reads the
  // last frames of no CWS movie, whoever made it: the measure is the CWS movie zlib itself makes.
  WriteFile(*folder_ / "zlib.swf", ZlibCws(original));
  const StreamCounts measure = Probe("zlib.swf");
  const StreamCounts packed = Probe("movie.swf");
  EXPECT_EQ(packed.video_rate, before.video_rate);
  EXPECT_FALSE(packed.video_frames.empty()) << "ffprobe reads no video from the CWS movie";
  EXPECT_EQ(packed.video_frames, measure.video_frames);
  EXPECT_EQ(packed.audio_frames, measure.audio_frames);
  result = RunProgram("Kestrune-unpack", {"movie.swf"}, options);
  ASSERT_EQ(result.out, "Kestrune-unpack: Done.\n");
  EXPECT_TRUE(ReadFile(*folder_ / "movie.swf") == original) << "CWS: not the movie ffmpeg wrote";

  // ZWS needs version 13. Below it the movie is refused as it is; the test then moves the
  // Version up to 13 itself, which changes nothing else in the movie.
  Bytes version13 = original;
  if (original[3] < 13) {
    WriteFile(*folder_ / "movie.swf", original);
    result = RunProgram("Kestrune-pack", {"--lzma", "movie.swf"}, options);
    EXPECT_EQ(result.out,
              "Kestrune-pack: Sorry. A ZWS movie needs SWF version 13 or later; "
              "\"movie.swf\" is version " +
                  std::to_string(original[3]) + ".\n");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(ReadFile(*folder_ / "movie.swf") == original) << "refused, yet changed";
    version13[3] = 13;
  }
  WriteFile(*folder_ / "movie.swf", version13);
  result = RunProgram("Kestrune-pack", {"--lzma", "movie.swf"}, options);
  ASSERT_EQ(result.out, "Kestrune-pack: Done.\n");
  ASSERT_EQ(ReadFile(*folder_ / "movie.swf")[0], 'Z');
  result = RunProgram("Kestrune-unpack", {"movie.swf"}, options);
  ASSERT_EQ(result.out, "Kestrune-unpack: Done.\n");
  EXPECT_TRUE(ReadFile(*folder_ / "movie.swf") == version13) << "ZWS: not the movie packed";
  const StreamCounts unpacked = Probe("movie.swf");
  EXPECT_EQ(unpacked.video_rate, before.video_rate);
  EXPECT_EQ(unpacked.video_frames, before.video_frames);
  EXPECT_EQ(unpacked.audio_frames, before.audio_frames);
}

TEST_F(RealMovies, StillPlayAtTheNewRateAfterKestruneSetChangesThePackedMovie) {
  const Bytes original = ReadFile(*folder_ / "original.swf");
  const StreamCounts before = Probe("original.swf");
  ASSERT_FALSE(before.video_frames.empty()) << "ffprobe found no video stream";
  ASSERT_FALSE(before.audio_frames.empty()) << "ffprobe found no audio stream";
  RunOptions options;
  options.folder = folder_->path();
  WriteFile(*folder_ / "movie.swf", original);
  ASSERT_EQ(RunProgram("Kestrune-pack", {"movie.swf"}, options).out, "Kestrune-pack: Done.\n");
  const RunResult set =
      RunProgram("Kestrune-set", {"--rate", "25", "--size", "640x480", "movie.swf"}, options);
  ASSERT_EQ(set.exit_status, 0) << set.out;
  ASSERT_EQ(ReadFile(*folder_ / "movie.swf")[0], 'C') << "Kestrune-set must keep the CWS form";
  // The same fields as Kestrune writes them, every byte after them the original's.
  const Bytes expected = WithFrameFields(original, EncodeFrameHeader(640, 480, 25));

  // As packed, measured against the CWS movie zlib itself makes of the expected movie, as ffmpeg
  // reads the last frames of no CWS movie.
  WriteFile(*folder_ / "zlib.swf", ZlibCws(expected));
  const StreamCounts measure = Probe("zlib.swf");
  const StreamCounts packed = Probe("movie.swf");
  EXPECT_EQ(packed.video_rate, "25/1");
  EXPECT_FALSE(packed.video_frames.empty()) << "ffprobe reads no video from the CWS movie";
  EXPECT_EQ(packed.video_frames, measure.video_frames);
  EXPECT_EQ(packed.audio_frames, measure.audio_frames);

  // Unpacked, every frame of the movie ffmpeg wrote, at the new rate.
  ASSERT_EQ(RunProgram("Kestrune-unpack", {"movie.swf"}, options).out, "Kestrune-unpack: Done.\n");
  EXPECT_TRUE(ReadFile(*folder_ / "movie.swf") == expected) << "not the movie ffmpeg wrote";
  const StreamCounts unpacked = Probe("movie.swf");
  EXPECT_EQ(unpacked.video_rate, "25/1");
  EXPECT_EQ(unpacked.video_frames, before.video_frames);
  EXPECT_EQ(unpacked.audio_frames, before.audio_frames);
}

}  // namespace
