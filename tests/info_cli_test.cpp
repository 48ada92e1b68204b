// Kestrune-info as a user runs it: one line or JSON object per movie, in order, Python's own
// reading of the same bytes as the judge of the fields, every problem --check reports, and the
// shared lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "run_tool.h"
#include "strace_run.h"
#include "swf/compressed_header.h"
#include "swf/compression.h"
#include "swf/movie_header.h"
#include "swf/tag_reader.h"
#include "zlib_deflate.h"

namespace {

// The program under test, and the words that open each plain-text line it writes to standard
// output. JSON lines carry no prefix, so tests that compare JSON do not use kPrefix.
const std::string kInfo = "Kestrune-info";
const std::string kPrefix = "Kestrune-info: ";

// The values that go into a movie's frame fields. The coordinates are in twips, 20 to a pixel, and
// nbits is the width in which each of the four is stored. The caller must pick an nbits that holds
// them as signed numbers: 15 bits reach from -16384 to 16383, so 11000 fits, and the 5-bit field
// for nbits itself allows at most 31.
struct Header {
  unsigned nbits;
  std::int32_t x_min, x_max, y_min, y_max;
  // The high byte is the whole part and the low byte counts 256ths: 0x1800 is 24 fps, and 0x1DF8
  // is 29 + 248/256 = 29.96875 fps.
  std::uint16_t frame_rate;  // 8.8
  std::uint16_t frame_count;
};

// The RECT, FrameRate and FrameCount, written bit by bit.
Bytes FrameFieldBytes(const Header& h) {
  // One entry per bit, in the order written, so that fields can cross byte boundaries without any
  // shifting between them.
  std::vector<int> bits;
  // Appends the low length bits of value, highest first. The cast to an unsigned type keeps the
  // two's complement pattern, so -1 in 17 bits becomes seventeen ones. With length 0 nothing is
  // added, which is what an nbits of 0 needs.
  const auto put = [&](std::int64_t value, unsigned length) {
    for (unsigned i = length; i-- > 0;) {
      bits.push_back(static_cast<int>((static_cast<std::uint64_t>(value) >> i) & 1));
    }
  };
  put(h.nbits, 5);
  for (std::int32_t value : {h.x_min, h.x_max, h.y_min, h.y_max}) {
    put(value, h.nbits);
  }
  // Rounds up to whole bytes, and the bits left over stay zero. With nbits 15 there are 5 + 4 * 15
  // = 65 bits, so the RECT takes 9 bytes and the last one holds a single used bit.
  Bytes bytes((bits.size() + 7) / 8);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    bytes[i / 8] |= static_cast<std::uint8_t>(bits[i] << (7 - i % 8));
  }
  // The rate and the count start on a byte boundary after the RECT and are little-endian, unlike
  // the bits above. For nbits 15 this makes 9 + 4 = 13 bytes of frame fields, so the first tag of
  // such a movie begins at byte 8 + 13 = 21, a number the tag tests rely on.
  for (std::uint16_t value : {h.frame_rate, h.frame_count}) {
    bytes.push_back(static_cast<std::uint8_t>(value));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
  }
  return bytes;
}

// Overwrites the little-endian FileLength at bytes 4 to 7 and leaves the rest alone, so a test can
// make the field disagree with the content. It works on a copy, and the movie must have at least 8
// bytes. On a packed movie it changes the announced length without touching the compressed data.
Bytes WithFileLength(Bytes movie, std::uint32_t file_length) {
  for (int i = 0; i < 4; ++i) {
    movie[4 + i] = static_cast<std::uint8_t>(file_length >> (8 * i));
  }
  return movie;
}

// Appends a tag's header but not its body; the caller adds length bytes after it, or leaves them
// out on purpose. In the short form the length shares 16 bits with the code, so it must be below
// kLongTagLengthMark or it would be read as the mark of a long header or spill into the code.
void PutTagHeader(Bytes& movie, std::uint16_t code, std::uint32_t length, bool long_form) {
  const auto field =
      static_cast<std::uint16_t>(code << 6 | (long_form ? kLongTagLengthMark : length));
  movie.push_back(static_cast<std::uint8_t>(field));
  movie.push_back(static_cast<std::uint8_t>(field >> 8));
  // The long form puts the mark in the low 6 bits and the real length in four little-endian bytes
  // after it. It is valid for small lengths too, which lets a test write a 3-byte body in the long
  // form.
  if (long_form) {
    for (int i = 0; i < 4; ++i) {
      movie.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    }
  }
}

// A tag that Kestrune-info does not look at (DefineBinaryData's code), to fill a movie.
constexpr std::uint16_t kFillerTag = 87;

// An uncompressed movie with a true FileLength: its frame fields, then the given tags, then a
// filler tag of a recognisable pattern and an End tag that make it size bytes long (where at
// least 2 bytes are left for them, and not exactly 3).
Bytes Fws(std::uint8_t version, const Header& header, std::size_t size, const Bytes& tags = {}) {
  // The FileLength is 0 here because it is filled in at the end, once the size is settled.
  const MovieHeader start = BuildMovieHeader(Compression::kNone, version, 0);
  Bytes movie(start.begin(), start.end());
  const Bytes fields = FrameFieldBytes(header);
  movie.insert(movie.end(), fields.begin(), fields.end());
  movie.insert(movie.end(), tags.begin(), tags.end());
  // Without room for an End tag, neither the filler nor the End tag is written, and the last step
  // alone brings the movie to its size.
  if (movie.size() + kShortTagHeaderLength <= size) {
    // The bytes between the given tags and the End tag. For k550x400At24 with no tags and a size
    // of 100 this is 100 - 21 - 2 = 77; since 77 - 2 = 75 is too long for a short header, the
    // filler has a 6-byte header and a body of 71 bytes, and 21 + 6 + 71 + 2 is 100 again.
    const std::size_t filler = size - movie.size() - kShortTagHeaderLength;
    if (filler >= kShortTagHeaderLength) {
      // The form is chosen by the body length a short header would leave. Where the long form is
      // taken the body is 4 bytes shorter than that, so it can fall below the mark, which the long
      // form allows.
      const bool long_form = filler - kShortTagHeaderLength >= kLongTagLengthMark;
      const std::size_t length =
          filler - (long_form ? kLongTagHeaderLength : kShortTagHeaderLength);
      PutTagHeader(movie, kFillerTag, static_cast<std::uint32_t>(length), long_form);
      movie = MakeMovie(movie, movie.size() + length);
    }
    PutTagHeader(movie, tag_code::kEnd, 0, false);
  }
  // The size is enforced first and the FileLength written last, so that the field always agrees
  // with the bytes returned. Tests that want a false one apply WithFileLength to the result.
  return WithFileLength(MakeMovie(movie, size), static_cast<std::uint32_t>(size));
}

// Hands out data from byte from onwards in pieces of at most capacity bytes, and reports the end
// by setting got to 0 while still returning true. The lambda holds a reference, so data must
// outlive the reader, and from must not lie beyond its end. The position is the lambda's own
// state, hence mutable.
ByteReader ReaderOf(const Bytes& data, std::size_t from) {
  return
      [&data, position = from](std::uint8_t* out, std::size_t capacity, std::size_t& got) mutable {
        got = std::min(capacity, data.size() - position);
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(position), got, out);
        position += got;
        return true;
      };
}

// Collects what the codec writes. The sink is held by reference and must outlive the writer;
// output is appended, so a sink that already holds bytes keeps them in front.
ByteWriter WriterTo(Bytes& sink) {
  return [&sink](const std::uint8_t* data, std::size_t length) {
    sink.insert(sink.end(), data, data + length);
    return true;
  };
}

// The uncompressed movie packed as a CWS or ZWS movie, as Kestrune-pack packs it.
Bytes Packed(const Bytes& fws, Compression compression) {
  // The version comes from the movie, but the file length is taken from its real size and not from
  // its FileLength field. A wrong length must therefore be written with WithFileLength after
  // packing; one set before packing would be lost in the CWS or ZWS header.
  const std::uint8_t version = fws[kVersionOffset];
  const auto file_length = static_cast<std::uint32_t>(fws.size());
  // The 8-byte movie header stays outside the compressed data, so the reader starts behind it and
  // the codec is told the length without it, while the FileLength written in the header counts
  // those 8 bytes.
  const std::size_t body_length = fws.size() - kMovieHeaderLength;
  Bytes stream;
  if (compression == Compression::kZlib) {
    // EXPECT is used because the ASSERT macros return without a value, which a function that
    // returns Bytes cannot do.
    EXPECT_EQ(DeflateZlib(ReaderOf(fws, kMovieHeaderLength), WriterTo(stream), body_length),
              CodecResult::kOk);
    const MovieHeader header = BuildMovieHeader(compression, version, file_length);
    Bytes movie(header.begin(), header.end());
    movie.insert(movie.end(), stream.begin(), stream.end());
    return movie;
  }
  // The ZWS header states the compressed length and the LZMA properties, which are known once the
  // encoder has run. That is why the stream is made first and the header is put in front of it
  // afterwards.
  LzmaEncoded encoded;
  EXPECT_EQ(EncodeLzma(ReaderOf(fws, kMovieHeaderLength), WriterTo(stream), body_length, encoded),
            CodecResult::kOk);
  const ZwsHeader header =
      BuildZwsHeader(version, file_length, static_cast<std::uint32_t>(encoded.compressed_length),
                     encoded.properties);
  Bytes movie(header.begin(), header.end());
  movie.insert(movie.end(), stream.begin(), stream.end());
  return movie;
}

