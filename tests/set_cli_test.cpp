// Kestrune-set run as a user runs it, on movies made here: FWS ones byte by byte, CWS and ZWS
// ones packed by Python's zlib and lzma, which also judge what the program writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "codec_helpers.h"
#include "run_tool.h"

namespace {

// Runs the program end to end on movies whose right answer is built here by hand, then compares
// its printed text, exit status and the bytes it leaves on disk. A movie starts as an uncompressed
// byte string, from which Replaced and WithFileLength derive both damaged or altered inputs and
// the expected results. Make puts it on disk, Run starts the program, and Unpacked turns the
// outcome back into uncompressed bytes, so that a recompressed movie is judged by its content and
// not by how it was packed. Tests reuse names such as movie.swf within one folder, so each round
// must write its movie again before it runs.
const char kSet[] = "Kestrune-set";

// Builds one tag: a 16-bit little-endian word with the code in the upper ten bits and the length
// in the lower six, then the body. Tag(9, three bytes) gives 9 * 64 + 3 = 0x0243, stored as 43 02,
// the two bytes that the colour-adding case below expects.
Bytes Tag(unsigned code, const Bytes& body) {
  Bytes tag;
  // Six length bits hold up to 63, but 63 itself marks the long form, so a body of 62 bytes is the
  // longest with a short header.
  if (body.size() < 0x3F) {
    const unsigned header = code << 6 | static_cast<unsigned>(body.size());
    tag = {static_cast<std::uint8_t>(header), static_cast<std::uint8_t>(header >> 8)};
  } else {
    // In the long form the real length follows as 32 little-endian bits, which makes the header
    // six bytes instead of two.
    const unsigned header = code << 6 | 0x3F;
    const auto length = static_cast<std::uint32_t>(body.size());
    tag = {static_cast<std::uint8_t>(header),       static_cast<std::uint8_t>(header >> 8),
           static_cast<std::uint8_t>(length),       static_cast<std::uint8_t>(length >> 8),
           static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
  }
  return Joined(tag, body);
}

// The header of 550 x 400 pixels at 24 fps, version 10, FrameCount 1 (kHead550x400's fields).
const Bytes kFields550x400 = {0x78, 0x00, 0x05, 0x5F, 0x00, 0x00, 0x0F,
                              0xA0, 0x00, 0x00, 0x18, 0x01, 0x00};
// The 13 bytes are a RECT of 9, the frame rate of 2 and FrameCount of 2. The RECT opens with a
// 5-bit field width, here 15, so it takes 5 + 4 * 15 = 65 bits, padded to 9 bytes. That puts the
// rate at offset 17 and FrameCount at 19, offsets that the tests below use as plain numbers.
constexpr std::size_t kTagsOffset = 8 + 13;
// FileAttributes, then (where with_background) a white SetBackgroundColor, then a DefineBinary-
// like tag of incompressible bytes in the long form, long enough that the CWS body is deflated
// in several pieces, then ShowFrame and End.
Bytes UncompressedMovie(bool with_background) {
  // FileLength stays zero until the last tag is in, because it counts the whole movie, header
  // included.
  Bytes movie = Joined({'F', 'W', 'S', 10, 0, 0, 0, 0}, kFields550x400);
  movie = Joined(movie, Tag(69, {0x08, 0, 0, 0}));
  if (with_background) {
    movie = Joined(movie, Tag(9, {0xFF, 0xFF, 0xFF}));
  }
  // At 716800 bytes this tag dwarfs the rest. It comes after the tags that the program edits, so
  // adding or lengthening something before it moves all of these bytes.
  movie = Joined(movie, Tag(87, RandomBytes(700 * 1024, 7)));
  movie = Joined(movie, Tag(1, {}));
  movie = Joined(movie, Tag(0, {}));
  const auto length = static_cast<std::uint32_t>(movie.size());
  for (int i = 0; i < 4; ++i) {
    movie[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  }
  return movie;
}

// Sets the FileLength field without looking at the real size, which is how the tests make a movie
// that lies about its length. The field lies in the first eight bytes, which stay uncompressed in
// the compressed forms, so this works on packed movies too.
Bytes WithFileLength(Bytes movie, std::uint32_t length) {
  for (int i = 0; i < 4; ++i) {
    movie[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  }
  return movie;
}

// Returns a copy with removed bytes at offset exchanged for inserted; removed 0 is a pure
// insertion. Offset plus removed must lie within the movie. When calls are nested, an offset
// refers to the result of the inner call, so it still fits the original layout only where the
// inner change kept the size.
Bytes Replaced(Bytes movie, std::size_t offset, std::size_t removed, const Bytes& inserted) {
  movie.erase(movie.begin() + static_cast<std::ptrdiff_t>(offset),
              movie.begin() + static_cast<std::ptrdiff_t>(offset + removed));
  movie.insert(movie.begin() + static_cast<std::ptrdiff_t>(offset), inserted.begin(),
               inserted.end());
  // The length is set anew after the edit, so the result is consistent even if the movie passed in
  // had a wrong FileLength.
  return WithFileLength(movie, static_cast<std::uint32_t>(movie.size()));
}

// Python's own packing of an uncompressed movie, and its own reading of any movie back into the
// uncompressed one (with the stored header), checking that the stream ends where the file does.
const char kPythonCodecs[] =
    "import lzma, struct, sys, zlib\n"
    "def pack(name, form, f=None):\n"
    "    m = open(name, 'rb').read()\n"
    "    if form == 'CWS':\n"
    "        p = b'CWS' + m[3:8] + zlib.compress(m[8:], 9)\n"
    "    else:\n"
    "        f = dict(f or {}, id=lzma.FILTER_LZMA1)\n"
    "        f.setdefault('dict_size', 1 << 16)\n"
    "        data = lzma.compress(m[8:], format=lzma.FORMAT_RAW, filters=[f])\n"
    "        props = lzma._encode_filter_properties(f)\n"
    "        p = b'ZWS' + m[3:8] + struct.pack('<I', len(data)) + props + data\n"
    "    open(name, 'wb').write(p)\n"
    "def unpack(name, out):\n"
    "    p = open(name, 'rb').read()\n"
    "    if p[:3] == b'CWS':\n"
    "        d = zlib.decompressobj()\n"
    "        body = d.decompress(p[8:])\n"
    "        assert d.eof and not d.unused_data\n"
    "    elif p[:3] == b'ZWS':\n"
    "        assert struct.unpack('<I', p[8:12])[0] == len(p) - 17\n"
    "        f = lzma._decode_filter_properties(lzma.FILTER_LZMA1, p[12:17])\n"
    "        body = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[f]).decompress(p[17:])\n"
    "    else:\n"
    "        body = p[8:]\n"
    "    open(out, 'wb').write(b'FWS' + p[3:8] + body)\n"
    "    print(p[:3].decode())\n";

// Gives each test its own movie folder and state folder, and the steps it is built from: make a
// movie, run the program on it, read the result back through Python.
class SetMovies : public ::testing::Test {
 protected:
  // Both outcomes of the macro, a skip or a fatal failure, keep the test body from running, so the
  // tests may call Python without checking for it again.
  void SetUp() override { REQUIRE_PYTHON3(); }

  std::string Path(const std::string& name) const { return folder_ / name; }

  // The working folder is the movies' own, so that arguments and messages carry bare names like
  // movie.swf and the expected texts need no temporary path. A non-empty within picks a subfolder,
  // which must exist already.
  RunResult Run(const std::vector<std::string>& args, const std::string& within = "") {
    RunOptions options;
    options.folder = within.empty() ? folder_.path() : Path(within);
    options.environment = {state_.Setting()};
    return RunProgram(kSet, args, options);
  }

  // Writes the uncompressed movie at name in the form asked ("FWS", "CWS", "ZWS").
  void Make(const std::string& name, const Bytes& movie, const std::string& form) {
    // The plain movie goes to disk first because pack reads the file and overwrites it under the
    // same name. It copies the version and FileLength bytes as they stand, so a deliberately wrong
    // FileLength survives the packing.
    WriteFile(Path(name), movie);
    if (form != "FWS") {
      RunPython(folder_.path(),
                std::string(kPythonCodecs) + "pack('" + name + "', '" + form + "')\n");
    }
  }

  // The movie at name uncompressed by Python, and its form.
  Bytes Unpacked(const std::string& name, std::string& form) {
    // The script writes the uncompressed movie beside the original as name.fws and prints the
    // three signature letters. Its own assertions make the test fail if a stream has bytes left
    // over or a ZWS length field does not match the file.
    form = RunPython(folder_.path(),
                     std::string(kPythonCodecs) + "unpack('" + name + "', '" + name + ".fws')\n");
    // Drops the line ending that print adds.
    form = form.substr(0, 3);
    return ReadFile(Path(name + ".fws"));
  }

  TempFolder folder_;
  StateHome state_;
};

TEST_F(SetMovies, EachChangeKeepsTheFormAndChangesOnlyTheAskedFields) {
  const Bytes with = UncompressedMovie(true);
  const Bytes without = UncompressedMovie(false);
  const std::size_t colour = kTagsOffset + 6 + 2;  // after FileAttributes and its header
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Bytes movie;     // the uncompressed movie the test starts from
    Bytes expected;  // and the one it must become
    // True where the change keeps the movie's size. A longer RECT or an added tag shifts
    // everything behind it.
    bool in_place_when_uncompressed;
  };
  // Expected bytes worked out by hand. A rate is in 256ths: 29.97 * 256 = 7672.32, rounded to 7672
  // = 0x1DF8, stored as F8 1D. Sizes are in twentieths of a pixel: 2000 becomes 40000, which needs
  // 16 bits and a sign, so the fields grow from 15 to 17 bits and the RECT from 9 bytes to 10.
  // 800x600 gives 16000 and 12000, which still fit 15 bits, so the case with every field at once
  // keeps its size.
  const Case cases[] = {
      {"a rate to the nearest 256th",
       {"--rate", "29.97"},
       with,
       Replaced(with, 17, 2, {0xF8, 0x1D}),
       true},
      {"a longer RECT",
       {"--size", "2000x1500"},
       with,
       Replaced(with, 8, 9, {0x88, 0x00, 0x01, 0x38, 0x80, 0x00, 0x00, 0x3A, 0x98, 0x00}),
       false},
      {"a colour replaced",
       {"--background", "#0a0B0c"},
       with,
       Replaced(with, colour, 3, {0x0A, 0x0B, 0x0C}),
       true},
      {"a colour added after FileAttributes",
       {"--background", "123456"},
       without,
       Replaced(without, kTagsOffset + 6, 0, {0x43, 0x02, 0x12, 0x34, 0x56}),
       false},
      {"a version", {"--swf-version", "14"}, with, Replaced(with, 3, 1, {14}), true},
      {"a wrong FileLength fixed", {"--fix-length"}, WithFileLength(with, 1000), with, true},
      {"every field at once",
       {"--size", "800x600", "--rate", "30", "--background", "000000", "--swf-version", "15"},
       with,
       Replaced(Replaced(Replaced(with, 3, 1, {15}), colour, 3, {0, 0, 0}), 8, 11,
                {0x78, 0x00, 0x07, 0xD0, 0x00, 0x00, 0x17, 0x70, 0x00, 0x00, 0x1E}),
       true},
  };
  for (const std::string form : {"FWS", "CWS", "ZWS"}) {
    for (const Case& c : cases) {
      const std::string what = form + ": " + c.name;
      const Bytes start = form == "ZWS" ? Replaced(c.movie, 3, 1, {13}) : c.movie;
      Bytes expected = c.expected;
      // The ZWS round starts from version 13, the lowest that form allows, instead of 10. The
      // expected movie must then say 13 as well, except where the case itself sets the version.
      if (form == "ZWS" &&
          std::find(c.args.begin(), c.args.end(), "--swf-version") == c.args.end()) {
        expected[3] = 13;
      }
      Make("movie.swf", start, form);
      // Taken before the run: an unchanged inode afterwards shows that the same file was written
      // to, not replaced by a new one.
      const ino_t inode = InodeOf(Path("movie.swf"));
      std::vector<std::string> args = c.args;
      args.push_back("movie.swf");
      const RunResult result = Run(args);
      EXPECT_EQ(result.exit_status, 0) << what << "\n" << result.out;
      std::string kept;
      EXPECT_EQ(Unpacked("movie.swf", kept), expected) << what;
      EXPECT_EQ(kept, form) << what;
      // The inode and the wording are checked just for uncompressed movies whose size stays the
      // same; for the other combinations the content and the form are what counts.
      if (form == "FWS" && c.in_place_when_uncompressed) {
        EXPECT_EQ(InodeOf(Path("movie.swf")), inode) << what;
        EXPECT_NE(result.out.find("; changed in place.\n"), std::string::npos) << what;
      }
    }
  }
}

TEST_F(SetMovies, AZwsMovieRewrittenKeepsItsOwnLzmaProperties) {
  const Bytes movie = Replaced(UncompressedMovie(true), 3, 1, {13});
  const Bytes expected =
      Replaced(movie, 8, 9, {0x88, 0x00, 0x01, 0x38, 0x80, 0x00, 0x00, 0x3A, 0x98, 0x00});
  // Two settings far from the usual ones, so that a rewrite with default properties would show.
  // Their first property byte, (pb * 5 + lp) * 9 + lc, is 18 for the first and 184 for the second.
  // The second names no dictionary size and gets pack's 65536.
  for (const std::string filter :
       {"{'lc': 0, 'lp': 2, 'pb': 0, 'dict_size': 5000}", "{'lc': 4, 'pb': 4}"}) {
    WriteFile(Path("movie.swf"), movie);
    RunPython(folder_.path(),
              std::string(kPythonCodecs) + "pack('movie.swf', 'ZWS', " + filter + ")\n");
    const Bytes before = ReadFile(Path("movie.swf"));
    const RunResult result = Run({"--size", "2000x1500", "movie.swf"});
    EXPECT_EQ(result.exit_status, 0) << filter << "\n" << result.out;
    const Bytes after = ReadFile(Path("movie.swf"));
    // The iterators below reach to offset 17, so a shorter file must end the test here.
    ASSERT_GE(after.size(), 17u) << filter;
    // Bytes 12 to 16 are the LZMA properties: one byte for lc, lp and pb, then four for the
    // dictionary size. They follow the signature, version, FileLength and compressed length.
    EXPECT_EQ(Bytes(after.begin() + 12, after.begin() + 17),
              Bytes(before.begin() + 12, before.begin() + 17))
        << filter;
    std::string form;
    EXPECT_EQ(Unpacked("movie.swf", form), expected) << filter;
    EXPECT_EQ(form, "ZWS") << filter;
  }
}

// A ZWS movie whose LZMA data has no end marker, with the FileLength and compressed length given.
Bytes ZwsWithoutEndMarker(const Bytes& movie, std::uint32_t file_length,
                          std::uint32_t compressed_length) {
  LzmaProperties properties{};
  const Bytes data = LzmaWithoutEndMarker(Bytes(movie.begin() + 8, movie.end()), properties);
  // The version comes from the movie, so the caller sets it to one that ZWS allows. The movie's
  // own FileLength is ignored in favour of the argument.
  Bytes zws = {'Z', 'W', 'S', movie[3]};
  // The order of the list is the order in the file: FileLength at offset 4, then the compressed
  // length at offset 8, both little-endian.
  for (const std::uint32_t field : {file_length, compressed_length}) {
    for (int i = 0; i < 4; ++i) {
      zws.push_back(static_cast<std::uint8_t>(field >> (8 * i)));
    }
  }
  return Joined(Joined(zws, Bytes(properties.begin(), properties.end())), data);
}

TEST_F(SetMovies, FixLengthTrustsTheFileLengthOfAZwsMovieWithoutEndMarker) {
  const Bytes movie = Replaced(UncompressedMovie(true), 3, 1, {13});
  const auto length = static_cast<std::uint32_t>(movie.size());
  // The two length fields do not influence the size of the result, so a first build with zeros
  // serves to measure the LZMA data. The 17 bytes taken off are the header with its properties.
  const auto data_length = static_cast<std::uint32_t>(ZwsWithoutEndMarker(movie, 0, 0).size() - 17);
  struct Case {
    const char* name;
    std::uint32_t file_length;
    std::uint32_t compressed_length;
    std::string out;  // empty: fixed
  };
  // Without an end marker FileLength is the one sign of where the movie ends. The compressed
  // length can be put right from the file's size, but a FileLength 100 too small or 100 too large
  // leaves nothing to correct it by, and both are refused with different messages.
  const Case cases[] = {
      {"a wrong compressed length", length, data_length + 9, ""},
      {"a FileLength the data runs on past", length - 100, data_length,
       "Kestrune-set: Sorry. \"movie.swf\" runs on past the " + std::to_string(length - 100) +
           " bytes its FileLength gives, and its LZMA data has no end marker to say where it "
           "ends: its real length cannot be known.\n"},
      {"a FileLength the data ends before", length + 100, data_length,
       "Kestrune-set: \"movie.swf\" is damaged: its compressed data ends early.\n"},
  };
  for (const Case& c : cases) {
    const Bytes zws = ZwsWithoutEndMarker(movie, c.file_length, c.compressed_length);
    WriteFile(Path("movie.swf"), zws);
    const RunResult result = Run({"--fix-length", "movie.swf"});
    if (!c.out.empty()) {
      EXPECT_EQ(result.out, c.out) << c.name;
      EXPECT_EQ(result.exit_status, 1) << c.name;
      EXPECT_EQ(ReadFile(Path("movie.swf")), zws) << c.name;
      continue;
    }
    EXPECT_EQ(result.exit_status, 0) << c.name << "\n" << result.out;
    // Compares the whole packed file, not the unpacked movie: the fix must leave the LZMA data and
    // its properties byte for byte as they were.
    EXPECT_EQ(ReadFile(Path("movie.swf")), ZwsWithoutEndMarker(movie, length, data_length))
        << c.name;
  }
}

TEST_F(SetMovies, FixLengthJudgesTheFirstFrameByTheLengthTheStreamGives) {
  // A SetBackgroundColor whose length runs past the movie's real end, behind a FileLength that
  // would leave room for it.
  const Bytes whole = UncompressedMovie(true);
  // A body of 100 bytes takes the long header, so the movie would be 21 + 6 + 100 = 127 bytes.
  // Cutting 50 leaves 77, while the tag still claims to reach 127. That is past the real end, yet
  // well inside the 5000 that FileLength will claim.
  Bytes movie = Joined(Bytes(whole.begin(), whole.begin() + kTagsOffset), Tag(9, Bytes(100, 0x77)));
  movie.resize(movie.size() - 50);
  movie[3] = 13;
  for (const std::string form : {"CWS", "ZWS"}) {
    Make("movie.swf", WithFileLength(movie, 5000), form);
    const Bytes before = ReadFile(Path("movie.swf"));
    // The background option makes the program look at the tags of the first frame, and
    // --fix-length makes the stored 5000 unreliable. A check against 5000 would let the tag
    // through.
    const RunResult result = Run({"--fix-length", "--background", "abcdef", "movie.swf"});
    EXPECT_EQ(result.out,
              "Kestrune-set: \"movie.swf\" is damaged: a tag of its first frame runs past its "
              "end.\n")
        << form;
    EXPECT_EQ(result.exit_status, 1) << form;
    EXPECT_EQ(ReadFile(Path("movie.swf")), before) << form;
  }
}

TEST_F(SetMovies, AValueOutOfRangeIsRefusedBeforeAnyMovieIsOpened) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The upper limit comes from the RECT: 53687091 * 20 = 1073741820 is just below 2^30, so with
  // its sign it fits 31 bits, the largest width that the 5-bit count can state. One pixel more
  // goes over.
  const std::string size =
      "Kestrune-set: --size takes the stage's width and height in pixels, WxH, each from 1 to "
      "53687091.\n";
  const std::string rate =
      "Kestrune-set: --rate takes a frame rate from 0 to 255.99, such as 30 or 29.97.\n";
  // Some values are near misses. 255.999 * 256 = 65535.7 would round to 65536, which 16 bits
  // cannot hold, while 255.99 gives 65533. "3O" ends in a letter, and "0x10" reads as a width of 0
  // and a height of 10, not as a hexadecimal number.
  const Case cases[] = {
      {{"--rate", "256"}, rate},
      {{"--rate", "255.999"}, rate},
      {{"--rate", "-1"}, rate},
      {{"--rate=3O"}, rate},
      {{"--size", "53687092x1"}, size},
      {{"--size", "0x10"}, size},
      {{"--size", "800:600"}, size},
      {{"--background", "xyz"},
       "Kestrune-set: --background takes a colour as RRGGBB or #RRGGBB, such as 000000 for "
       "black.\n"},
      {{"--swf-version", "0"}, "Kestrune-set: --swf-version takes a version from 1 to 255.\n"},
      {{"--swf-version", "256"}, "Kestrune-set: --swf-version takes a version from 1 to 255.\n"},
      {{"--dry-run"},
       "Kestrune-set: Nothing to change: give --size, --rate, --background, --swf-version or "
       "--fix-length.\n"},
      {{"--rate", "30", "--frobnicate"},
       "Kestrune-set: Syntax: Kestrune-set [options] filename.swf...\n"
       "Kestrune-set: Unknown option \"--frobnicate\".\n"},
      {{"--rate", "30", "--rate", "25"},
       "Kestrune-set: Syntax: Kestrune-set [options] filename.swf...\n"},
      {{"-T", "0", "--rate", "30"},
       "Kestrune-set: --threads takes a number of threads from 1 to 256.\n"},
  };
  const Bytes movie = UncompressedMovie(true);
  for (const Case& c : cases) {
    WriteFile(Path("movie.swf"), movie);
    std::vector<std::string> args = c.args;
    args.push_back("movie.swf");
    args.push_back("missing.swf");  // never opened: no "Couldn't open"
    const RunResult result = Run(args);
    // The whole output is compared, so a second message about either movie would fail the case as
    // well.
    EXPECT_EQ(result.out, c.message) << c.args[0];
    EXPECT_EQ(result.exit_status, 1) << c.args[0];
    EXPECT_EQ(ReadFile(Path("movie.swf")), movie) << c.args[0];
  }
}

TEST_F(SetMovies, DamagedMoviesAreRefusedAndTheOthersAreStillDone) {
  const Bytes movie = UncompressedMovie(true);
  Make("good.swf", movie, "CWS");
  const Bytes good = ReadFile(Path("good.swf"));
  WriteFile(Path("cut.swf"), Cut(good, 1000));
  // The stream is intact here and just the stored length is wrong, so the message differs from
  // that of the cut movie.
  WriteFile(Path("huge.swf"), WithFileLength(good, 0xFFFFFFFF));
  // FF 3F is the word 0x3FFF: code 255 with the long-form mark 63. The length that follows is
  // 0x7FFFFFFF, over two billion bytes, with two bytes of body behind it.
  Bytes past_end = Joined(Bytes(movie.begin(), movie.begin() + kTagsOffset), {0xFF, 0x3F});
  past_end = Joined(past_end, {0xFF, 0xFF, 0xFF, 0x7F, 0, 0});
  WriteFile(Path("past.swf"),
            WithFileLength(past_end, static_cast<std::uint32_t>(past_end.size())));
  Make("old.swf", Replaced(movie, 3, 1, {13}), "ZWS");
  // Leaves out good.swf, which is meant to change. The order matches before, which is compared by
  // index below.
  const std::vector<std::string> names = {"cut.swf", "huge.swf", "past.swf", "old.swf"};
  std::vector<Bytes> before;
  for (const std::string& name : names) {
    before.push_back(ReadFile(Path(name)));
  }
  // good.swf comes last, after four refusals, so its line in the output shows that the run went on
  // past them. The status is still 1.
  const RunResult result = Run({"--background", "000000", "--swf-version", "12", "cut.swf",
                                "huge.swf", "past.swf", "old.swf", "good.swf"});
  EXPECT_EQ(result.out,
            "Kestrune-set: \"cut.swf\" is damaged: its compressed data ends early.\n"
            "Kestrune-set: \"huge.swf\" is damaged: it unpacks to fewer than the 4294967295 bytes "
            "its FileLength gives.\n"
            "Kestrune-set: \"past.swf\" is damaged: a tag of its first frame runs past its end.\n"
            "Kestrune-set: Sorry. A ZWS movie needs SWF version 13 or later; \"old.swf\" cannot be "
            "made version 12.\n"
            "Kestrune-set: \"good.swf\": version 10 -> 12, background #FFFFFF -> #000000; "
            "rewritten.\n");
  EXPECT_EQ(result.exit_status, 1);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(ReadFile(Path(names[i])), before[i]) << names[i];
  }
}

TEST_F(SetMovies, ADryRunSaysWhatWouldChangeAsJsonAndWritesNothing) {
  // Made without a background tag, so the old colour is null in the JSON, which Python prints as
  // None. Adding one costs a 2-byte header and 3 colour bytes, the difference of 5 expected below.
  Make("movie.swf", UncompressedMovie(false), "CWS");
  const Bytes before = ReadFile(Path("movie.swf"));
  const RunResult result =
      Run({"-n", "--json", "--rate", "12.5", "--background", "ABCDEF", "movie.swf"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(ReadFile(Path("movie.swf")), before);
  WriteFile(Path("line.json"), Bytes(result.out.begin(), result.out.end()));
  // Python parses the line, so key order and spacing do not matter. Number forms do: 24 is printed
  // without a fraction just when the JSON has it so.
  EXPECT_EQ(RunPython(folder_.path(),
                      "import json\n"
                      "lines = open('line.json').read().splitlines()\n"
                      "j = json.loads(lines[0])\n"
                      "print(len(lines), j['file'], j['form'], j['done'])\n"
                      "print(j['old']['rate'], j['new']['rate'], j['old']['background'],\n"
                      "      j['new']['background'], j['new']['file_length'] - "
                      "j['old']['file_length'])\n"
                      "print(j['old']['width'], j['old']['height'])\n"),
            "1 movie.swf CWS would be rewritten\n"
            "24 12.5 None #ABCDEF 5\n"
            "550 400\n");
}

TEST_F(SetMovies, ACwsMovieIsTheSameOnOneThreadAndOnMany) {
  // Both files must start out alike for the final comparison to mean anything: the same movie,
  // packed by the same Python code. The larger size lengthens the RECT, so the body has to be
  // compressed again.
  Make("one.swf", UncompressedMovie(true), "CWS");
  Make("many.swf", UncompressedMovie(true), "CWS");
  EXPECT_EQ(Run({"-T", "1", "--size", "2000x1500", "one.swf"}).exit_status, 0);
  EXPECT_EQ(Run({"--threads=8", "--size", "2000x1500", "many.swf"}).exit_status, 0);
  EXPECT_EQ(ReadFile(Path("one.swf")), ReadFile(Path("many.swf")));
}

// Many movies at once: each in its own form, one refused, one named twice, one already as asked.
// On one thread and on several, the same lines in the order given, the same JSON, the same
// status and the same movies.
TEST_F(SetMovies, ManyMoviesGiveTheSameLinesAndMoviesOnOneThreadAndOnSeveral) {
  const Bytes movie = UncompressedMovie(true);
  // The lines are checked by position further down: cut.swf is at 3, the second spelling of a.swf
  // at 4 and done.swf at 6. Reordering the names means changing those indexes.
  const std::vector<std::string> names = {"a.swf",   "fws.swf", "zws.swf", "cut.swf",
                                          "./a.swf", "b.swf",   "done.swf"};
  struct Runs {
    RunResult people;
    RunResult json;
  };
  std::map<std::string, Runs> runs;
  // Makes a fresh set of movies in a subfolder named after the thread count, on1 or on8, and runs
  // the program there twice. The arguments name no folder, so both counts can print identical
  // text. A failed ASSERT in here leaves the lambda, not the test.
  const auto run_on = [&](const std::string& threads) {
    const std::string within = "on" + threads;
    ASSERT_EQ(mkdir(Path(within).c_str(), 0700), 0);
    const auto make = [&](const std::string& name, const Bytes& bytes, const std::string& form) {
      Make(within + "/" + name, bytes, form);
    };
    make("a.swf", movie, "CWS");
    make("fws.swf", movie, "FWS");
    make("zws.swf", Replaced(movie, 3, 1, {13}), "ZWS");
    make("b.swf", Replaced(movie, 3, 1, {12}), "CWS");
    make("done.swf", Replaced(movie, 8 + 9, 2, {0x00, 0x1E}), "CWS");  // 30 fps already
    // Must come after a.swf is made and before the first run, since it is cut from the packed file
    // as it stands at that moment.
    WriteFile(Path(within + "/cut.swf"), Cut(ReadFile(Path(within + "/a.swf")), 1000));
    std::vector<std::string> args = {"-T", threads, "--rate", "30"};
    args.insert(args.end(), names.begin(), names.end());
    runs[threads].people = Run(args, within);
    // Index 3 is the value of --rate, and holds until --json is put in front. The second run works
    // on what the first one left at 30 fps, so a new rate is needed to give it something to
    // change.
    args[3] = "25";
    args.insert(args.begin(), "--json");
    runs[threads].json = Run(args, within);
  };
  run_on("1");
  run_on("8");
  // References into a std::map stay valid when another key is looked up or added, so the second
  // lookup cannot disturb the first.
  const Runs& one = runs["1"];
  const Runs& several = runs["8"];
  EXPECT_EQ(one.people.exit_status, 1);
  EXPECT_EQ(several.people.exit_status, one.people.exit_status);
  EXPECT_EQ(several.people.out, one.people.out);
  EXPECT_EQ(several.json.exit_status, one.json.exit_status);
  EXPECT_EQ(several.json.out, one.json.out);
  // One line each, in the order given, on either count of threads.
  std::vector<std::string> lines;
  for (std::size_t at = 0, end = 0; at < several.people.out.size(); at = end + 1) {
    end = several.people.out.find('\n', at);
    lines.push_back(several.people.out.substr(at, end - at));
  }
  // Fatal on purpose: the checks below index lines by the positions in names.
  ASSERT_EQ(lines.size(), names.size()) << several.people.out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_NE(lines[i].find("\"" + names[i] + "\""), std::string::npos) << lines[i];
  }
  EXPECT_NE(lines[3].find("is damaged"), std::string::npos);
  EXPECT_NE(lines[4].find("is the same file as \"a.swf\""), std::string::npos);
  EXPECT_NE(lines[6].find("already as asked"), std::string::npos);
  // Compares the state after both runs, so it covers the JSON run's changes as well as the first
  // run's. cut.swf is among them and must be equal in both folders too.
  for (const std::string& name : names) {
    EXPECT_EQ(ReadFile(Path("on8/" + name)), ReadFile(Path("on1/" + name))) << name;
  }
}

}  // namespace
