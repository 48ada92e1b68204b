// Kestrune-unpack and Kestrune-pack as a user runs them: messages, exit status, the exact bytes
// of the movie, and nothing left beside it. The codecs themselves are tested on their own in
// compression_test.cpp; here they make the compressed movies the programs start from.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "codec_helpers.h"
#include "movies.h"
#include "run_tool.h"
#include "swf/compressed_header.h"
#include "swf/compression.h"

namespace {

// Each test builds a movie as bytes in memory, writes it to a temporary folder, runs a program
// there and compares what was printed, the exit status, the file's new bytes and the folder's
// listing with what the case expects. The small builders stack: Movie sets a true FileLength,
// WithFileLength makes it false where a case needs that, and Cws and Zws put a header before a
// stream without checking that the two agree. Most tests are tables of cases run in a loop over
// one folder, so a case must overwrite or remove what the one before it left. The last two tests
// use Python to read what pack writes and to write what unpack reads.
const std::string kUnpack = "Kestrune-unpack";
const std::string kPack = "Kestrune-pack";

// Reads bytes 4 to 7, lowest byte first: 0x88 0x13 0 0 gives 5000. The last byte is cast before
// its shift because it would otherwise be promoted to a signed int, where a value of 0x80 or more
// shifted by 24 reaches the sign bit.
std::uint32_t FileLengthOf(const Bytes& movie) {
  return movie[4] | movie[5] << 8 | movie[6] << 16 | static_cast<std::uint32_t>(movie[7]) << 24;
}

// Works on its own copy of the movie, which must have at least 8 bytes. The length need not be
// true: the refusal tests pass 99 for a movie of 100 bytes.
Bytes WithFileLength(Bytes movie, std::uint32_t file_length) {
  for (int i = 0; i < 4; ++i) {
    // The cast keeps the low 8 bits after each shift, so 5000 is stored as 0x88, 0x13, 0, 0, which
    // FileLengthOf reads back.
    movie[4 + i] = static_cast<std::uint8_t>(file_length >> (8 * i));
  }
  return movie;
}

// The version is byte 3, just after the three signature bytes. Nothing else changes, so a version
// too low for a compressed form can be set on an otherwise good movie.
Bytes WithVersion(Bytes movie, std::uint8_t version) {
  movie[3] = version;
  return movie;
}

// An uncompressed movie of size bytes with a true FileLength: kHead550x400 at version, then a
// pattern.
Bytes Movie(std::uint8_t version, std::size_t size) {
  Bytes movie = MakeMovie(WithVersion(kHead550x400, version), size);
  return WithFileLength(movie, static_cast<std::uint32_t>(size));
}

// The same with a body no codec can shrink.
Bytes IncompressibleMovie(std::size_t size) {
  // The size must be at least that of kHead550x400; below it the unsigned subtraction wraps round
  // and asks for a huge number of random bytes.
  const Bytes movie = Joined(kHead550x400, RandomBytes(size - kHead550x400.size(), 11));
  return WithFileLength(WithVersion(movie, 13), static_cast<std::uint32_t>(size));
}

// Everything after the 8 header bytes is the body, frame fields included, and this is what gets
// compressed. A movie shorter than 8 bytes must not be passed, since the range would then run
// backwards.
Bytes BodyOf(const Bytes& movie) {
  return Bytes(movie.begin() + kMovieHeaderLength, movie.end());
}

// The file length is given apart from the stream so that a case can make them disagree. It counts
// the unpacked movie with its 8 header bytes, so a body of 92 bytes goes with 100.
Bytes Cws(std::uint8_t version, std::uint32_t file_length, const Bytes& stream) {
  const MovieHeader header = BuildMovieHeader(Compression::kZlib, version, file_length);
  return Joined(Bytes(header.begin(), header.end()), stream);
}

// Both lengths are taken as given, never worked out from the stream, so a case can make either one
// false on its own. The true compressed length is the size of the stream alone, without the header
// before it.
Bytes Zws(std::uint8_t version, std::uint32_t file_length, std::size_t compressed_length,
          const LzmaProperties& properties, const Bytes& stream) {
  const ZwsHeader header = BuildZwsHeader(
      version, file_length, static_cast<std::uint32_t>(compressed_length), properties);
  return Joined(Bytes(header.begin(), header.end()), stream);
}

// The movie as a CWS or ZWS movie, made by the codecs directly.
Bytes Compressed(const Bytes& movie, bool lzma) {
  // Version and FileLength are taken from the movie itself, so that movie must already carry a
  // true length. Some tests compare the zlib form byte for byte with what Kestrune-pack writes,
  // which holds only while Deflated makes the same stream as the program.
  if (!lzma) {
    return Cws(movie[3], FileLengthOf(movie), Deflated(BodyOf(movie)));
  }
  const LzmaStream stream = EncodedLzma(BodyOf(movie));
  return Zws(movie[3], FileLengthOf(movie), stream.data.size(), stream.fields.properties,
             stream.data);
}

// Adds no line end, so the text must bring its own. A message of two lines is two calls joined, as
// each line starts with the program's name.
std::string Said(const std::string& program, const std::string& text) {
  return program + ": " + text;
}

// The reason is passed without a full stop or line end, as both are added here. The file name is
// fixed, so only a test that runs unpack on movie.swf can use this.
std::string Damaged(const std::string& why) {
  return Said(kUnpack, "\"movie.swf\" is damaged: " + why + ".\n");
}

// The option must come before the name: Kestrune-pack answers --lzma after the file with its usage
// line.
std::vector<std::string> PackArguments(bool lzma, const std::string& name) {
  return lzma ? std::vector<std::string>{"--lzma", name} : std::vector<std::string>{name};
}

// The run printed exactly out, nothing on standard error, and ended with status.
void ExpectRun(const RunResult& result, const std::string& out, int status,
               const std::string& name) {
  // These checks are EXPECT and not ASSERT, so one mismatch still lets the others report, and the
  // calling test goes on to look at the files.
  EXPECT_EQ(result.out, out) << name;
  EXPECT_EQ(result.err, "") << name;
  EXPECT_EQ(result.signal, 0) << name;
  EXPECT_EQ(result.exit_status, status) << name;
}

// GoogleTest builds a new fixture object for each test, so tests do not share a folder, while the
// cases inside one test do.
class CompressedMovies : public ::testing::Test {
 protected:
  RunResult Run(const std::string& program, const std::vector<std::string>& args,
                RunOptions options = RunOptions{}) {
    // Whatever folder the caller set is replaced by the fixture's. A test that needs another
    // folder calls RunProgram itself.
    options.folder = folder_.path();
    return RunProgram(program, args, options);
  }
  std::string Path(const std::string& name) const { return folder_ / name; }
  std::vector<std::string> Names() const { return ListFolder(folder_.path()); }

