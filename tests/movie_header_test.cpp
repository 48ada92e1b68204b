/*
 * Checks the header arithmetic for uncompressed SWF movies on small byte arrays held in memory.
 * The length of the RECT follows from its first byte; that length decides where the header ends,
 * whether enough bytes are present, and how far FileLength moves when the frame fields are
 * replaced.
 */
#include "swf/movie_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(FrameSizeLength, FollowsNbitsInTheFirstByte) {
  struct Case {
    std::uint8_t nbits;
    std::size_t length;
  };
  // Five bits hold Nbits and four values of Nbits bits follow, rounded up to whole bytes: 14 gives
  // 61 bits, so 8 bytes, and 15 gives 65, so 9.
  const Case cases[] = {{0, 1},  {1, 2},   {2, 2},   {14, 8}, {15, 9},
                        {16, 9}, {17, 10}, {30, 16}, {31, 17}};
  for (const Case& c : cases) {
    // The low three bits belong to Xmin and must not change the length.
    EXPECT_EQ(FrameSizeLength(static_cast<std::uint8_t>(c.nbits << 3)), c.length) << int{c.nbits};
    EXPECT_EQ(FrameSizeLength(static_cast<std::uint8_t>(c.nbits << 3 | 7)), c.length)
        << int{c.nbits};
  }
}

TEST(CheckMovieHeader, SortsFilesBySignatureAndLength) {
  // Nbits 15: the RECT is 9 bytes, so the header runs to offset 19.
  const std::vector<std::uint8_t> movie = {'F',  'W', 'S', 10,   100,  0, 0, 0,    0x78, 0, 5,
                                           0x5F, 0,   0,   0x0F, 0xA0, 0, 0, 0x18, 1,    0};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    HeaderCheck expected;
  };
  // The signature is judged only once three bytes are there: "XY" is incomplete, yet "ZWS" is
  // refused however short the file. FrameCount is not required. With Nbits 0 the header is 8 + 1 +
  // 2 = 11 bytes.
  const Case cases[] = {
      {"empty", {}, HeaderCheck::kIncomplete},
      {"two bytes", {'F', 'W'}, HeaderCheck::kIncomplete},
      {"compressed", {'C', 'W', 'S', 10, 0, 0, 0, 0, 0x78}, HeaderCheck::kNotUncompressedSwf},
      {"lower case", {'f', 'w', 's'}, HeaderCheck::kNotUncompressedSwf},
      {"compressed, ends inside its header", {'Z', 'W', 'S', 13}, HeaderCheck::kNotUncompressedSwf},
      {"two bytes of no signature", {'X', 'Y'}, HeaderCheck::kIncomplete},
      {"signature only", {'F', 'W', 'S'}, HeaderCheck::kIncomplete},
      {"ends before the RECT", {'F', 'W', 'S', 10, 0, 0, 0, 0}, HeaderCheck::kIncomplete},
      {"ends inside the FrameRate", {movie.begin(), movie.begin() + 18}, HeaderCheck::kIncomplete},
      {"ends after the FrameRate", {movie.begin(), movie.begin() + 19}, HeaderCheck::kComplete},
      {"with FrameCount", movie, HeaderCheck::kComplete},
      {"Nbits 0, shortest header",
       {'F', 'W', 'S', 1, 0, 0, 0, 0, 0x07, 0, 1},
       HeaderCheck::kComplete},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckMovieHeader(c.bytes.data(), c.bytes.size(), c.bytes.size()), c.expected)
        << c.name;
  }
}

TEST(AdjustFileLength, WrapsModulo2To32) {
  // The second argument is added and the third subtracted: 100 + 11 - 12 = 99.
  EXPECT_EQ(AdjustFileLength(100, 11, 12), 99u);
  EXPECT_EQ(AdjustFileLength(100, 12, 11), 101u);
  EXPECT_EQ(AdjustFileLength(0, 11, 12), 0xFFFFFFFFu);
  EXPECT_EQ(AdjustFileLength(0xFFFFFFFFu, 12, 11), 0u);
}

TEST(BuildNewHeader, KeepsSignatureAndVersionAndMovesFileLength) {
  // 0x88 >> 3 is 17, a RECT of 10 bytes, so the old fields fill offsets 8 to 19 and the body
  // starts with FrameCount at 20.
  const std::uint8_t head[] = {'F',  'W',  'S', 0x0A, 0x64, 0,    0, 0, 0x88, 0, 1,
                               0x38, 0x80, 0,   0,    0x3A, 0x98, 0, 0, 0x19, 1, 0};
  const ByteBuffer frame_header = {0x78, 0, 5, 0x5F, 0, 0, 0x0F, 0xA0, 0, 0, 0x18};
  // The new fields take 11 bytes instead of 12, so FileLength drops from 0x64 to 0x63. FrameCount
  // is absent because it belongs to the body.
  const ByteBuffer expected = {'F', 'W',  'S', 0x0A, 0x63, 0,    0, 0, 0x78, 0,
                               5,   0x5F, 0,   0,    0x0F, 0xA0, 0, 0, 0x18};
  EXPECT_EQ(BuildNewHeader(head, frame_header), expected);
  EXPECT_EQ(BodyOffset(head), 20u);
}

}  // namespace