// The usual stage of these tests: 11000 / 20 = 550 by 8000 / 20 = 400 pixels, 24 fps, one frame.
// Its frame fields take 13 bytes, so expected offsets such as byte 21 and byte 26 depend on its
// nbits of 15.
const Header k550x400At24 = {15, 0, 11000, 0, 8000, 0x1800, 1};

// Splits at line ends. A final newline adds no empty entry, so the number of entries is the number
// of lines the program wrote, and empty text gives no entries.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The "problems" member of a JSON line, as written.
std::string ProblemsOf(const std::string& line) {
  // Takes the text from the key to the first closing bracket after it. This works because the
  // problem words hold no bracket. The order of the words is kept, so comparisons with the result
  // also check the order in which problems are listed.
  const std::size_t start = line.find("\"problems\":");
  return start == std::string::npos ? "" : line.substr(start, line.find(']', start) + 1 - start);
}

// Gives each test its own temporary folder, since googletest makes a new fixture object for each
// one. Write puts movies there and Run starts the program with that folder in its options, so the
// arguments can be bare names and those names appear unchanged in the output.
class InfoCli : public ::testing::Test {
 protected:
  RunResult Run(const std::vector<std::string>& args) {
    RunOptions options;
    options.folder = folder_.path();
    return RunProgram(kInfo, args, options);
  }
  void Write(const std::string& name, const Bytes& bytes) { WriteFile(folder_ / name, bytes); }

  TempFolder folder_;
};

// Python reads each movie from its bytes (zlib and lzma for the bodies) and checks every key of
// its JSON line against that reading.
constexpr char kPythonJudge[] = R"PY(
import json, lzma, struct, zlib
import tag_reference
keys = ["file", "signature", "version", "file_length", "file_size", "x_min", "x_max", "y_min",
        "y_max", "width", "height", "frame_rate", "frame_count", "background", "file_attributes",
        "metadata", "script_limits", "protected", "problems"]
def fields_of(data):
    sig = data[:3].decode()
    if sig == "FWS":
        body = data[8:]
    elif sig == "CWS":
        body = zlib.decompressobj().decompress(data[8:], 64)
    else:
        mode, dictionary = data[12], struct.unpack("<I", data[13:17])[0]
        lc, rest = mode % 9, mode // 9
        filters = [{"id": lzma.FILTER_LZMA1, "dict_size": dictionary, "lc": lc,
                    "lp": rest % 5, "pb": rest // 5}]
        body = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=filters).decompress(data[17:], 64)
    nbits = body[0] >> 3
    rect_length = (5 + 4 * nbits + 7) // 8
    bits = int.from_bytes(body[:rect_length], "big")
    total = rect_length * 8
    def field(i):
        if nbits == 0:
            return 0
        value = (bits >> (total - 5 - (i + 1) * nbits)) & ((1 << nbits) - 1)
        return value - (1 << nbits) if value >> (nbits - 1) else value
    x_min, x_max, y_min, y_max = (field(i) for i in range(4))
    rate, count = struct.unpack("<HH", body[rect_length:rect_length + 4])
    file_length = struct.unpack("<I", data[4:8])[0]
    problems = ["file_length_mismatch"] if sig == "FWS" and file_length != len(data) else []
    return {"signature": sig, "version": data[3], "file_length": file_length,
            "file_size": len(data), "x_min": x_min, "x_max": x_max, "y_min": y_min,
            "y_max": y_max, "width": (x_max - x_min) / 20, "height": (y_max - y_min) / 20,
            "frame_rate": rate / 256, "frame_count": count, "problems": problems}
checked = 0
for line in open("info.jsonl"):
    got = json.loads(line)
    want = fields_of(open(got["file"], "rb").read())
    want.update(tag_reference.read(got["file"], False))
    if list(got) != keys:
        print(got["file"], "keys", list(got))
    for key in keys:
        if got.get(key) != want[key] or (type(got.get(key)) is bool) != (key == "protected"):
            print(got["file"], key, got.get(key), "!=", want[key])
    for key in ("version", "file_length", "x_min", "frame_count"):
        if type(got[key]) is not int:
            print(got["file"], key, "is not an integer")
    checked += 1
print("checked", checked)
)PY";

// A Python script that can import tests/tag_reference.py, the second reading of the tags.
std::string PythonWithTagReference(const std::string& script) {
  // Puts the tests folder at the front of Python's module path before the script's own lines. The
  // quote is made as a std::string so that the first + joins strings; a char added to a literal
  // would move a pointer instead.
  return "import sys\nsys.path.insert(0, " + std::string(1, '"') + KESTRUNE_TESTS_FOLDER + '"' +
         ")\n" + script;
}

TEST_F(InfoCli, JsonKeysMatchPythonsReadingOfTheBytes) {
  REQUIRE_PYTHON3();
  struct Case {
    const char* name;
    Compression compression;
    std::uint8_t version;
    Header header;
    std::size_t size;
  };
  // The cases vary the form, the version, nbits and the sign and rounding of the values. For
  // example, 17 bits with -20000 to 20000 give a width of 2000, -1 to 16000 gives a height of
  // 800.05, 0x0C80 is 12.5 fps and 0x0001 is 1/256 fps. With nbits 0 the coordinates take no bits
  // at all, and with nbits 1 a field can hold just 0 or -1.
  const Case cases[] = {
      {"fws_550x400.swf", Compression::kNone, 10, k550x400At24, 300},
      {"cws_xmin.swf", Compression::kZlib, 8, {16, 200, 11200, 400, 8400, 0x1E00, 300}, 5000},
      {"zws_negative.swf", Compression::kLzma, 13, {17, -20000, 20000, -1, 16000, 0x1900, 2}, 900},
      // Nbits 31: the FrameCount lies beyond the first 27 bytes read.
      {"fws_nbits31.swf",
       Compression::kNone,
       6,
       {31, -5, 1073741823, 7, 1073741823, 0x1DF8, 9},
       64},
      {"cws_fraction.swf", Compression::kZlib, 9, {12, 0, 551, 0, 399, 0x0C80, 65535}, 40},
      {"zws_empty_stage.swf", Compression::kLzma, 17, {0, 0, 0, 0, 0, 0x0001, 0}, 30},
      {"fws_nbits1.swf", Compression::kNone, 1, {1, -1, 0, -1, 0, 0xFFFF, 3}, 20},
  };
  // The option is the first element, so args.size() - 1 is the number of movies in the checks
  // below.
  std::vector<std::string> args = {"--json"};
  for (const Case& c : cases) {
    const Bytes fws = Fws(c.version, c.header, c.size);
    Write(c.name, c.compression == Compression::kNone ? fws : Packed(fws, c.compression));
    args.push_back(c.name);
  }
  // A movie whose FileLength promises more than the file holds.
  Write("fws_cut.swf", WithFileLength(Fws(10, k550x400At24, 100), 200));
  args.push_back("fws_cut.swf");
  const RunResult result = Run(args);
  // A problem found without --check is listed in the JSON but does not fail the run, so the status
  // is 0 although fws_cut.swf is among the movies.
  ASSERT_EQ(result.exit_status, 0) << result.out;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(Lines(result.out).size(), args.size() - 1);
  std::ofstream(folder_ / "info.jsonl", std::ios::binary) << result.out;
  // The script prints a line for each disagreement before its closing count, so comparing its
  // whole output demands both that nothing differed and that no movie was skipped.
  EXPECT_EQ(RunPython(folder_.path(), PythonWithTagReference(kPythonJudge)),
            "checked " + std::to_string(args.size() - 1) + "\n");
  EXPECT_EQ(ProblemsOf(Lines(result.out).back()), "\"problems\":[\"file_length_mismatch\"]");
}

TEST_F(InfoCli, TheSampleMovie) {
  const std::ifstream sample(KESTRUNE_SAMPLE_MOVIE, std::ios::binary);
  std::ostringstream bytes;
  bytes << sample.rdbuf();
  const std::string movie = bytes.str();
  Write("sample.swf", Bytes(movie.begin(), movie.end()));
  const RunResult json = Run({"--json", "sample.swf"});
  EXPECT_EQ(json.exit_status, 0);
  EXPECT_NE(json.out.find("\"width\":550,\"height\":400,\"frame_rate\":24,"), std::string::npos)
      << json.out;
  // The sample is uncompressed, so its FileLength and its size on disk are the same number, and
  // both are taken from the bytes just copied. The second line appears because the movie has
  // first-frame tags to show.
  const RunResult people = Run({"sample.swf"});
  EXPECT_EQ(people.out, kPrefix + "\"sample.swf\": FWS version 10, 550 x 400 pixels, 24 fps, " +
                            "1 frame, FileLength " + std::to_string(movie.size()) + ", size " +
                            std::to_string(movie.size()) + " bytes.\n" + kPrefix +
                            "\"sample.swf\" first frame: background #ffffff; FileAttributes: no "
                            "flags.\n");
}