  // Runs program on movie.swf holding bytes: it must print out, end with status and leave
  // exactly expected behind, alone in the folder.
  void ExpectOutcome(const std::string& program, const std::vector<std::string>& args,
                     const Bytes& bytes, const std::string& out, int status, const Bytes& expected,
                     const std::string& name) {
    // The file is written afresh for each call, so cases do not depend on what the last one did to
    // movie.swf. Any other file a run leaves does stay, and then fails the later cases too.
    WriteFile(Path("movie.swf"), bytes);
    ExpectRun(Run(program, args), out, status, name);
    // The comparison is made inside EXPECT_TRUE, so a mismatch reports the case's name without
    // printing the bytes of the movies.
    EXPECT_TRUE(ReadFile(Path("movie.swf")) == expected) << name;
    EXPECT_EQ(Names(), std::vector<std::string>{"movie.swf"}) << name;
  }

  TempFolder folder_;
};

// Unpack is given the very file that pack has just written, so the round trip covers both
// programs. The layout is checked in between, because two programs that shared one mistake could
// still give the movie back.
TEST_F(CompressedMovies, PackThenUnpackGivesTheMovieBack) {
  struct Case {
    const char* name;
    Bytes movie;
    bool lzma;
  };
  // Its FileLength of 8 is true, so the refusal below comes from the missing frame fields and not
  // from a wrong length.
  const Bytes header_alone = Movie(13, kMovieHeaderLength);
  const Case cases[] = {
      {"CWS, small", Movie(13, 100), false},
      {"ZWS, small", Movie(13, 100), true},
      {"CWS, 3 MiB incompressible", IncompressibleMovie(3 * kMiB), false},
      {"ZWS, 3 MiB incompressible", IncompressibleMovie(3 * kMiB), true},
      {"CWS, the first version with zlib", Movie(6, 1000), false},
  };
  // A movie that ends before its frame fields do, the FrameCount included, is no complete movie
  // for any program: packed, Kestrune-unpack and Kestrune-info would refuse it.
  const struct {
    const char* name;
    // The FileLength matches the size in each. In the second movie, 0x00 is a RECT with fields of
    // zero bits, padded to one byte, and the next two bytes are the frame rate: 8 + 1 + 2 = 11.
    // The third adds one of the two FrameCount bytes and says 12.
    Bytes movie;
  } incomplete[] = {
      {"the header alone", header_alone},
      {"no FrameCount", {'F', 'W', 'S', 13, 11, 0, 0, 0, 0x00, 0x0F, 0xA0}},
      {"half a FrameCount", {'F', 'W', 'S', 13, 12, 0, 0, 0, 0x00, 0x0F, 0xA0, 0x01}},
  };
  for (const auto& c : incomplete) {
    // The refusal must not depend on the form asked for, and the movie must keep its bytes in
    // both.
    for (const bool lzma : {false, true}) {
      WriteFile(Path("movie.swf"), c.movie);
      ExpectRun(Run(kPack, PackArguments(lzma, "movie.swf")),
                Said(kPack, "\"movie.swf\" is not a complete SWF movie.\n"), 1, c.name);
      EXPECT_TRUE(ReadFile(Path("movie.swf")) == c.movie) << c.name;
    }
  }
  for (const Case& c : cases) {
    WriteFile(Path("movie.swf"), c.movie);
    ExpectRun(Run(kPack, PackArguments(c.lzma, "movie.swf")), Said(kPack, "Done.\n"), 0, c.name);
    const Bytes packed = ReadFile(Path("movie.swf"));
    // This has to be an ASSERT, as the lines below index into the packed bytes. A CWS movie needs
    // its 8 header bytes and the 2 of the zlib header; a ZWS movie needs its whole header.
    ASSERT_GE(packed.size(), c.lzma ? kZwsHeaderLength : kMovieHeaderLength + 2) << c.name;
    EXPECT_EQ(std::string(packed.begin(), packed.begin() + 3), c.lzma ? "ZWS" : "CWS") << c.name;
    // FileLength stays the length of the unpacked movie, so in a packed file it normally differs
    // from the file's size.
    EXPECT_EQ(Bytes(packed.begin() + 3, packed.begin() + 8),
              Bytes(c.movie.begin() + 3, c.movie.begin() + 8))
        << c.name << ": Version and FileLength are kept";
    if (c.lzma) {
      // The compressed length lies in bytes 8 to 11, lowest byte first, and counts only the data
      // after the ZWS header; the LZMA properties belong to that header and are not counted.
      const std::uint32_t compressed_length = packed[8] | packed[9] << 8 | packed[10] << 16 |
                                              static_cast<std::uint32_t>(packed[11]) << 24;
      EXPECT_EQ(compressed_length, packed.size() - kZwsHeaderLength) << c.name;
    } else {
      // The second byte of a zlib stream names its level: 0xDA for the best, 9.
      EXPECT_EQ(packed[8], 0x78) << c.name;
      EXPECT_EQ(packed[9], 0xDA) << c.name << ": zlib level 9";
    }
    EXPECT_EQ(Names(), std::vector<std::string>{"movie.swf"}) << c.name;

    ExpectRun(Run(kUnpack, {"movie.swf"}), Said(kUnpack, "Done.\n"), 0, c.name);
    EXPECT_TRUE(ReadFile(Path("movie.swf")) == c.movie) << c.name << ": not the original";
    EXPECT_EQ(Names(), std::vector<std::string>{"movie.swf"}) << c.name;
  }
}

// The user's whole job on a compressed movie: unpack, change the header, pack. It must give
// exactly what packing the movie Kestrune changes uncompressed gives.
TEST_F(CompressedMovies, ChangesACompressedMovieInThreeCommands) {
  struct Case {
    const char* name;
    bool lzma;
    std::string argument;
    Bytes fields;
  };
  const Case cases[] = {
      {"CWS", false, "800:600:30", k800x600At30},
      {"ZWS", true, "800:600:30", k800x600At30},
      {"CWS, the header grows", false, "2000:1500:25", k2000x1500At25},
      {"ZWS, the header grows", true, "2000:1500:25", k2000x1500At25},
  };
  const Bytes movie = Movie(13, 5000);
  const std::string done = "Done.\n";
  for (const Case& c : cases) {
    // The expected bytes are made in a folder of their own by the shorter way, change then pack,
    // so the fixture's folder holds only the movie that goes through the three commands.
    TempFolder reference;
    RunOptions options;
    options.folder = reference.path();
    WriteFile(reference / "m.swf", movie);
    ASSERT_EQ(RunTool({c.argument, "m.swf"}, options).exit_status, 0) << c.name;
    // The changed movie is checked against WithFrameFields before it serves as the reference.
    // Without this, an error in Kestrune would appear on both sides of the final comparison and go
    // unseen.
    ASSERT_TRUE(ReadFile(reference / "m.swf") == WithFrameFields(movie, c.fields)) << c.name;
    ASSERT_EQ(RunProgram(kPack, PackArguments(c.lzma, "m.swf"), options).exit_status, 0) << c.name;
    const Bytes expected = ReadFile(reference / "m.swf");

    // This starting movie comes from the codecs and not from Kestrune-pack, so the first command
    // does not depend on the program that runs last.
    WriteFile(Path("m.swf"), Compressed(movie, c.lzma));
    ExpectRun(Run(kUnpack, {"m.swf"}), Said(kUnpack, done), 0, c.name);
    ExpectRun(Run("Kestrune", {c.argument, "m.swf"}),
              GeneratedLine(c.fields) + Said("Kestrune", done), 0, c.name);
    ExpectRun(Run(kPack, PackArguments(c.lzma, "m.swf")), Said(kPack, done), 0, c.name);
    // Asks for equal bytes and not just equal contents, so it also needs Kestrune-pack to write
    // the same stream each time it is given the same movie.
    EXPECT_TRUE(ReadFile(Path("m.swf")) == expected) << c.name;
    EXPECT_EQ(Names(), std::vector<std::string>{"m.swf"}) << c.name;
  }
}

// In every case the run must end with status 1 and leave the damaged file exactly as it was, even
// where the fault shows only after much of the body has been decoded.
TEST_F(CompressedMovies, UnpackRefusesAStreamThatIsNotTheMovie) {
  // The 19999 and 20001 in the messages below are this size less one and plus one, so the three
  // numbers must change together.
  const Bytes movie = Movie(13, 20000);
  const std::uint32_t length = FileLengthOf(movie);
  const Bytes zlib = Deflated(BodyOf(movie));
  const LzmaStream lzma = EncodedLzma(BodyOf(movie));
  const Bytes& stream = lzma.data;
  const LzmaProperties& properties = lzma.fields.properties;
  // The true compressed length. A case that cuts or extends the LZMA stream moves the header's
  // length with it, so the two agree and the fault lies in the stream; a case that moves only the
  // header's length tests the disagreement itself.
  const std::size_t n = stream.size();
  LzmaProperties bad_mode = properties;
  // The first properties byte is (pb * 5 + lp) * 9 + lc. The format's largest values, 4, 4 and 8,
  // give 224, and one past the largest stands for no valid set.
  bad_mode[0] = kLargestLzmaModeByte + 1;
  // One byte over the limit: 256 MiB is 268435456 bytes, hence the 268435457 in the message
  // expected below.
  const LzmaProperties huge_dictionary = WithDictionary(properties, kLargestLzmaDictionary + 1);
  const std::string early = Damaged("its compressed data ends early");
  const std::string undecodable = Damaged("its compressed data cannot be decoded");
  const std::string trailing = Damaged("bytes follow the end of its compressed data");
  const std::string longer =
      Damaged("it unpacks to more than the 19999 bytes its FileLength gives");
  const std::string shorter =
      Damaged("it unpacks to fewer than the 20001 bytes its FileLength gives");
  const std::string mismatch = Damaged("its LZMA data is not as long as its header says");
  // FileLength counts the 8 header bytes, so 7 cannot be true of any movie, whatever its stream
  // holds.
  const std::string below_8 = Damaged("its FileLength of 7 bytes is shorter than its header");
  struct Case {
    const char* name;
    Bytes bytes;
    std::string out;
  };
  // Similar damage gets different messages. Without its last 4 bytes a zlib stream lacks its
  // checksum and ends early, while a flipped last byte leaves a full-length stream whose checksum
  // is wrong, so it cannot be decoded. The 64 MiB of zeros must be refused for passing FileLength,
  // which leaves room for only 92 bytes of body.
  const Case cases[] = {
      {"CWS: the stream cut short", Cws(13, length, Cut(zlib, 4)), early},
      {"CWS: no stream at all", Cws(13, length, {}), early},
      {"CWS: decodes past FileLength", Cws(13, length - 1, zlib), longer},
      {"CWS: decodes short of FileLength", Cws(13, length + 1, zlib), shorter},
      {"CWS: a byte after the stream", Cws(13, length, Joined(zlib, {0})), trailing},
      {"CWS: a bad zlib header", Cws(13, length, Flipped(zlib, 0)), undecodable},
      {"CWS: a bad checksum", Cws(13, length, Flipped(zlib, zlib.size() - 1)), undecodable},
      {"CWS: 64 MiB of zeros for FileLength 100", Cws(13, 100, DeflatedZeros(64 * kMiB)),
       Damaged("it unpacks to more than the 100 bytes its FileLength gives")},
      {"CWS: FileLength below 8", Cws(13, 7, zlib), below_8},
      {"ZWS: the stream cut short", Zws(13, length, n - 1, properties, Cut(stream, 1)), early},
      {"ZWS: decodes past FileLength", Zws(13, length - 1, n, properties, stream), longer},
      {"ZWS: decodes short of FileLength", Zws(13, length + 1, n, properties, stream), shorter},
      {"ZWS: a byte after the stream", Zws(13, length, n + 1, properties, Joined(stream, {0})),
       trailing},
      {"ZWS: the header's length one short", Zws(13, length, n - 1, properties, stream), mismatch},
      {"ZWS: the header's length one long", Zws(13, length, n + 1, properties, stream), mismatch},
      {"ZWS: damaged data", Zws(13, length, n, properties, Flipped(stream, 0)), undecodable},
      {"ZWS: bad lc/lp/pb byte", Zws(13, length, n, bad_mode, stream),
       Damaged("its LZMA properties are not valid")},
      {"ZWS: dictionary above 256 MiB", Zws(13, length, n, huge_dictionary, stream),
       Damaged("its LZMA dictionary of 268435457 bytes is larger than 256 MiB")},
      {"ZWS: FileLength below 8", Zws(13, 7, n, properties, stream), below_8},
  };
  for (const Case& c : cases) {
    ExpectOutcome(kUnpack, {"movie.swf"}, c.bytes, c.out, 1, c.bytes, c.name);
  }
}

// Pack copies FileLength into the packed header and unpack holds the decoded body to it. Packed as
// it is, a movie of 100 bytes that says 99 would decode to 92 bytes where only 91 are allowed, and
// unpack would refuse it.
TEST_F(CompressedMovies, PackRefusesAMovieNoPlayerCouldUnpack) {
  struct Case {
    const char* name;
    bool lzma;
    Bytes bytes;
    std::string out;
  };
  const std::string cws_needs_6 = "Sorry. A CWS movie needs SWF version 6 or later; ";
  const std::string zws_needs_13 = "Sorry. A ZWS movie needs SWF version 13 or later; ";
  // Versions 5 and 12 lie just below the two limits, and the lengths are one off on either side,
  // so a check that is wrong by one fails here.
  const Case cases[] = {
      {"FileLength one short of the size", false, WithFileLength(Movie(13, 100), 99),
       "\"movie.swf\" has a FileLength of 99 bytes but is 100 bytes long; it is left as it is.\n"},
      {"FileLength one past the size", true, WithFileLength(Movie(13, 100), 101),
       "\"movie.swf\" has a FileLength of 101 bytes but is 100 bytes long; it is left as it is.\n"},
      {"CWS at version 5", false, Movie(5, 100), cws_needs_6 + "\"movie.swf\" is version 5.\n"},
      {"ZWS at version 12", true, Movie(12, 100), zws_needs_13 + "\"movie.swf\" is version 12.\n"},
  };
  for (const Case& c : cases) {
    ExpectOutcome(kPack, PackArguments(c.lzma, "movie.swf"), c.bytes, Said(kPack, c.out), 1,
                  c.bytes, c.name);
  }
}

// So that a script may run either program on any movie.
TEST_F(CompressedMovies, LeavesAMovieAlreadyInItsFormAsItIs) {
  // Unlike a refusal, a run with nothing to do ends with status 0, and the file must still keep
  // every byte.
  const Bytes movie = Movie(13, 300);
  const Bytes cws = Compressed(movie, false);
  const Bytes zws = Compressed(movie, true);
  const std::string unpacked =
      Said(kUnpack, "\"movie.swf\" is already uncompressed; it is left as it is.\n");
  const std::string packed =
      Said(kPack, "\"movie.swf\" is already compressed; it is left as it is.\n");
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    Bytes bytes;
    std::string out;
  };
  // The signature alone decides. Unpack does not object to a FileLength of 5 in a movie that is
  // already uncompressed, and pack does not turn a CWS movie into a ZWS one even when --lzma is
  // given.
  const Case cases[] = {
      {"unpack an FWS movie", kUnpack, {"movie.swf"}, movie, unpacked},
      {"unpack an FWS movie with a wrong FileLength",
       kUnpack,
       {"movie.swf"},
       WithFileLength(movie, 5),
       unpacked},
      {"pack a CWS movie", kPack, {"movie.swf"}, cws, packed},
      {"pack a CWS movie with --lzma", kPack, {"--lzma", "movie.swf"}, cws, packed},
      {"pack a ZWS movie", kPack, {"movie.swf"}, zws, packed},
      {"pack a ZWS movie with --lzma", kPack, {"--lzma", "movie.swf"}, zws, packed},
  };
  for (const Case& c : cases) {
    ExpectOutcome(c.program, c.args, c.bytes, c.out, 0, c.bytes, c.name);
  }
}

