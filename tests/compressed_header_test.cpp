/*
 * Pins down the bytes at the start of a movie file: which form a prefix shows, how headers are
 * written and read back, and which field values are refused. The tests compare builders and
 * readers over the same bytes, so a slip in byte order shows on either side. The plain header is 8
 * bytes: signature, version and a little-endian FileLength. A ZWS header is 17, adding a
 * little-endian compressed length and 5 property bytes. The tests share no state and may run in
 * any order.
 */
#include "swf/compressed_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ClassifyMovie, SortsBySignatureAndHeaderLength) {
  // 17 bytes, the shortest prefix that counts as kLzma. The cases below cut it to 16 and to 8
  // bytes, and both must give kIncomplete, though 8 bytes are enough for FWS and CWS.
  const Bytes zws = {'Z', 'W', 'S', 13, 100, 0, 0, 0, 9, 0, 0, 0, 0x5D, 0, 0, 1, 0};
  struct Case {
    const char* name;
    Bytes bytes;
    MovieKind expected;
  };
  const Case cases[] = {
      {"empty", {}, MovieKind::kIncomplete},
      {"begins a signature", {'C', 'W'}, MovieKind::kIncomplete},
      {"begins none", {'X'}, MovieKind::kNotSwf},
      {"FWS to FileLength", {'F', 'W', 'S', 10, 8, 0, 0, 0}, MovieKind::kUncompressed},
      {"FWS ends in FileLength", {'F', 'W', 'S', 10, 8, 0, 0}, MovieKind::kIncomplete},
      {"CWS to FileLength", {'C', 'W', 'S', 10, 8, 0, 0, 0}, MovieKind::kZlib},
      {"ZWS to its properties", zws, MovieKind::kLzma},
      {"ZWS ends in its properties", {zws.begin(), zws.end() - 1}, MovieKind::kIncomplete},
      {"ZWS of 8 bytes", {zws.begin(), zws.begin() + 8}, MovieKind::kIncomplete},
      {"lower case", {'c', 'w', 's', 10, 8, 0, 0, 0}, MovieKind::kNotSwf},
      {"other signature", {'G', 'W', 'S', 10, 8, 0, 0, 0}, MovieKind::kNotSwf},
      {"short and wrong", {'F', 'X'}, MovieKind::kNotSwf},
  };
  for (const Case& c : cases) {
    // A wrong byte outranks a short input: {'F', 'X'} is kNotSwf, while {'C', 'W'} could still
    // grow into a signature and is kIncomplete. The empty case passes length 0 with a pointer that
    // may be null.
    EXPECT_EQ(ClassifyMovie(c.bytes.data(), c.bytes.size()), c.expected) << c.name;
  }
}

TEST(MovieHeader, BuildsAndReadsEachForm) {
  struct Case {
    Compression compression;
    Bytes expected;
  };
  const Case cases[] = {
      {Compression::kNone, {'F', 'W', 'S', 6, 0x78, 0x56, 0x34, 0x12}},
      {Compression::kZlib, {'C', 'W', 'S', 6, 0x78, 0x56, 0x34, 0x12}},
      {Compression::kLzma, {'Z', 'W', 'S', 6, 0x78, 0x56, 0x34, 0x12}},
  };
  for (const Case& c : cases) {
    const MovieHeader header = BuildMovieHeader(c.compression, 6, 0x12345678);
    EXPECT_EQ(Bytes(header.begin(), header.end()), c.expected) << c.expected[0];
    EXPECT_EQ(MovieVersion(header.data()), 6);
    EXPECT_EQ(MovieFileLength(header.data()), 0x12345678u);
  }
}

TEST(BodyLength, IsFileLengthLessTheHeader) {
  struct Case {
    std::uint32_t file_length;
    bool valid;
    std::uint32_t body_length;
  };
  const Case cases[] = {
      {0, false, 0}, {7, false, 0}, {8, true, 0}, {9, true, 1}, {0xFFFFFFFF, true, 0xFFFFFFF7}};
  for (const Case& c : cases) {
    const MovieHeader header = BuildMovieHeader(Compression::kZlib, 10, c.file_length);
    // A value no case expects, so that a BodyLength that returned true without setting length
    // would fail even where the answer is 0. FileLength counts the 8 header bytes: 8 leaves 0, 9
    // leaves 1, and 7 is refused.
    std::uint32_t length = 12345;
    EXPECT_EQ(BodyLength(header.data(), length), c.valid) << c.file_length;
    if (c.valid) {
      EXPECT_EQ(length, c.body_length) << c.file_length;
    }
  }
}