TEST_F(InfoCli, PeopleLinesShowExactValuesAndANonZeroOrigin) {
  // The width is (571 - 20) / 20 = 27.55 and the height (7960 + 40) / 20 = 400 pixels. The origin
  // is printed because it is not 0, 0; the movies that start at 0, 0 have no such part in their
  // line. The movie has no first-frame tags, so there is no second line.
  Write("a.swf", Fws(10, {16, 20, 571, -40, 7960, 0x1DF8, 2}, 100));
  const RunResult result = Run({"a.swf"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, kPrefix +
                            "\"a.swf\": FWS version 10, 27.55 x 400 pixels from Xmin 20, Ymin -40 "
                            "twips, 29.96875 fps, 2 frames, FileLength 100, size 100 bytes.\n");
}

TEST_F(InfoCli, CheckReportsEachProblemWithKestrunesUnpacksReasons) {
  // Large enough for a long filler tag: it begins at byte 21, has a body of 3000 - 21 - 2 - 6 =
  // 2971 bytes and is followed by the End tag. The damaged versions below are made from this movie
  // and its two packed forms.
  const Bytes fws = Fws(13, k550x400At24, 3000);
  const Bytes cws = Packed(fws, Compression::kZlib);
  const Bytes zws = Packed(fws, Compression::kLzma);
  // These three helpers take the movie by value, so each case damages its own copy and the sound
  // originals remain for the last loop.
  const auto cut = [](Bytes bytes, std::size_t drop) {
    bytes.resize(bytes.size() - drop);
    return bytes;
  };
  const auto with_tail = [](Bytes bytes) {
    bytes.insert(bytes.end(), {'x', 'y'});
    return bytes;
  };
  // Counts from 1 at the last byte. A distance of 2 in a CWS movie falls inside the 4-byte
  // Adler-32 checksum that ends a zlib stream, so the body still inflates and the fault shows in
  // the checksum alone. The XOR with a nonzero value guarantees that the byte changes.
  const auto flipped = [](Bytes bytes, std::size_t from_end) {
    bytes[bytes.size() - from_end] ^= 0x55;
    return bytes;
  };
  Bytes zws_long_field = zws;
  // Flipping the lowest bit makes the stated compressed length wrong by exactly one byte, while
  // the LZMA data itself stays whole.
  zws_long_field[kZwsCompressedLengthOffset] ^= 1;
  const std::string damaged = "\"m.swf\" is damaged: ";
  struct Case {
    const char* name;
    Bytes movie;
    std::string problems;  // with --check
    std::string reason;    // the line after the movie's own
    // True where the fault lies in the compressed data or in lengths that need unpacking, so that
    // a plain run lists no problem. It is false for the two FWS cases, whose FileLength can be
    // compared with the file's size without reading the body; for those the plain run's list is
    // not compared.
    bool read_without_check_is_clean;
    // Set where the damage also breaks the tag stream. An empty string means that the plain output
    // must have exactly two lines, otherwise three.
    std::string tag_reason = "";  // a line after it, of what the tags show
  };
  // The 3000-byte movies get lengths one byte to either side, 2999 and 3001, to show that the
  // comparison is exact. In the last case the tags are read up to byte 2900, which falls inside
  // the filler tag from byte 21, so one wrong length gives three problems, in this order.
  const Case cases[] = {
      {"CWS cut short", cut(cws, 5), "[\"truncated\"]", damaged + "its compressed data ends early.",
       true},
      {"CWS with bytes after its end", with_tail(cws), "[\"trailing_bytes\"]",
       damaged + "bytes follow the end of its compressed data.", true},
      {"CWS FileLength too small", WithFileLength(cws, 2999), "[\"too_long\"]",
       damaged + "it unpacks to more than the 2999 bytes its FileLength gives.", true},
      {"CWS FileLength too large", WithFileLength(cws, 3001), "[\"truncated\"]",
       damaged + "it unpacks to fewer than the 3001 bytes its FileLength gives.", true},
      {"CWS checksum damaged", flipped(cws, 2), "[\"damaged\"]",
       damaged + "its compressed data cannot be decoded.", true},
      {"ZWS cut short", cut(zws, 5), "[\"truncated\"]", damaged + "its compressed data ends early.",
       true},
      {"ZWS compressed length wrong", zws_long_field, "[\"compressed_length_mismatch\"]",
       damaged + "its LZMA data is not as long as its header says.", true},
      {"FWS shorter than its FileLength", WithFileLength(fws, 3100),
       "[\"file_length_mismatch\",\"truncated\"]",
       "\"m.swf\" has a FileLength of 3100 bytes but is 3000 bytes long.", false},
      // The tags end where FileLength says: the filler tag runs past it.
      {"FWS longer than its FileLength", WithFileLength(fws, 2900),
       "[\"file_length_mismatch\",\"trailing_bytes\",\"tag_past_end\"]",
       "\"m.swf\" has a FileLength of 2900 bytes but is 3000 bytes long.", false,
       "\"m.swf\" ends inside the tag that begins at byte 21."},
  };
  for (const Case& c : cases) {
    Write("m.swf", c.movie);
    const RunResult json = Run({"--check", "--json", "m.swf"});
    EXPECT_EQ(json.exit_status, 1) << c.name;
    EXPECT_EQ(ProblemsOf(json.out), "\"problems\":" + c.problems) << c.name << ": " << json.out;
    const RunResult people = Run({"--check", "m.swf"});
    EXPECT_EQ(people.exit_status, 1) << c.name;
    const std::vector<std::string> lines = Lines(people.out);
    // An ASSERT, because the lines are indexed next and must exist.
    ASSERT_EQ(lines.size(), c.tag_reason.empty() ? 2u : 3u) << c.name << ": " << people.out;
    EXPECT_EQ(lines[1], kPrefix + c.reason) << c.name;
    if (!c.tag_reason.empty()) {
      EXPECT_EQ(lines[2], kPrefix + c.tag_reason) << c.name;
    }
    // Without --check only the head is read: the body's faults go unseen, the status is 0.
    const RunResult head_only = Run({"--json", "m.swf"});
    EXPECT_EQ(head_only.exit_status, 0) << c.name;
    if (c.read_without_check_is_clean) {
      EXPECT_EQ(ProblemsOf(head_only.out), "\"problems\":[]") << c.name;
    }
  }
  // The undamaged movies must give status 0 and an empty list, which shows that the reports above
  // come from the damage and not from the way the movies are built.
  for (const Bytes& whole : {fws, cws, zws}) {
    Write("m.swf", whole);
    const RunResult result = Run({"--check", "--json", "m.swf"});
    EXPECT_EQ(result.exit_status, 0) << result.out;
    EXPECT_EQ(ProblemsOf(result.out), "\"problems\":[]");
  }
}

// ---- the tags: the first frame by default, the whole stream with --check

Bytes Tag(std::uint16_t code, const Bytes& body, bool long_form = false) {
  // Builds a whole tag. The header is long when the caller asks for it or when the body does not
  // fit the short form's 6-bit length, so a caller need not think about size.
  Bytes tag;
  PutTagHeader(tag, code, static_cast<std::uint32_t>(body.size()),
               long_form || body.size() >= kLongTagLengthMark);
  tag.insert(tag.end(), body.begin(), body.end());
  return tag;
}

// Joins the parts in the order given. Brace lists can stand among them, which lets tests place
// raw, deliberately incomplete tag bytes next to whole tags.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// Copies by the string's length and so keeps null bytes. Callers that want a null pass a length,
// as in std::string("<x/>\0", 5), because a string built from the literal alone would stop before
// it.
Bytes BytesOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// A tag with no body. It closes the first frame, so whether a tag stands before or after it
// decides whether the first-frame keys show it.
const Bytes kShowFrame = Tag(tag_code::kShowFrame, {});

// The JSON of the keys from "background" on, as Kestrune-info writes them.
std::string TagKeysOf(const std::string& line) {
  // Drops the last two characters, the closing brace and the newline. It therefore wants the raw
  // output of a run on one movie; an entry from Lines has lost its newline and would be cut one
  // character short.
  const std::size_t start = line.find("\"background\":");
  return start == std::string::npos ? "" : line.substr(start, line.size() - start - 2);
}

constexpr char kNoFirstFrame[] =
    R"("background":null,"file_attributes":null,"metadata":null,"script_limits":null,)"
    R"("protected":false)";

// Each tag alone and all of them together, in each of the three forms: what --json and --check
// --json say of them, written out, and Python's own reading of the same tags (tests/
// tag_reference.py) as a second opinion on every movie.
TEST_F(InfoCli, FirstFrameAndCodeTagsInEachForm) {
  REQUIRE_PYTHON3();
  // A sprite body: ID 1 and a frame count of 2, little-endian, then a tag stream of its own with
  // its own End tag. Its two DoAction tags count towards the movie's action_tags, and with the
  // DoInitAction after it the expected total is 3.
  const Bytes sprite = Concat({{1, 0, 2, 0},
                               Tag(tag_code::kDoAction, {0}),
                               kShowFrame,
                               Tag(tag_code::kDoAction, {0}),
                               kShowFrame,
                               Tag(tag_code::kEnd, {})});
  // The accented letter must come out as UTF-8 and the quotes escaped. The case that uses it adds
  // a null and a z, and neither may appear, since the text ends at the null.
  const std::string xml = "<rdf:RDF><dc:title>caf\xc3\xa9 \"x\"</dc:title></rdf:RDF>";
  struct Case {
    const char* name;
    Bytes tags;               // before the filler tag and End
    std::string first_frame;  // the keys from "background" to "protected"
    // What needs the whole stream: the kind of code, the two counts and the problems. The expected
    // exit status is derived from this string too, so its empty problems list must be spelled
    // exactly as the program writes it.
    std::string code;         // with --check, the keys from "actionscript" to "problems"
  };
  const Case cases[] = {
      {"no tags of either kind",
       {},
       kNoFirstFrame,
       R"("actionscript":null,"abc_tags":0,"action_tags":0,"problems":[])"},
      {"SetBackgroundColor", Tag(tag_code::kSetBackgroundColor, {0x33, 0x66, 0x99}),
       R"("background":"#336699","file_attributes":null,"metadata":null,"script_limits":null,)"
       R"("protected":false)",
       R"("actionscript":null,"abc_tags":0,"action_tags":0,"problems":[])"},
      {"the first SetBackgroundColor, in the long form",
       Concat({Tag(tag_code::kSetBackgroundColor, {1, 2, 3}, true),
               Tag(tag_code::kSetBackgroundColor, {4, 5, 6})}),
       R"("background":"#010203","file_attributes":null,"metadata":null,"script_limits":null,)"
       R"("protected":false)",
       R"("actionscript":null,"abc_tags":0,"action_tags":0,"problems":[])"},
      {"FileAttributes, UseNetwork, UseGPU and UseDirectBlit",
       Tag(tag_code::kFileAttributes, {0x61, 0, 0, 0}),
       R"("background":null,"file_attributes":{"actionscript3":false,"use_network":true,)"
       R"("has_metadata":false,"use_gpu":true,"use_direct_blit":true},"metadata":null,)"
       R"("script_limits":null,"protected":false)",
       R"("actionscript":null,"abc_tags":0,"action_tags":0,"problems":[])"},
      {"Metadata, with a null inside", Tag(tag_code::kMetadata, Concat({BytesOf(xml), {0, 'z'}})),
       R"("background":null,"file_attributes":null,"metadata":"<rdf:RDF><dc:title>café )"
       R"(\"x\"</dc:title></rdf:RDF>","script_limits":null,"protected":false)",
       R"("actionscript":null,"abc_tags":0,"action_tags":0,"problems":[])"},
      {"Metadata that is not UTF-8", Tag(tag_code::kMetadata, {'a', 0xFF, 'b', 0}),
       R"("background":null,"file_attributes":null,"metadata":"a\udcffb","script_limits":null,)"
       R"("protected":false)",
       R"("actionscript":null,"abc_tags":0,"action_tags":0,"problems":[])"},
      {"ScriptLimits", Tag(tag_code::kScriptLimits, {0xE8, 0x03, 0x3C, 0x00}),
       R"("background":null,"file_attributes":null,"metadata":null,"script_limits":)"
       R"({"max_recursion_depth":1000,"script_timeout_seconds":60},"protected":false)",
       R"("actionscript":null,"abc_tags":0,"action_tags":0,"problems":[])"},
      {"Protect with a password hash", Tag(tag_code::kProtect, BytesOf(std::string("$1$x\0", 5))),
       R"("background":null,"file_attributes":null,"metadata":null,"script_limits":null,)"
       R"("protected":true)",
       R"("actionscript":null,"abc_tags":0,"action_tags":0,"problems":[])"},
      {"too short to read",
       Concat({Tag(tag_code::kSetBackgroundColor, {1, 2}),
               Tag(tag_code::kFileAttributes, {8, 0, 0}), Tag(tag_code::kScriptLimits, {1})}),
       kNoFirstFrame, R"("actionscript":null,"abc_tags":0,"action_tags":0,"problems":[])"},
      {"after the first ShowFrame: not the first frame's",
       Concat({kShowFrame, Tag(tag_code::kSetBackgroundColor, {1, 2, 3}),
               Tag(tag_code::kProtect, {})}),
       kNoFirstFrame, R"("actionscript":null,"abc_tags":0,"action_tags":0,"problems":[])"},
      {"everything, with DoABC and the flag",
       Concat({Tag(tag_code::kFileAttributes, {0x19, 0, 0, 0}),
               Tag(tag_code::kMetadata, BytesOf(std::string("<x/>\0", 5))),
               Tag(tag_code::kSetBackgroundColor, {0xFF, 0xFF, 0xFF}),
               Tag(tag_code::kScriptLimits, {0xFF, 0xFF, 0, 0}), Tag(tag_code::kProtect, {}),
               Tag(tag_code::kDoAbc, {1, 0, 0, 0, 0, 0x10}), kShowFrame,
               Tag(tag_code::kDoAbcEarly, {0x10})}),
       R"("background":"#ffffff","file_attributes":{"actionscript3":true,"use_network":true,)"
       R"("has_metadata":true,"use_gpu":false,"use_direct_blit":false},"metadata":"<x/>",)"
       R"("script_limits":{"max_recursion_depth":65535,"script_timeout_seconds":0},)"
       R"("protected":true)",
       R"("actionscript":"3","abc_tags":2,"action_tags":0,"problems":[])"},
      {"DoAction in a sprite and DoInitAction",
       Concat({Tag(tag_code::kDefineSprite, sprite), Tag(tag_code::kDoInitAction, {1, 0, 0})}),
       kNoFirstFrame, R"("actionscript":"1/2","abc_tags":0,"action_tags":3,"problems":[])"},
      {"the ActionScript 3 flag without DoABC",
       Concat({Tag(tag_code::kFileAttributes, {0x08, 0, 0, 0}), Tag(tag_code::kDoAction, {0})}),
       R"("background":null,"file_attributes":{"actionscript3":true,"use_network":false,)"
       R"("has_metadata":false,"use_gpu":false,"use_direct_blit":false},"metadata":null,)"
       R"("script_limits":null,"protected":false)",
       R"("actionscript":"1/2","abc_tags":0,"action_tags":1,"problems":["as3_flag_without_abc"])"},
      {"DoABC without FileAttributes", Concat({kShowFrame, Tag(tag_code::kDoAbc, {0})}),
       kNoFirstFrame,
       R"("actionscript":"3","abc_tags":1,"action_tags":0,"problems":["abc_without_as3_flag"])"},
  };
  std::vector<std::string> names;
  for (const Case& c : cases) {
    // The tags have to leave room for the filler and End tag within 400 bytes, so that the tag
    // stream is whole and the cases show no problem but their own.
    const Bytes fws = Fws(13, k550x400At24, 400, c.tags);
    for (const Compression compression :
         {Compression::kNone, Compression::kZlib, Compression::kLzma}) {
      // Names are numbered across cases and forms, so no movie overwrites another and the whole
      // set is still there for the single run at the end.
      const std::string name = "m" + std::to_string(names.size()) + ".swf";
      names.push_back(name);
      Write(name, compression == Compression::kNone ? fws : Packed(fws, compression));
      const std::string form = std::string(c.name) + ", " + FormOf(compression).signature;
      const RunResult json = Run({"--json", name});
      // Without --check the list is empty even for the cases whose flag and code disagree, because
      // that comparison needs the code tags of the whole stream.
      EXPECT_EQ(TagKeysOf(json.out), c.first_frame + R"(,"problems":[])") << form;
      const RunResult check = Run({"--check", "--json", name});
      EXPECT_EQ(TagKeysOf(check.out), c.first_frame + "," + c.code) << form;
      // Any problem that --check finds, including a flag that does not match the code, makes the
      // status 1.
      EXPECT_EQ(check.exit_status, c.code.find("problems\":[]") == std::string::npos ? 1 : 0)
          << form;
    }
  }
  // One more run over the whole set, 14 cases in 3 forms, gives the lines that Python compares
  // with its own reading. A single disagreement would change the expected "agree 42".
  std::vector<std::string> args = {"--check", "--json"};
  args.insert(args.end(), names.begin(), names.end());
  std::ofstream(folder_ / "info.jsonl", std::ios::binary) << Run(args).out;
  EXPECT_EQ(RunPython(folder_.path(),
                      PythonWithTagReference(
                          "import tag_reference\ntag_reference.compare(open('info.jsonl'))")),
            "agree " + std::to_string(names.size()) + "\n");
}