TEST_F(CompressedMovies, BothRefuseWhatIsNotAnSwfMovie) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool complete;  // false: it begins a signature but ends inside the header
  };
  // Three bytes are enough to tell that a file is no movie, while a file that ends sooner but
  // could still begin a signature, the empty one included, is called incomplete. The longer
  // cut-off files stop one byte short of a full header: 7 of 8 bytes for FWS and CWS, 16 of 17 for
  // ZWS.
  const Case cases[] = {
      {"other bytes", MakeMovie({'G', 'I', 'F', '8', '9', 'a'}, 100), true},
      {"lower-case signature", MakeMovie({'c', 'w', 's', 13, 100, 0, 0, 0}, 100), true},
      {"three other bytes", {'A', 'B', 'C'}, true},
      {"empty", {}, false},
      {"two bytes", {'C', 'W'}, false},
      {"FWS, ends inside FileLength", {'F', 'W', 'S', 13, 100, 0, 0}, false},
      {"CWS, ends inside FileLength", {'C', 'W', 'S', 13, 100, 0, 0}, false},
      {"ZWS, ends inside the LZMA properties", MakeMovie({'Z', 'W', 'S', 13, 100}, 16), false},
  };
  for (const Case& c : cases) {
    for (const std::string& program : {kUnpack, kPack}) {
      const std::string out = c.complete ? "\"movie.swf\" is not an SWF movie.\n"
                                         : "\"movie.swf\" is not a complete SWF movie.\n";
      // The program's name goes into the label because both programs run on the same case.
      ExpectOutcome(program, {"movie.swf"}, c.bytes, Said(program, out), 1, c.bytes,
                    program + ", " + c.name);
    }
  }
}