TEST(ZwsHeader, BuildsWhatReadZwsFieldsReadsBack) {
  const LzmaProperties properties = {0x5D, 0x00, 0x00, 0x10, 0x00};  // lc 3, lp 0, pb 2, 1 MiB
  const ZwsHeader header = BuildZwsHeader(13, 0xA0B0C0D0, 0x01020304, properties);
  const Bytes expected = {'Z',  'W',  'S',  13,   0xD0, 0xC0, 0xB0, 0xA0, 0x04,
                          0x03, 0x02, 0x01, 0x5D, 0x00, 0x00, 0x10, 0x00};
  EXPECT_EQ(Bytes(header.begin(), header.end()), expected);
  ZwsFields fields;
  EXPECT_EQ(ReadZwsFields(header.data(), fields), ZwsCheck::kValid);
  EXPECT_EQ(fields.compressed_length, 0x01020304u);
  EXPECT_EQ(fields.properties, properties);
  EXPECT_EQ(fields.literal_context_bits, 3u);
  EXPECT_EQ(fields.literal_position_bits, 0u);
  EXPECT_EQ(fields.position_bits, 2u);
  EXPECT_EQ(fields.dictionary_size, 1u << 20);
}

TEST(ZwsHeader, ChecksTheModeByteAndTheDictionary) {
  struct Case {
    const char* name;
    LzmaProperties properties;
    ZwsCheck expected;
    unsigned lc, lp, pb;
  };
  const Case cases[] = {
      {"all zero", {0, 0, 0, 0, 0}, ZwsCheck::kValid, 0, 0, 0},
      {"largest mode byte", {224, 0, 0, 1, 0}, ZwsCheck::kValid, 8, 4, 4},
      {"mode byte past pb 4", {225, 0, 0, 1, 0}, ZwsCheck::kBadModeByte, 0, 0, 5},
      {"lc 8 lp 0 pb 0", {8, 0, 0, 1, 0}, ZwsCheck::kValid, 8, 0, 0},
      {"lp 4", {36, 0, 0, 1, 0}, ZwsCheck::kValid, 0, 4, 0},
      {"256 MiB", {0x5D, 0, 0, 0, 0x10}, ZwsCheck::kValid, 3, 0, 2},
      {"256 MiB and a byte", {0x5D, 1, 0, 0, 0x10}, ZwsCheck::kDictionaryTooLarge, 3, 0, 2},
      {"4 GiB - 1", {0x5D, 0xFF, 0xFF, 0xFF, 0xFF}, ZwsCheck::kDictionaryTooLarge, 3, 0, 2},
  };
  for (const Case& c : cases) {
    ZwsHeader header = BuildZwsHeader(13, 100, 10, c.properties);
    ZwsFields fields;
    EXPECT_EQ(ReadZwsFields(header.data(), fields), c.expected) << c.name;
    EXPECT_EQ(CheckLzmaProperties(c.properties), c.expected) << c.name;
    // These hold for refused headers too, so ReadZwsFields has to fill in the three numbers even
    // when it refuses. The mode byte is (pb * 5 + lp) * 9 + lc: 224 splits into 8, 4, 4, and 225
    // into 0, 0, 5, whose pb is past 4.
    EXPECT_EQ(fields.literal_context_bits, c.lc) << c.name;
    EXPECT_EQ(fields.literal_position_bits, c.lp) << c.name;
    EXPECT_EQ(fields.position_bits, c.pb) << c.name;
  }
}

TEST(VersionAllows, NeedsSixForZlibAndThirteenForLzma) {
  struct Case {
    Compression compression;
    std::uint8_t version;
    bool allowed;
  };
  const Case cases[] = {
      {Compression::kZlib, 5, false},  {Compression::kZlib, 6, true},
      {Compression::kZlib, 255, true}, {Compression::kLzma, 12, false},
      {Compression::kLzma, 13, true},  {Compression::kNone, 1, true},
  };
  for (const Case& c : cases) {
    // int{} makes the version print as a number; a uint8_t would print as a character.
    EXPECT_EQ(VersionAllows(c.compression, c.version), c.allowed) << int{c.version};
  }
  EXPECT_EQ(FirstVersionFor(Compression::kZlib), 6);
  EXPECT_EQ(FirstVersionFor(Compression::kLzma), 13);
}

}  // namespace