TEST_F(InfoCli, PeopleLinesShowTheFirstFrameAndTheCode) {
  // There is no ShowFrame, so these tags all belong to the first frame. The expected text follows
  // from the bytes: 0x09 is ActionScript3 and UseNetwork, the metadata counts 4 bytes without its
  // null, and 0x10 and 5 are the two limits. The code counts as ActionScript 3 although a DoAction
  // tag is there as well.
  const Bytes tags =
      Concat({Tag(tag_code::kFileAttributes, {0x09, 0, 0, 0}),
              Tag(tag_code::kMetadata, BytesOf(std::string("<x/>\0", 5))),
              Tag(tag_code::kSetBackgroundColor, {0, 0x80, 0xFF}),
              Tag(tag_code::kScriptLimits, {0x10, 0, 5, 0}), Tag(tag_code::kProtect, {}),
              Tag(tag_code::kDoAbc, {0}), Tag(tag_code::kDoAction, {0})});
  Write("m.swf", Fws(10, k550x400At24, 200, tags));
  // A FileAttributes tag with no bit set still earns a first-frame line, unlike a movie without
  // the tag. As the movie holds no code, that line must also be the last one under --check.
  Write("plain.swf", Fws(10, k550x400At24, 100, Tag(tag_code::kFileAttributes, {0, 0, 0, 0})));
  const std::string header = kPrefix +
                             "\"m.swf\": FWS version 10, 550 x 400 pixels, 24 fps, 1 frame, "
                             "FileLength 200, size 200 bytes.\n";
  const std::string first_frame = kPrefix +
                                  "\"m.swf\" first frame: background #0080ff; FileAttributes: "
                                  "ActionScript3, UseNetwork; Metadata: 4 bytes; ScriptLimits: "
                                  "MaxRecursionDepth 16, ScriptTimeoutSeconds 5; Protect.\n";
  EXPECT_EQ(Run({"m.swf"}).out, header + first_frame);
  EXPECT_EQ(Run({"--check", "m.swf"}).out,
            header + first_frame + kPrefix +
                "\"m.swf\" holds ActionScript 3 code: 1 DoABC tag, 1 DoAction or DoInitAction "
                "tag.\n");
  EXPECT_EQ(Lines(Run({"--check", "plain.swf"}).out).back(),
            kPrefix + "\"plain.swf\" first frame: FileAttributes: no flags.");
}