TEST_F(CompressedMovies, UsageErrorsPrintTheUsageLine) {
  // A good movie lies in the folder for every case, so the runs also show that a usage error
  // leaves a file they could have processed untouched.
  const Bytes movie = Movie(13, 100);
  const std::string unpack_usage =
      Said(kUnpack, "Syntax: Kestrune-unpack [--recover] filename.swf\n");
  const std::string pack_usage =
      Said(kPack, "Syntax: Kestrune-pack [--lzma] [--threads N] filename.swf\n");
  // An option the program does not know: the Syntax line, then a line that names it.
  const auto unknown = [&](const std::string& program, const std::string& option) {
    // The program picks its usage line, since the two take different options, and the line naming
    // the option always follows it.
    return (program == kPack ? pack_usage : unpack_usage) +
           Said(program, "Unknown option \"" + option + "\".\n");
  };
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string out;
  };
  // An option counts as unknown for each program separately: --lzma is named as unknown by unpack,
  // while pack knows it and prints only the usage line when it stands alone or after the file. An
  // unknown option is named even when no file is given.
  const Case cases[] = {
      {"unpack, no argument", kUnpack, {}, unpack_usage},
      {"unpack, two files", kUnpack, {"movie.swf", "movie.swf"}, unpack_usage},
      {"unpack, an option", kUnpack, {"--lzma", "movie.swf"}, unknown(kUnpack, "--lzma")},
      {"pack, no argument", kPack, {}, pack_usage},
      {"pack, --lzma alone", kPack, {"--lzma"}, pack_usage},
      {"pack, two files", kPack, {"movie.swf", "movie.swf"}, pack_usage},
      {"pack, --lzma and two files", kPack, {"--lzma", "movie.swf", "movie.swf"}, pack_usage},
      {"pack, --lzma after the file", kPack, {"movie.swf", "--lzma"}, pack_usage},
      {"pack, an unknown option", kPack, {"--zstd", "movie.swf"}, unknown(kPack, "--zstd")},
      {"pack, an unknown option alone", kPack, {"--fast"}, unknown(kPack, "--fast")},
      {"unpack, an option alone", kUnpack, {"--verbose"}, unknown(kUnpack, "--verbose")},
  };
  for (const Case& c : cases) {
    ExpectOutcome(c.program, c.args, movie, c.out, 1, movie, c.name);
  }
}

