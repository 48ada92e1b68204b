/*
 * Checks ReadFrameFields against bytes built by Fields, a separate bit-by-bit writer, so the
 * reader is not measured against its own arithmetic. Each case is packed, read back and compared
 * field by field, then read again one byte short, which must fail. The last test ties the widest
 * possible layout to kLongestFrameFields.
 */
#include "swf/frame_fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The RECT for these Nbits and coordinates, written bit by bit, then FrameRate and FrameCount.
Bytes Fields(unsigned nbits, const FrameRect& rect, std::uint16_t rate, std::uint16_t count) {
  std::vector<int> bits;
  // Appends the low bits of value, highest first. Negative values keep their two's complement
  // pattern: -1 written in 17 bits becomes 17 ones.
  const auto put = [&](std::int64_t value, unsigned length) {
    for (unsigned i = length; i-- > 0;) {
      bits.push_back(static_cast<int>((static_cast<std::uint64_t>(value) >> i) & 1));
    }
  };
  put(nbits, 5);
  for (std::int32_t value : {rect.x_min, rect.x_max, rect.y_min, rect.y_max}) {
    put(value, nbits);
  }
  // Rounds up to whole bytes, and the zero fill supplies the padding: Nbits 15 gives 5 + 60 = 65
  // bits, hence 9 bytes.
  Bytes bytes((bits.size() + 7) / 8);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    // The first bit of each byte lands in its top position, 0x80.
    bytes[i / 8] |= static_cast<std::uint8_t>(bits[i] << (7 - i % 8));
  }
  // Both numbers go low byte first, so a rate of 0x1DF8 is stored as F8 1D.
  for (std::uint16_t value : {rate, count}) {
    bytes.push_back(static_cast<std::uint8_t>(value));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
  }
  return bytes;
}

TEST(ReadFrameFields, ReadsEveryFieldWhateverNbits) {
  struct Case {
    const char* name;
    unsigned nbits;
    FrameRect rect;
    std::uint16_t rate;
    std::uint16_t count;
  };
  // Every coordinate must fit its signed width, since put drops higher bits without notice. A
  // width may be larger than needed: -20000 fits 16 bits but is stored in 17.
  const Case cases[] = {
      {"Nbits 0: an empty stage", 0, {0, 0, 0, 0}, 0x0C00, 1},
      {"550 x 400 at 24 fps", 15, {0, 11000, 0, 8000}, 0x1800, 1},
      {"non-zero Xmin and Ymin", 16, {200, 11200, 400, 8400}, 0x1E00, 300},
      {"negative Xmin and Ymin", 17, {-20000, 20000, -1, 16000}, 0x1900, 2},
      {"fractional frame rate 0x1DF8", 15, {0, 12800, 0, 9600}, 0x1DF8, 65535},
      {"one bit: the sign bit alone", 1, {-1, 0, -1, 0}, 0x0001, 0},
      {"Nbits 31: the largest values", 31, {-1073741824, 1073741823, 0, 1073741823}, 0xFFFF, 7},
  };
  for (const Case& c : cases) {
    const Bytes bytes = Fields(c.nbits, c.rect, c.rate, c.count);
    FrameFields fields;
    ASSERT_TRUE(ReadFrameFields(bytes.data(), bytes.size(), fields)) << c.name;
    EXPECT_EQ(fields.frame_size.x_min, c.rect.x_min) << c.name;
    EXPECT_EQ(fields.frame_size.x_max, c.rect.x_max) << c.name;
    EXPECT_EQ(fields.frame_size.y_min, c.rect.y_min) << c.name;
    EXPECT_EQ(fields.frame_size.y_max, c.rect.y_max) << c.name;
    EXPECT_EQ(fields.frame_rate, c.rate) << c.name;
    EXPECT_EQ(fields.frame_count, c.count) << c.name;
    // One byte fewer ends inside the FrameCount.
    EXPECT_FALSE(ReadFrameFields(bytes.data(), bytes.size() - 1, fields)) << c.name;
  }
}

TEST(ReadFrameFields, TheLongestFieldsFitTheirConstant) {
  // Nbits 31 is the most five bits can hold: 5 + 4 x 31 = 129 bits fill 17 bytes, and rate and
  // count add four, making 21.
  const Bytes bytes = Fields(31, {0, 1, 0, 1}, 0, 0);
  EXPECT_EQ(bytes.size(), kLongestFrameFields);
  FrameFields fields;
  EXPECT_FALSE(ReadFrameFields(bytes.data(), 0, fields));
}

}  // namespace