// A tag stream that is not whole, each way, with --check: its word and its line, in each form.
TEST_F(InfoCli, CheckReportsATagStreamThatIsNotWhole) {
  struct Case {
    const char* name;
    // Given whole because Fws would add a filler and an End tag and so repair the stream these
    // cases need broken.
    Bytes body;  // after the frame fields, to the end of the movie
    std::string problems;
    std::string reason;
  };
  // Each body starts, or in the first case begins and goes on, with a 5-byte SetBackgroundColor
  // tag at byte 21, so the broken tag is at 26. The first raw header is a long one that announces
  // 0x80000000 bytes with none following; the second has the long form's mark in its low 6 bits
  // but lacks the four length bytes.
  const Case cases[] = {
      {"no End tag", Concat({Tag(tag_code::kSetBackgroundColor, {1, 2, 3}), kShowFrame}),
       R"(["no_end_tag"])", "\"m.swf\" ends with no End tag."},
      {"a body that runs past the end",
       Concat({Tag(tag_code::kSetBackgroundColor, {1, 2, 3}), {0xBF, 0x15, 0, 0, 0, 0x80}}),
       R"(["tag_past_end"])", "\"m.swf\" ends inside the tag that begins at byte 26."},
      {"a header cut short", Concat({Tag(tag_code::kSetBackgroundColor, {1, 2, 3}), {0x7F, 0x13}}),
       R"(["tag_past_end"])", "\"m.swf\" ends inside the tag that begins at byte 26."},
  };
  for (const Case& c : cases) {
    const Bytes fields = FrameFieldBytes(k550x400At24);
    // The FileLength is true, so the length checks have nothing to say and the broken tag stream
    // is the one problem expected.
    const MovieHeader start = BuildMovieHeader(
        Compression::kNone, 13,
        static_cast<std::uint32_t>(kMovieHeaderLength + fields.size() + c.body.size()));
    const Bytes fws = Concat({Bytes(start.begin(), start.end()), fields, c.body});
    for (const Compression compression :
         {Compression::kNone, Compression::kZlib, Compression::kLzma}) {
      const std::string form = std::string(c.name) + ", " + FormOf(compression).signature;
      Write("m.swf", compression == Compression::kNone ? fws : Packed(fws, compression));
      const RunResult json = Run({"--check", "--json", "m.swf"});
      EXPECT_EQ(json.exit_status, 1) << form;
      EXPECT_EQ(ProblemsOf(json.out), "\"problems\":" + c.problems) << form;
      // What was read before the break is kept: the background colour is still reported beside the
      // problem.
      EXPECT_NE(json.out.find(R"("background":"#010203")"), std::string::npos) << form;
      // The byte position counts in the uncompressed movie, so the expected line is the same for
      // the three forms.
      EXPECT_EQ(Lines(Run({"--check", "m.swf"}).out).back(), kPrefix + c.reason) << form;
      EXPECT_EQ(Run({"--json", "m.swf"}).exit_status, 0) << form;
    }
  }
}

// Hostile movies, read under an address-space limit far below what their length fields announce:
// each still gets one valid JSON line, with what lies within the first frame's bound.
TEST_F(InfoCli, HostileTagsCostBoundedMemory) {
  // An address-space limit set on the run would hit wine itself, so this cannot be tried there.
  SKIP_ON_WINDOWS("wine itself needs more address space than the limit leaves");
#if defined(KESTRUNE_SANITIZED)
  GTEST_SKIP() << "AddressSanitizer cannot run under an address space limit";
#endif
  REQUIRE_PYTHON3();
  const Bytes background = Tag(tag_code::kSetBackgroundColor, {1, 2, 3});
  Bytes empty_tags;
  // Two bytes each, about 2 MB in all. There is much work per byte here but almost no data, so a
  // bound on tag bodies alone would not stop it.
  for (int i = 0; i < 1000000; ++i) {
    PutTagHeader(empty_tags, 43, 0, false);  // FrameLabel, empty
  }
  Bytes endless_frame;
  // 256 tags of 64 KiB make a first frame of 16 MiB with no ShowFrame to end it.
  for (int i = 0; i < 256; ++i) {
    endless_frame = Concat({endless_frame, Tag(2, Bytes(64 << 10, 0))});  // DefineShape
  }
  struct Case {
    const char* name;
    Bytes tags;
    Compression compression;
    const char* background;  // as --json gives it
    const char* metadata;
    const char* problems;  // with --check
  };
  // The colour is found where it stands first and is null where it comes after the million tags or
  // the 16 MiB. That null is not a problem: under --check these movies, like the one with 3 MiB of
  // metadata, have an empty list, since their tag streams are whole.
  const Case cases[] = {
      {"a tag of 2^31 bytes", Concat({background, {0xBF, 0x15, 0, 0, 0, 0x80}}), Compression::kNone,
       "\"#010203\"", "null", "[\"tag_past_end\"]"},
      {"a Metadata tag of 100 MiB that is not there",
       Concat({background, {0xBF, 0x13, 0, 0, 0x40, 0x06}}), Compression::kZlib, "\"#010203\"",
       "null", "[\"tag_past_end\"]"},
      {"a Metadata tag of 3 MiB",
       Concat({background, Tag(tag_code::kMetadata, Bytes(3 << 20, 'x'))}), Compression::kZlib,
       "\"#010203\"", "null", "[]"},
      {"a million empty tags before SetBackgroundColor", Concat({empty_tags, background}),
       Compression::kLzma, "null", "null", "[]"},
      {"a first frame of 16 MiB", Concat({endless_frame, background}), Compression::kZlib, "null",
       "null", "[]"},
  };
  std::vector<std::string> names;
  for (const Case& c : cases) {
    const std::string name = "m" + std::to_string(names.size()) + ".swf";
    names.push_back(name);
    const Bytes fields = FrameFieldBytes(k550x400At24);
    // Built by hand with a true FileLength. The End tag is appended even after a tag that
    // announces more than there is; there it counts as part of that tag's body and does not end
    // the stream.
    const Bytes body = Concat({fields, c.tags, Tag(tag_code::kEnd, {})});
    const MovieHeader start = BuildMovieHeader(
        Compression::kNone, 13, static_cast<std::uint32_t>(kMovieHeaderLength + body.size()));
    const Bytes fws = Concat({Bytes(start.begin(), start.end()), body});
    Write(name, c.compression == Compression::kNone ? fws : Packed(fws, c.compression));
  }
  RunOptions options;
  options.folder = folder_.path();
  // 48 MiB, to be compared with the 2^31 bytes that one tag announces. Reserving memory for an
  // announced length would fail here.
  options.address_space_limit = 48 << 20;
  for (const bool check : {false, true}) {
    // One thread keeps the limit a matter of one movie at a time, not of several read side by
    // side.
    std::vector<std::string> args = {"--json", "--threads", "1"};
    if (check) {
      args.emplace_back("--check");
    }
    args.insert(args.end(), names.begin(), names.end());
    const RunResult result = RunProgram(kInfo, args, options);
    EXPECT_EQ(result.exit_status, check ? 1 : 0) << result.out;
    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), names.size()) << result.out;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const Case& c = cases[i];
      EXPECT_NE(lines[i].find(std::string("\"background\":") + c.background + ","),
                std::string::npos)
          << c.name << ": " << lines[i];
      EXPECT_NE(lines[i].find(std::string("\"metadata\":") + c.metadata + ","), std::string::npos)
          << c.name;
      if (check) {
        EXPECT_EQ(ProblemsOf(lines[i]), std::string("\"problems\":") + c.problems) << c.name;
      }
    }
    std::ofstream(folder_ / "info.jsonl", std::ios::binary) << result.out;
    // An error line has no signature key, so the script would stop on one. The count therefore
    // shows that each line is valid JSON and describes a movie that could be read.
    EXPECT_EQ(RunPython(folder_.path(),
                        "import json\nprint(sum(1 for line in open('info.jsonl') if "
                        "json.loads(line)['signature']))"),
              std::to_string(names.size()) + "\n");
  }
}