TEST_F(CompressedMovies, ThreadCountsAreTakenInEveryForm) {
  // The first two runs make the reference bytes for the table below. Each is compared only with
  // runs that use the same thread count, 4 for CWS and 2 for ZWS, so nothing here asks for equal
  // bytes from different counts.
  const Bytes movie = Movie(13, 200000);
  const std::string done = Said(kPack, "Done.\n");
  WriteFile(Path("movie.swf"), movie);
  ExpectRun(Run(kPack, {"--threads", "4", "movie.swf"}), done, 0, "--threads 4");
  const Bytes packed = ReadFile(Path("movie.swf"));
  // Must hold before the table runs, or a packed file of the wrong kind would become the expected
  // result.
  ASSERT_EQ(std::string(packed.begin(), packed.begin() + 3), "CWS");
  WriteFile(Path("movie.swf"), movie);
  ExpectRun(Run(kPack, {"--lzma", "--threads", "2", "movie.swf"}), done, 0, "--lzma --threads 2");
  const Bytes lzma_packed = ReadFile(Path("movie.swf"));
  ASSERT_EQ(std::string(lzma_packed.begin(), lzma_packed.begin() + 3), "ZWS");

  const std::string refused = Said(kPack, "--threads takes a number of threads from 1 to 256.\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    int status;
    Bytes after;
  };
  // The counts 0 and 257 lie just outside the range. After -T the next argument is taken as the
  // number whatever it is, so a movie's name there is refused as a count and not opened as a file.
  // Once the movie's name has been given, -T brings the usage line instead.
  const Case cases[] = {
      {"--threads=4", {"--threads=4", "movie.swf"}, done, 0, packed},
      {"-T 4", {"-T", "4", "movie.swf"}, done, 0, packed},
      {"-T 2 before --lzma", {"-T", "2", "--lzma", "movie.swf"}, done, 0, lzma_packed},
      {"--threads=2 after --lzma", {"--lzma", "--threads=2", "movie.swf"}, done, 0, lzma_packed},
      {"--threads=0", {"--threads=0", "movie.swf"}, refused, 1, movie},
      {"--threads=257", {"--threads=257", "movie.swf"}, refused, 1, movie},
      {"--threads= with no number", {"--threads=", "movie.swf"}, refused, 1, movie},
      {"-T x", {"-T", "x", "movie.swf"}, refused, 1, movie},
      {"-T with the movie's name in its place", {"-T", "movie.swf"}, refused, 1, movie},
      {"-T after the movie's name",
       {"movie.swf", "-T", "4"},
       Said(kPack, "Syntax: Kestrune-pack [--lzma] [--threads N] filename.swf\n"),
       1,
       movie},
  };
  for (const Case& c : cases) {
    ExpectOutcome(kPack, c.args, movie, c.out, c.status, c.after, c.name);
  }
}