// exiftool (Debian's libimage-exiftool-perl) reads FileAttributes as FlashAttributes and the
// Metadata tag's Dublin Core fields of CWS and FWS movies: on movies made here, and on the real
// movies in the folder KESTRUNE_REAL_MOVIES names, where it names one, it must agree with
// Kestrune-info's file_attributes and metadata (tests/tag_reference.py --exiftool compares them;
// exiftool reads the Metadata tag only where FileAttributes sets HasMetadata).
TEST_F(InfoCli, FileAttributesAndMetadataAgreeWithExiftool) {
  SKIP_ON_WINDOWS("exiftool runs on the native build's movies");
  REQUIRE_PYTHON3();
  if (!CommandExists("exiftool")) {
    // In CI a missing exiftool is a failure, so the comparison cannot drop out unnoticed; on a
    // developer's machine it is a skip.
    if (InCi()) {
      FAIL() << "exiftool (libimage-exiftool-perl) must be installed in CI";
    }
    GTEST_SKIP() << "exiftool is not installed: its reading is not compared";
  }
  const std::string rdf =
      "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
      "rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:title>Caf\xc3\xa9 "
      "movie</dc:title><dc:description>A test</dc:description><dc:date>Jul 25, 2017</dc:date>"
      "<dc:creator>someone</dc:creator></rdf:Description></rdf:RDF>";
  const Bytes metadata = Tag(tag_code::kMetadata, Concat({BytesOf(rdf), {0}}));
  // The first and fourth sets carry the same metadata, but 0x19 includes HasMetadata and 0x08 does
  // not, so exiftool reads the text in just one of them. The last set has no FileAttributes tag at
  // all.
  const Bytes tag_sets[] = {
      Concat({Tag(tag_code::kFileAttributes, {0x19, 0, 0, 0}), metadata}),
      Tag(tag_code::kFileAttributes, {0x61, 0, 0, 0}),
      Tag(tag_code::kFileAttributes, {0, 0, 0, 0}),
      Concat({Tag(tag_code::kFileAttributes, {0x08, 0, 0, 0}), metadata}),
      Tag(tag_code::kSetBackgroundColor, {1, 2, 3}),
  };
  std::vector<std::string> args = {"--json"};
  for (const Bytes& tags : tag_sets) {
    const Bytes fws = Fws(10, k550x400At24, 2000, tags);
    // No ZWS form here: exiftool's reading covers CWS and FWS movies.
    for (const Compression compression : {Compression::kNone, Compression::kZlib}) {
      const std::string name = "m" + std::to_string(args.size()) + ".swf";
      Write(name, compression == Compression::kNone ? fws : Packed(fws, compression));
      args.push_back(name);
    }
  }
  const char* real = std::getenv("KESTRUNE_REAL_MOVIES");
  // Taken before the real movies are added, so that a failure can say how many of each kind were
  // compared: 5 tag sets in 2 forms make 10.
  const std::size_t made = args.size() - 1;
  if (real != nullptr && *real != '\0') {
    for (const std::string& name : ListFolder(real)) {
      const bool swf = name.size() > 4 && name.compare(name.size() - 4, 4, ".swf") == 0;
      // Files of other names are not read at all; they give empty Bytes, which the size test below
      // rejects. Of the .swf files, those starting with F or C are kept, which leaves out ZWS
      // movies.
      const Bytes movie = swf ? ReadFile(std::string(real) + "/" + name) : Bytes();
      if (movie.size() > 3 && (movie[0] == 'F' || movie[0] == 'C')) {
        args.push_back(std::string(real) + "/" + name);
      }
    }
  }
  const RunResult result = Run(args);
  std::ofstream(folder_ / "info.jsonl", std::ios::binary) << result.out;
  const std::string said = RunPython(
      folder_.path(),
      PythonWithTagReference("import tag_reference\ntag_reference.against_exiftool(open('info."
                             "jsonl'))"));
  EXPECT_EQ(said, "agree " + std::to_string(args.size() - 1) + "\n")
      << made << " movies made here, " << args.size() - 1 - made << " real ones";
}