// After "--" every argument is a file name, and a lone "-" is one before it too.
TEST_F(CompressedMovies, NamesThatLookLikeOptionsAreFilesAfterTheEndOfOptions) {
  const Bytes movie = Movie(13, 1000);
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string file;
    Bytes before;
    std::string out;
    // Left empty where the movie is packed with LZMA; that result is checked by its signature and
    // by unpacking it, not against fixed bytes.
    Bytes after;
  };
  // Names such as --help, -V and -h would be read as options without the "--" before them. The
  // --recover case runs on a movie with no interrupted run, so it ends with status 0 and changes
  // nothing.
  const Case cases[] = {
      {"pack -- -x.swf",
       kPack,
       {"--", "-x.swf"},
       "-x.swf",
       movie,
       Said(kPack, "Done.\n"),
       Compressed(movie, false)},
      {"pack --lzma -- --help",
       kPack,
       {"--lzma", "--", "--help"},
       "--help",
       movie,
       Said(kPack, "Done.\n"),
       {}},
      {"unpack -- --help",
       kUnpack,
       {"--", "--help"},
       "--help",
       Compressed(movie, false),
       Said(kUnpack, "Done.\n"),
       movie},
      {"unpack -- -V",
       kUnpack,
       {"--", "-V"},
       "-V",
       Compressed(movie, true),
       Said(kUnpack, "Done.\n"),
       movie},
      {"unpack --recover -- -h",
       kUnpack,
       {"--recover", "--", "-h"},
       "-h",
       movie,
       Said(kUnpack, "\"-h\" has no interrupted run to undo; it is left as it is.\n"),
       movie},
      {"pack -", kPack, {"-"}, "-", movie, Said(kPack, "Done.\n"), Compressed(movie, false)},
      {"unpack - after --",
       kUnpack,
       {"--", "-"},
       "-",
       Compressed(movie, false),
       Said(kUnpack, "Done.\n"),
       movie},
  };
  for (const Case& c : cases) {
    WriteFile(Path(c.file), c.before);
    ExpectRun(Run(c.program, c.args), c.out, 0, c.name);
    const Bytes after = ReadFile(Path(c.file));
    if (c.after.empty()) {  // packed with LZMA: it comes back whole
      EXPECT_EQ(std::string(after.begin(), after.begin() + 3), "ZWS") << c.name;
      // The "--" is needed here as well, since the file to unpack is itself called --help.
      ExpectRun(Run(kUnpack, {"--", c.file}), Said(kUnpack, "Done.\n"), 0, c.name);
      EXPECT_TRUE(ReadFile(Path(c.file)) == movie) << c.name;
    } else {
      EXPECT_TRUE(after == c.after) << c.name;
    }
    EXPECT_EQ(Names(), std::vector<std::string>{c.file}) << c.name;
    // The cases use different names, so the file has to go before the next one or the listing
    // would show two. That is why a failed removal stops the test.
    ASSERT_EQ(unlink(Path(c.file).c_str()), 0) << c.name;
  }
}

// An unknown option ends the run before any file is opened: a movie named like it is left
// alone, and a missing one is not reported.
TEST_F(CompressedMovies, AnUnknownOptionIsNamedAndNoFileIsOpened) {
  const Bytes movie = Movie(13, 1000);
  const Bytes packed = Compressed(movie, false);
  // Writes out both expected lines, with the synopsis that belongs to the program.
  const auto unknown = [](const std::string& program, const std::string& option) {
    const std::string synopsis =
        program == kPack ? "[--lzma] [--threads N] filename.swf" : "[--recover] filename.swf";
    return Said(program, "Syntax: " + program + " " + synopsis + "\n") +
           Said(program, "Unknown option \"" + option + "\".\n");
  };
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string option;
    std::string file;  // a movie of this name is there
    Bytes bytes;
  };
  // Only the first unknown option is named, and it wins over a bad thread count that comes later.
  // Pack does not take -T4 written as one word, and an option with a value attached is named
  // whole, as --threads=4 is by unpack.
  const Case cases[] = {
      {"pack -x.swf", kPack, {"-x.swf"}, "-x.swf", "-x.swf", movie},
      {"unpack -x.swf", kUnpack, {"-x.swf"}, "-x.swf", "-x.swf", packed},
      {"pack, before the movie", kPack, {"-9", "movie.swf"}, "-9", "movie.swf", movie},
      {"pack, after the movie", kPack, {"movie.swf", "--best"}, "--best", "movie.swf", movie},
      {"pack, the first of two",
       kPack,
       {"-q", "--lzma", "-v", "movie.swf"},
       "-q",
       "movie.swf",
       movie},
      {"pack -T4", kPack, {"-T4", "movie.swf"}, "-T4", "movie.swf", movie},
      {"pack, before a refused number",
       kPack,
       {"-x", "--threads", "0", "movie.swf"},
       "-x",
       "movie.swf",
       movie},
      {"unpack --threads=4",
       kUnpack,
       {"--threads=4", "movie.swf"},
       "--threads=4",
       "movie.swf",
       packed},
      {"unpack -T 4", kUnpack, {"-T", "4", "movie.swf"}, "-T", "movie.swf", packed},
      {"unpack, after --recover",
       kUnpack,
       {"--recover", "-f", "movie.swf"},
       "-f",
       "movie.swf",
       packed},
  };
  for (const Case& c : cases) {
    WriteFile(Path(c.file), c.bytes);
    ExpectRun(Run(c.program, c.args), unknown(c.program, c.option), 1, c.name);
    EXPECT_TRUE(ReadFile(Path(c.file)) == c.bytes) << c.name;
    EXPECT_EQ(Names(), std::vector<std::string>{c.file}) << c.name;
    ASSERT_EQ(unlink(Path(c.file).c_str()), 0) << c.name;
  }
  // The cases above removed their files, so the folder is empty here. Only the option may be
  // reported, with no word about the missing file, and the run must not create one.
  for (const std::string& program : {kPack, kUnpack}) {
    ExpectRun(Run(program, {"-missing.swf"}), unknown(program, "-missing.swf"), 1, program);
    ExpectRun(Run(program, {"--missing", "missing.swf"}), unknown(program, "--missing"), 1,
              program);
    EXPECT_EQ(Names(), std::vector<std::string>{}) << program;
  }
}

TEST_F(CompressedMovies, MissingFileCannotBeOpened) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
  };
  // A missing file must give the same message in each form, and the listing shows that the failed
  // run did not create it.
  const Case cases[] = {
      {kUnpack, {"missing.swf"}}, {kPack, {"missing.swf"}}, {kPack, {"--lzma", "missing.swf"}}};
  for (const Case& c : cases) {
    ExpectRun(Run(c.program, c.args), Said(c.program, "Couldn't open \"missing.swf\".\n"), 1,
              c.program);
    EXPECT_EQ(Names(), std::vector<std::string>{}) << c.program;
  }
}