TEST_F(InfoCli, UnreadableFilesTakeTheirPlaceAndTheRunGoesOn) {
  Write("good.swf", Fws(10, k550x400At24, 100));
  Write("notswf.txt", {'h', 'e', 'l', 'l', 'o'});
  // The first field byte 0x78 gives an nbits of 15, which calls for 13 bytes of frame fields, but
  // the file ends after 2 of them.
  Write("short.swf", Bytes{'F', 'W', 'S', 10, 100, 0, 0, 0, 0x78, 0});
  // The signature is sound but 0xFF 0xFF is not a zlib header, so decoding fails at once, even
  // though just the head is wanted.
  Write("bad_head.swf", Bytes{'C', 'W', 'S', 10, 100, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
  ASSERT_EQ(mkdir((folder_ / "folder.swf").c_str(), 0755), 0);
  // The good movie appears twice, once after two failures, to show that a failure neither stops
  // the run nor disturbs what follows. The order here fixes the line numbers used below.
  const std::vector<std::string> files = {"good.swf",   "missing.swf", "folder.swf",  "good.swf",
                                          "notswf.txt", "short.swf",   "bad_head.swf"};
  std::vector<std::string> args = files;
  const RunResult people = Run(args);
  EXPECT_EQ(people.exit_status, 1);
  // Failures are reported on standard output in the place of the movie's line, and standard error
  // stays empty.
  EXPECT_EQ(people.err, "");
  const std::string good = kPrefix +
                           "\"good.swf\": FWS version 10, 550 x 400 pixels, 24 fps, 1 frame, "
                           "FileLength 100, size 100 bytes.\n";
  EXPECT_EQ(people.out,
            good + kPrefix + "Couldn't open \"missing.swf\".\n" + kPrefix +
                "Couldn't open \"folder.swf\".\n" + good + kPrefix +
                "\"notswf.txt\" is not an SWF movie.\n" + kPrefix +
                "\"short.swf\" is not a complete SWF movie.\n" + kPrefix +
                "\"bad_head.swf\" is damaged: its compressed data cannot be decoded.\n");

  // With --json a failure becomes an object with the keys file and error, so there is still one
  // line per argument and line i belongs to files[i].
  args.insert(args.begin(), "--json");
  const RunResult json = Run(args);
  EXPECT_EQ(json.exit_status, 1);
  const std::vector<std::string> lines = Lines(json.out);
  ASSERT_EQ(lines.size(), files.size()) << json.out;
  EXPECT_EQ(lines[1], R"({"file":"missing.swf","error":"Couldn't open \"missing.swf\"."})");
  EXPECT_EQ(lines[2], R"({"file":"folder.swf","error":"Couldn't open \"folder.swf\"."})");
  EXPECT_EQ(lines[4], R"({"file":"notswf.txt","error":"\"notswf.txt\" is not an SWF movie."})");
  EXPECT_EQ(lines[5],
            R"({"file":"short.swf","error":"\"short.swf\" is not a complete SWF movie."})");
  EXPECT_EQ(lines[0], lines[3]);
  EXPECT_EQ(lines[0].rfind(R"({"file":"good.swf","signature":"FWS",)", 0), 0u) << lines[0];
}

TEST_F(InfoCli, AMovieTooLargeForTheMemoryIsSaidSoAndTheRunGoesOn) {
  SKIP_ON_WINDOWS("wine itself needs more address space than the limit leaves");
#if defined(KESTRUNE_SANITIZED)
  GTEST_SKIP() << "AddressSanitizer cannot run under an address space limit";
#endif
  // A ZWS movie of 200 MiB with a dictionary of 256 MiB: its decoder needs more memory than the
  // run may have. Kestrune-info rewrites nothing, and says what it could not do.
  Bytes zws = Packed(Fws(13, k550x400At24, 1000), Compression::kLzma);
  const std::uint32_t file_length = 200 << 20;
  const std::uint32_t dictionary = 256 << 20;
  // Both numbers are little-endian. The dictionary size starts one byte into the LZMA properties,
  // because the first of those bytes holds the lc, lp and pb settings. At 200 and 256 MiB, both
  // numbers are well above the 64 MiB the run may have.
  for (std::size_t i = 0; i < 4; ++i) {
    zws[kFileLengthOffset + i] = static_cast<std::uint8_t>(file_length >> (8 * i));
    zws[kZwsPropertiesOffset + 1 + i] = static_cast<std::uint8_t>(dictionary >> (8 * i));
  }
  Write("large.swf", zws);
  Write("good.swf", Fws(10, k550x400At24, 100));
  RunOptions options;
  options.folder = folder_.path();
  options.address_space_limit = 64 << 20;
  // The sound movie comes second, so its line shows that the program recovered from the failed
  // allocation.
  const RunResult result = RunProgram(kInfo, {"--check", "large.swf", "good.swf"}, options);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, kPrefix + "Not enough memory to read \"large.swf\".\n" + kPrefix +
                            "\"good.swf\": FWS version 10, 550 x 400 pixels, 24 fps, 1 frame, "
                            "FileLength 100, size 100 bytes.\n");
}

TEST_F(InfoCli, HelpVersionAndUsage) {
  const RunResult help = Run({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.err, "");
  // rfind with position 0 can match at the start alone, so this is a test that the help begins
  // with the syntax line.
  EXPECT_EQ(
      help.out.rfind("Syntax: Kestrune-info [--json] [--check] [--threads N] filename.swf...\n", 0),
      0u);
  for (const char* option :
       {"--json", "--check", "-T N, --threads N", "-h, --help", "-V, --version"}) {
    EXPECT_NE(help.out.find(std::string("  ") + option), std::string::npos) << option;
  }
  const RunResult version = Run({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, "Kestrune-info (Kestrune) " KESTRUNE_PROJECT_VERSION "\n");

  const std::string usage =
      kPrefix + "Syntax: Kestrune-info [--json] [--check] [--threads N] filename.swf...\n";
  Write("m.swf", Fws(10, k550x400At24, 100));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  };
  // A run without a file name gets the syntax line on standard output and status 1, whatever
  // options it has. An unknown option adds a line of its own after the syntax.
  const Case cases[] = {
      {"no arguments", {}, usage},
      {"options but no file", {"--json", "--check"}, usage},
      {"an unknown option", {"--lzma", "m.swf"}, usage + kPrefix + "Unknown option \"--lzma\".\n"},
  };
  for (const Case& c : cases) {
    const RunResult result = Run(c.args);
    EXPECT_EQ(result.exit_status, 1) << c.name;
    EXPECT_EQ(result.out, c.out) << c.name;
  }
}

TEST_F(InfoCli, ShortFormsAnswerAsTheLongOnes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string long_form;
  };
  // Help and version win wherever they stand: the files named beside -h do not exist, and an
  // unknown option before -V is not reported, yet the status is 0.
  const Case cases[] = {
      {"-h", {"-h"}, "--help"},
      {"-V", {"-V"}, "--version"},
      {"-h among names", {"a.swf", "-h", "b.swf"}, "--help"},
      {"-V after an unknown option", {"--lzma", "-V"}, "--version"},
  };
  for (const Case& c : cases) {
    const RunResult result = Run(c.args);
    EXPECT_EQ(result.exit_status, 0) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    EXPECT_EQ(result.out, Run({c.long_form}).out) << c.name;
  }
  // The loop compares short and long forms with each other; these two checks pin the text itself,
  // so that both forms cannot be wrong in the same way.
  EXPECT_EQ(Run({"-V"}).out, "Kestrune-info (Kestrune) " KESTRUNE_PROJECT_VERSION "\n");
  EXPECT_EQ(Run({"-h"}).out.rfind(
                "Syntax: Kestrune-info [--json] [--check] [--threads N] filename.swf...\n", 0),
            0u);
}

TEST_F(InfoCli, ThreadCountsAndNamesAfterTheEndOfOptions) {
  // Real movies with names that look like options, and one named with a single dash, so that a
  // wrong reading of the arguments shows as missing or different output.
  Write("m.swf", Fws(10, k550x400At24, 100));
  Write("-x.swf", Fws(10, k550x400At24, 100));
  Write("--help", Fws(10, k550x400At24, 100));
  Write("-", Fws(10, k550x400At24, 100));
  const auto line = [](const std::string& name) {
    return kPrefix + "\"" + name +
           "\": FWS version 10, 550 x 400 pixels, 24 fps, 1 frame, FileLength 100, size 100 "
           "bytes.\n";
  };
  const std::string refused = kPrefix + "--threads takes a number of threads from 1 to 256.\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // A number given with = or as the next argument counts wherever it stands among the names. After
  // -- everything is a file name, so -T there is a missing file and gives status 1, while --help
  // is a movie. A refused number ends the run before m.swf is shown, although that name comes
  // first.
  const Case cases[] = {
      {"--threads=4", {"--threads=4", "m.swf"}, 0, line("m.swf")},
      {"-T 4 among the names", {"m.swf", "-T", "4", "m.swf"}, 0, line("m.swf") + line("m.swf")},
      {"--threads=0", {"m.swf", "--threads=0"}, 1, refused},
      {"-T with no number", {"m.swf", "-T"}, 1, refused},
      {"-- then names like options",
       {"m.swf", "--", "-x.swf", "--help", "-T"},
       1,
       line("m.swf") + line("-x.swf") + line("--help") + kPrefix + "Couldn't open \"-T\".\n"},
      {"a lone -", {"-"}, 0, line("-")},
  };
  for (const Case& c : cases) {
    const RunResult result = Run(c.args);
    EXPECT_EQ(result.exit_status, c.status) << c.name;
    EXPECT_EQ(result.out, c.out) << c.name;
  }
}

// An unknown option ends the run before any movie is read: a movie named like it is not shown,
// and a missing one is not reported.
TEST_F(InfoCli, AnUnknownOptionIsNamedAndNoFileIsRead) {
  Write("m.swf", Fws(10, k550x400At24, 100));
  Write("-x.swf", Fws(10, k550x400At24, 100));
  const std::string usage =
      kPrefix + "Syntax: Kestrune-info [--json] [--check] [--threads N] filename.swf...\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string option;
  };
  // The first unknown option is the one named, and it takes precedence over a bad --threads
  // number. -T4 is unknown because the number must be a separate argument.
  const Case cases[] = {
      {"a movie named like it", {"-x.swf"}, "-x.swf"},
      {"after the names", {"m.swf", "missing.swf", "-x.swf"}, "-x.swf"},
      {"a missing movie named like it", {"--json", "-missing.swf"}, "-missing.swf"},
      {"the first of two", {"-q", "m.swf", "--quiet"}, "-q"},
      {"-T4", {"-T4", "m.swf"}, "-T4"},
      {"before a refused number", {"--fast", "--threads", "0", "m.swf"}, "--fast"},
  };
  for (const Case& c : cases) {
    const RunResult result = Run(c.args);
    EXPECT_EQ(result.exit_status, 1) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    EXPECT_EQ(result.out, usage + kPrefix + "Unknown option \"" + c.option + "\".\n") << c.name;
  }
}

TEST_F(InfoCli, NamesThatAreNotUtf8AreWrittenWithoutLoss) {
  SKIP_ON_WINDOWS("the Windows build takes its arguments as UTF-8");
  REQUIRE_PYTHON3();
  // In order: bytes that are not UTF-8, valid UTF-8 beyond ASCII, characters JSON must escape, a
  // UTF-8 sequence cut short, and a surrogate encoded as if it were a character. The last two look
  // like UTF-8 but are not valid.
  const std::vector<std::string> names = {"caf\xe9 \xff.swf", "h\xc3\xa9llo_\xd0\xb6.swf",
                                          "quote\" back\\slash\ttab.swf", "cut\xe2\x82.swf",
                                          "surrogate\xed\xa0\x80.swf"};
  std::vector<std::string> args = {"--json"};
  for (const std::string& name : names) {
    Write(name, Fws(10, k550x400At24, 100));
    args.push_back(name);
  }
  args.push_back("missing\xfe.swf");
  const RunResult result = Run(args);
  EXPECT_EQ(result.exit_status, 1);
  std::ofstream(folder_ / "info.jsonl", std::ios::binary) << result.out;
  // Each name, turned back into bytes, must open its own movie; the error names the same bytes.
  const std::string script = R"PY(
import json, os
for line in open("info.jsonl", encoding="utf-8"):
    got = json.loads(line)
    name = os.fsencode(got["file"])
    if "error" in got:
        print(name.hex(), got["error"] == 'Couldn\'t open "%s".' % got["file"])
    else:
        print(name.hex(), os.path.isfile(name))
)PY";
  std::string expected;
  for (const std::string& name : names) {
    std::ostringstream hex;
    // unsigned char keeps bytes from 0x80 up from turning into negative ints, which would print as
    // long runs of f. The added 0 gives bytes below 16 their second digit, as Python's hex does:
    // the tab becomes 09.
    for (unsigned char byte : name) {
      hex << std::hex << (byte < 16 ? "0" : "") << static_cast<int>(byte);
    }
    expected += hex.str() + " True\n";
  }
  // The bytes of missing\xfe.swf, with the fe intact. True here means that the error text quotes
  // the same name as the file key.
  expected += "6d697373696e67fe2e737766 True\n";
  EXPECT_EQ(RunPython(folder_.path(), script), expected);
}

TEST_F(InfoCli, AClosedOutputFailsTheRun) {
  Write("m.swf", Fws(10, k550x400At24, 100));
  RunOptions options;
  options.folder = folder_.path();
  options.closed_stdout = true;
  const RunResult result = RunProgram(kInfo, {"m.swf", "m.swf"}, options);
  // A write to the closed output must not kill the program with a signal such as SIGPIPE; it has
  // to notice the failed write and end with status 1.
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, 1);
}