// Root may write any file, so the refusal is tried as an unprivileged user.
TEST_F(CompressedMovies, ReadOnlyMovieIsRefused) {
  SKIP_ON_WINDOWS("setpriv and POSIX permission bits");
  // Permission bits do not stop root, so a run as root needs setpriv to start the program as
  // another user; without it the test could not see a refusal.
  if (IsRoot() && !CommandExists("setpriv")) {
    GTEST_SKIP() << "running as root without setpriv: cannot drop privileges";
  }
  const Bytes movie = Movie(13, 1000);
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    Bytes bytes;
  };
  const Case cases[] = {
      {"unpack a CWS movie", kUnpack, {"movie.swf"}, Compressed(movie, false)},
      {"unpack a ZWS movie", kUnpack, {"movie.swf"}, Compressed(movie, true)},
      {"pack", kPack, {"movie.swf"}, movie},
      {"pack with --lzma", kPack, {"--lzma", "movie.swf"}, movie},
  };
  // With the folder open to everyone, the program could put a new file in the movie's place by
  // renaming, since that depends on the folder's permissions and not the file's. The refusal must
  // therefore come from the movie's own mode.
  chmod(folder_.path().c_str(), 0777);
  RunOptions options;
  if (IsRoot()) {
    options.user = kNobody;
    // Only root can give files away, so ownership changes only in that case. Otherwise the tests'
    // own user runs the program and already owns the files.
    ASSERT_EQ(chown(folder_.path().c_str(), kNobody, kNobody), 0);
  }
  for (const Case& c : cases) {
    WriteFile(Path("movie.swf"), c.bytes);
    // The mode is set after the file is written and leaves it readable, so the program can read
    // the movie and fails only when it needs to write.
    chmod(Path("movie.swf").c_str(), 0444);
    if (IsRoot()) {
      ASSERT_EQ(chown(Path("movie.swf").c_str(), kNobody, kNobody), 0);
    }
    ExpectRun(Run(c.program, c.args, options),
              Said(c.program, "Couldn't open \"movie.swf\" for writing.\n"), 1, c.name);
    EXPECT_TRUE(ReadFile(Path("movie.swf")) == c.bytes) << c.name;
    EXPECT_EQ(Names(), std::vector<std::string>{"movie.swf"}) << c.name;
    // The read-only file is removed before the next round, because an ordinary user could not
    // write over it.
    unlink(Path("movie.swf").c_str());
  }
}