// Holds the lock on a file for as long as it lives.
class FileLock {
 public:
  // O_CLOEXEC matters because a flock lock belongs to the open file and not to the descriptor: a
  // program started while the lock is held would otherwise inherit it and keep the lock after
  // Release. Without LOCK_NB in operation the call waits for a conflicting lock.
  FileLock(const std::string& path, int operation) : fd_(open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(flock(fd_, operation), 0);
  }
  ~FileLock() { Release(); }
  // A copy would share the descriptor and close it a second time.
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Closing the one descriptor gives up the lock. Setting it to -1 makes a second call, or the
  // destructor after an early release, do nothing.
  void Release() {
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
};

TEST_F(InfoCli, NeverWaitsForALockAndNeverHoldsAWriterUp) {
  SKIP_ON_WINDOWS("the lock is taken here with flock");
  REQUIRE_STRACE();
  Write("a.swf", Fws(10, k550x400At24, 100));
  Write("b.swf", Fws(10, k550x400At24, 100));
  {
    // Another program, of any user who may read them, holds both movies' locks: a survey reads
    // them at once, and its JSON Lines hold nothing but JSON.
    FileLock first(folder_ / "a.swf", LOCK_EX);
    FileLock second(folder_ / "b.swf", LOCK_SH);
    const RunResult result = Run({"--json", "a.swf", "b.swf"});
    EXPECT_EQ(result.exit_status, 0) << result.out;
    std::istringstream lines(result.out);
    int objects = 0;
    for (std::string line; std::getline(lines, line); ++objects) {
      EXPECT_EQ(line.rfind("{\"file\":\"", 0), 0u) << line;
      EXPECT_EQ(line.back(), '}') << line;
      EXPECT_NE(line.find("\"problems\":[]"), std::string::npos) << line;
    }
    EXPECT_EQ(objects, 2) << result.out;
  }
  // A reader held in the middle of its read holds no lock that a writer must wait for.
  RunOptions options;
  options.folder = folder_.path();
  // Stops the reader at its first pread64 on a.swf, when the file is open and the read under way.
  StraceRun reader(kInfo, {"a.swf"}, options,
                   Strace{{Injection{"pread64", 1, kHold}}, folder_ / "a.swf"});
  // The writer may start once the reader is known to be stopped; otherwise it could finish before
  // the reader had opened the movie, and the test would prove nothing.
  ASSERT_TRUE(reader.WaitForHold()) << reader.Log();
  // Rewrites a.swf while the reader is still held. The reader is let go after this call returns,
  // so a lock that made the writer wait would leave both stuck.
  const RunResult writer = RunTool({"800:600:30", "a.swf"}, options);
  EXPECT_EQ(writer.exit_status, 0) << writer.out;
  EXPECT_EQ(writer.out.substr(writer.out.size() - 16), "Kestrune: Done.\n");
  const RunResult read = reader.Finish();
  EXPECT_EQ(read.exit_status, 0) << read.out;
}

// ---- --threads N: many movies read on several threads, written as one thread writes them

// Movies of every kind, sound and not: FWS, CWS and ZWS of many sizes (a few large, so that the
// threads finish out of order), a CWS cut short, an FWS whose FileLength is wrong, a missing
// file, one that is not a movie. Their names, in the order given.
std::vector<std::string> WriteManyMovies(const TempFolder& folder, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    // Each 23rd movie, starting with the first, has 300000 bytes, and the others grow from 137
    // bytes by 97 per step. With 200 movies the rest stay under 20000 bytes, so the large ones are
    // overtaken by those after them.
    const std::size_t size = i % 23 == 0 ? 300000 : 40 + 97 * static_cast<std::size_t>(i);
    const Bytes fws = Fws(static_cast<std::uint8_t>(13 + i % 3), k550x400At24, size);
    const std::string name = "m" + std::to_string(i) + ".swf";
    Bytes movie;
    switch (i % 7) {
      case 0:
      case 1:
        movie = Packed(fws, Compression::kZlib);
        break;
      case 2:
        movie = Packed(fws, Compression::kLzma);
        break;
      case 3: {
        movie = Packed(fws, Compression::kZlib);
        movie.resize(movie.size() - 3);
        break;
      }
      case 4:
        movie = WithFileLength(fws, static_cast<std::uint32_t>(size + 1));
        break;
      case 5:
        // Odd numbers such as 5 give a sound FWS, even ones such as 12 a text file that is not a
        // movie.
        movie = i % 2 == 0 ? Bytes{'h', 'e', 'l', 'l', 'o'} : fws;
        break;
      default:
        names.push_back("missing" + std::to_string(i) + ".swf");
        // The continue belongs to the for loop and skips the write below: the name is listed but
        // no file exists. So the result always holds count names, whatever was written.
        continue;
    }
    WriteFile(folder / name, movie);
    names.push_back(name);
  }
  return names;
}

TEST_F(InfoCli, ManyMoviesGiveTheSameBytesAndStatusOnAnyNumberOfThreads) {
  const std::vector<std::string> names = WriteManyMovies(folder_, 200);
  struct Case {
    const char* name;
    std::vector<std::string> threads;  // put in the middle of the names
  };
  // The run on one thread must stay first, because the others are compared with it.
  const Case threads[] = {
      {"--threads 1", {"--threads", "1"}},
      {"--threads 2", {"--threads", "2"}},
      {"--threads 8", {"--threads", "8"}},
      {"the default, one per processor", {}},
  };
  struct Mode {
    const char* name;
    std::vector<std::string> options;
    bool json;
  };
  const Mode modes[] = {
      {"--check --json", {"--check", "--json"}, true},
      {"--check", {"--check"}, false},
      {"--json", {"--json"}, true},
      {"the header alone", {}, false},
  };
  for (const Mode& mode : modes) {
    RunResult one_thread;
    for (const Case& c : threads) {
      std::vector<std::string> args = mode.options;
      args.insert(args.end(), names.begin(), names.begin() + 100);
      args.insert(args.end(), c.threads.begin(), c.threads.end());
      args.insert(args.end(), names.begin() + 100, names.end());
      const RunResult result = Run(args);
      EXPECT_EQ(result.err, "") << mode.name << ", " << c.name;
      // A status of -1 marks a result that no run has filled yet, so the first pass of each mode
      // becomes the reference and has nothing to be compared with.
      if (one_thread.exit_status == -1) {
        one_thread = result;
        continue;
      }
      EXPECT_EQ(result.exit_status, one_thread.exit_status) << mode.name << ", " << c.name;
      // EXPECT_TRUE instead of EXPECT_EQ, so that a failure does not print two outputs of hundreds
      // of lines.
      EXPECT_TRUE(result.out == one_thread.out) << mode.name << ", " << c.name;
    }
    // Every status 1 here comes from a movie; each JSON line is of the movie in its place.
    EXPECT_EQ(one_thread.exit_status, 1) << mode.name;
    if (mode.json) {
      const std::vector<std::string> lines = Lines(one_thread.out);
      ASSERT_EQ(lines.size(), names.size()) << mode.name;
      for (std::size_t i = 0; i < names.size(); ++i) {
        // Error objects start with the file key as well, so this one check covers movies, damaged
        // files and missing ones, and shows that lines keep the order of the arguments. The names
        // need no escaping in JSON.
        EXPECT_EQ(lines[i].rfind("{\"file\":\"" + names[i] + "\",", 0), 0u) << lines[i];
      }
    }
  }
}

TEST_F(InfoCli, ThreadCountsAreTakenAsKestrunePackTakesThem) {
  Write("m.swf", Fws(10, k550x400At24, 100));
  const std::string refused = kPrefix + "--threads takes a number of threads from 1 to 256.\n";
  const std::string line = kPrefix +
                           "\"m.swf\": FWS version 10, 550 x 400 pixels, 24 fps, 1 frame, "
                           "FileLength 100, size 100 bytes.\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // The limits 1 and 256 are accepted and their neighbours 0 and 257 refused. The long number does
  // not fit in 64 bits and must be refused, not wrapped into the range, and a plus sign is not
  // taken as part of a number.
  const Case cases[] = {
      {"0", {"--threads", "0", "m.swf"}, 1, refused},
      {"257", {"--threads", "257", "m.swf"}, 1, refused},
      {"a huge number", {"--threads", "99999999999999999999", "m.swf"}, 1, refused},
      {"not a number", {"--threads", "x", "m.swf"}, 1, refused},
      {"a sign", {"m.swf", "--threads", "+4"}, 1, refused},
      {"no number after it", {"m.swf", "--threads"}, 1, refused},
      {"no file",
       {"--threads", "4"},
       1,
       kPrefix + "Syntax: Kestrune-info [--json] [--check] [--threads N] filename.swf...\n"},
      {"1", {"--threads", "1", "m.swf"}, 0, line},
      {"256, after the file", {"m.swf", "--threads", "256", "--check"}, 0, line},
  };
  for (const Case& c : cases) {
    const RunResult result = Run(c.args);
    EXPECT_EQ(result.exit_status, c.status) << c.name;
    EXPECT_EQ(result.out, c.out) << c.name;
  }
  EXPECT_NE(Run({"--help"}).out.find("  -T N, --threads N  "), std::string::npos);
}

TEST_F(InfoCli, AClosedOutputStopsAReadOnManyThreads) {
  const std::vector<std::string> names = WriteManyMovies(folder_, 200);
  RunOptions options;
  options.folder = folder_.path();
  options.closed_stdout = true;
  // Eight threads are still reading when the first write fails, so the program has to stop them
  // and end by itself: the run must return, with no signal and with status 1.
  std::vector<std::string> args = {"--check", "--threads", "8"};
  args.insert(args.end(), names.begin(), names.end());
  const RunResult result = RunProgram(kInfo, args, options);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, 1);
}

}  // namespace