// A hard-linked movie is rewritten over itself, through its journal (see file/journal.h): the same
// file layer as Kestrune's, tried here once for its success and once for a refusal found only
// after the whole body has been written.
TEST_F(CompressedMovies, HardLinkedMovieIsUnpackedInPlace) {
  const Bytes movie = Movie(13, 50000);
  const Bytes zlib = Deflated(BodyOf(movie));
  // The flipped byte is the last of the checksum that closes a zlib stream, so the whole body
  // decodes before the fault can be found. By then the movie has been written over and its old
  // bytes must be put back.
  const Bytes bad_checksum = Cws(13, 50000, Flipped(zlib, zlib.size() - 1));
  struct Case {
    const char* name;
    Bytes bytes;
    std::string out;
    int status;
    Bytes after;
  };
  const Case cases[] = {
      {"unpacked", Cws(13, 50000, zlib), Said(kUnpack, "Done.\n"), 0, movie},
      {"a bad checksum at the end of the stream", bad_checksum,
       Damaged("its compressed data cannot be decoded"), 1, bad_checksum},
  };
  for (const Case& c : cases) {
    // New folders for each case, so nothing from the successful run can hide or explain what the
    // failed one leaves. This is also why RunProgram is called here and not Run.
    TempFolder folder;
    TempFolder temp;        // the run's $TMPDIR, which must stay empty too
    const StateHome state;  // and its state folder
    WriteFile(folder / "movie.swf", c.bytes);
    // The second name for the same file is what rules out replacing the movie by a rename:
    // movie.swf would then be a new file and other.swf would keep the old bytes.
    ASSERT_EQ(link((folder / "movie.swf").c_str(), (folder / "other.swf").c_str()), 0);
    const ino_t inode = InodeOf(folder / "movie.swf");
    RunOptions options;
    options.folder = folder.path();
    options.environment = {"TMPDIR=" + temp.path(), state.Setting()};
    ExpectRun(RunProgram(kUnpack, {"movie.swf"}, options), c.out, c.status, c.name);
    // The same inode shows that the file itself was rewritten, and reading it through both names
    // shows that the link still holds, after a refusal as well as after success.
    EXPECT_EQ(InodeOf(folder / "movie.swf"), inode) << c.name;
    EXPECT_TRUE(ReadFile(folder / "movie.swf") == c.after) << c.name;
    EXPECT_TRUE(ReadFile(folder / "other.swf") == c.after) << c.name;
    EXPECT_EQ(ListFolder(folder.path()), (std::vector<std::string>{"movie.swf", "other.swf"}))
        << c.name;
    if (!TargetIsWindows()) {  // wine keeps files of its own there
      EXPECT_EQ(ListFolder(temp.path()), std::vector<std::string>{}) << c.name;
    }
    // Nothing may be left in the state folder either way, neither after the movie is finished nor
    // after its old bytes are back.
    EXPECT_EQ(state.Left(), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(CompressedMovies, UnpacksInBoundedMemory) {
  SKIP_ON_WINDOWS("wine itself needs more address space than the limit leaves");
#if defined(KESTRUNE_SANITIZED)
  GTEST_SKIP() << "AddressSanitizer cannot run under an address space limit";
#endif
  // 200 MiB of zeros deflate to about 200 KiB: the movie may never be held whole.
  const std::uint64_t body_length = 200 * kMiB;
  // 209715200 bytes of body and 8 of header make 209715208, which fits the 32-bit field.
  const std::uint32_t file_length = static_cast<std::uint32_t>(body_length + kMovieHeaderLength);
  WriteFile(Path("movie.swf"), Cws(13, file_length, DeflatedZeros(body_length)));
  RunOptions options;
  // The limit is in bytes: 64 MiB, less than a third of the body, so a program that held the whole
  // unpacked movie in memory could not finish.
  options.address_space_limit = 64 << 20;
  ExpectRun(Run(kUnpack, {"movie.swf"}, options), Said(kUnpack, "Done.\n"), 0, "200 MiB");

  struct stat status {};
  ASSERT_EQ(stat(Path("movie.swf").c_str(), &status), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), file_length);
  std::ifstream file(Path("movie.swf"), std::ios::binary);
  Bytes head(kMovieHeaderLength);
  file.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  const MovieHeader expected = BuildMovieHeader(Compression::kNone, 13, file_length);
  EXPECT_EQ(head, Bytes(expected.begin(), expected.end()));
  // The result is read 1 MiB at a time, so the test does not hold the 200 MiB either.
  std::vector<char> chunk(kMiB);
  std::uint64_t zeros = 0;
  // A read that reaches the end part way through a chunk fails yet still delivers bytes, so the
  // count is tested as well. The read after that delivers none and ends the loop.
  while (file.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || file.gcount() > 0) {
    const auto got = static_cast<std::size_t>(file.gcount());
    // Only the bytes just read are counted; past them the chunk still holds data from the read
    // before.
    zeros += static_cast<std::uint64_t>(std::count(chunk.begin(), chunk.begin() + got, 0));
  }
  // The file's size was checked above and the header has been read already, so this many zeros
  // means that every byte of the body is zero.
  EXPECT_EQ(zeros, body_length);
  EXPECT_EQ(Names(), std::vector<std::string>{"movie.swf"});
}

// ---- Python's zlib and lzma as independent judges of the bytes

class CompressedMoviesWithPython : public CompressedMovies {
 protected:
  // Done in SetUp because GoogleTest does not run a test's body once its SetUp has skipped or
  // failed fatally.
  void SetUp() override { REQUIRE_PYTHON3(); }

  // The script runs in the fixture's folder, so it opens the movies by their bare names.
  std::string Python(const std::string& script) { return RunPython(folder_.path(), script); }
};

TEST_F(CompressedMoviesWithPython, InflatesTheCwsMovieThatPackWrites) {
  // The second movie, header and all, becomes part of the first one's body. The joined FileLength
  // would be false, so the next line sets it to the total, 300000 + 1048576 = 1348576. The body
  // then has a part that shrinks well and a part that does not.
  const Bytes movie = Joined(Movie(13, 300000), IncompressibleMovie(kMiB));
  const Bytes original = WithFileLength(movie, static_cast<std::uint32_t>(movie.size()));
  WriteFile(Path("movie.swf"), original);
  ExpectRun(Run(kPack, {"movie.swf"}), Said(kPack, "Done.\n"), 0, "pack");
  WriteFile(Path("original"), original);
  // The three True values stand for a kept Version and FileLength, an equal body, and a stream
  // that reached its proper end. The 0 means that no byte follows that end.
  EXPECT_EQ(Python("import zlib\n"
                   "m = open('original', 'rb').read()\n"
                   "p = open('movie.swf', 'rb').read()\n"
                   "d = zlib.decompressobj()\n"
                   "body = d.decompress(p[8:])\n"
                   "print(p[:8] == b'CWS' + m[3:8], body == m[8:], d.eof, len(d.unused_data))\n"),
            "True True True 0\n");
}

TEST_F(CompressedMoviesWithPython, UnpacksTheZwsMovieThatPythonsLzmaWrites) {
  // Mixed as in the test above, and long enough, at 1248576 bytes, to exceed the 1 MiB dictionary
  // the stream is made with.
  const Bytes movie = Joined(Movie(13, 200000), IncompressibleMovie(kMiB));
  const Bytes original = WithFileLength(movie, static_cast<std::uint32_t>(movie.size()));
  WriteFile(Path("original"), original);
  struct Case {
    const char* name;
    unsigned lc, lp, pb;
    std::uint32_t dictionary;  // as the ZWS header names it; the stream is made with 1 MiB
  };
  // The mode byte comes out as (2 * 5 + 0) * 9 + 3 = 93 for the first and last cases and (0 * 5 +
  // 2) * 9 + 0 = 18 for the second. The last names a larger dictionary than the stream needs,
  // which does not change how it decodes, and sits exactly on the limit that one more byte would
  // pass.
  const Case cases[] = {
      {"lc 3, lp 0, pb 2, as Python wrote it", 3, 0, 2, 1 << 20},
      {"lc 0, lp 2, pb 0", 0, 2, 0, 1 << 20},
      {"naming the largest dictionary, 256 MiB", 3, 0, 2, kLargestLzmaDictionary},
  };
  // Raw LZMA output carries no header of its own, so the script has to supply the properties. The
  // '<IBI' layout has no padding: 4 bytes of compressed length, 1 of mode and 4 of dictionary
  // size, after the 8 bytes of signature, Version and FileLength, make 17.
  for (const Case& c : cases) {
    // The ZWS header is made here, field by field, as the SWF format lays it out.
    Python(
        "import lzma, struct\n"
        "m = open('original', 'rb').read()\n"
        "s = lzma.compress(m[8:], lzma.FORMAT_RAW, filters=[{'id': lzma.FILTER_LZMA1, "
        "'lc': " +
        std::to_string(c.lc) + ", 'lp': " + std::to_string(c.lp) +
        ", 'pb': " + std::to_string(c.pb) +
        ", 'dict_size': 1 << 20}])\n"
        "mode = (" +
        std::to_string(c.pb) + " * 5 + " + std::to_string(c.lp) + ") * 9 + " +
        std::to_string(c.lc) +
        "\n"
        "open('movie.swf', 'wb').write(b'ZWS' + m[3:8] + struct.pack('<IBI', len(s), mode, " +
        std::to_string(c.dictionary) + ") + s)\n");
    ExpectRun(Run(kUnpack, {"movie.swf"}), Said(kUnpack, "Done.\n"), 0, c.name);
    EXPECT_TRUE(ReadFile(Path("movie.swf")) == original) << c.name;
    // The file called original belongs to the test and stays for the next case's script, so two
    // names are expected here.
    EXPECT_EQ(Names(), (std::vector<std::string>{"movie.swf", "original"})) << c.name;
  }
}

}  // namespace
