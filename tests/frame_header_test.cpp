/*
 * Pins the exact bytes and the length that EncodeFrameHeader produces for a size in pixels and a
 * frame rate. Worked examples compare whole headers as hex text, a second test derives sizes that
 * land on chosen Nbits values, and a third feeds sizes beyond the format. The output ends with a
 * zero byte and the low byte of the rate, without a frame count.
 */
#include "swf/frame_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Upper-case pairs with single spaces between them, matching the expected strings in the cases
// exactly; an empty buffer gives an empty string.
std::string Hex(const ByteBuffer& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::uint8_t byte : bytes) {
    if (!text.empty()) {
      text += ' ';
    }
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

struct EncodeCase {
  const char* name;
  std::int32_t xres, yres, fps;
  const char* bytes;
};

TEST(EncodeFrameHeader, WorkedExamples) {
  // For 1x1@1, one pixel is 20 twips, which needs 6 bits with the sign. The bits 00110, 000000,
  // 010100, 000000, 010100 pad to 30 0A 00 A0, and 00 01 follows. At the 15-bit edge, 819 pixels
  // are 16380 twips, within 16383, while 820 are 16400 and need Nbits 16.
  const EncodeCase cases[] = {
      {"550x400@24", 550, 400, 24, "78 00 05 5F 00 00 0F A0 00 00 18"},
      {"800x600@30", 800, 600, 30, "78 00 07 D0 00 00 17 70 00 00 1E"},
      {"1x1@1", 1, 1, 1, "30 0A 00 A0 00 01"},
      {"1024x768@60 first byte 0x80", 1024, 768, 60, "80 00 02 80 00 00 01 E0 00 00 3C"},
      {"1920x1080@30 Nbits 17", 1920, 1080, 30, "88 00 01 2C 00 00 00 2A 30 00 00 1E"},
      {"fps 300 keeps low byte", 640, 480, 300, "78 00 06 40 00 00 12 C0 00 00 2C"},
      {"fps 256 keeps low byte", 320, 240, 256, "70 00 0C 80 00 00 96 00 00 00"},
      {"819 is the last Nbits 15 width", 819, 1, 1, "78 00 07 FF 80 00 00 0A 00 00 01"},
      {"820 needs Nbits 16", 820, 1, 1, "80 00 02 00 80 00 00 00 A0 00 01"},
      {"zero width", 0, 1, 0, "30 00 00 A0 00 00"},
      {"zero size", 0, 0, 0, "08 00 00 00"},
      {"negative width in two's complement", -1, 5, 12, "40 07 60 03 20 00 0C"},
      {"fps -1 writes FF", 1, 1, -1, "30 0A 00 A0 00 FF"},
      {"largest encodable size", kMaxFramePixels, kMaxFramePixels, 25,
       "F8 00 00 00 07 FF FF FF 80 00 00 00 1F FF FF FE 00 00 19"},
  };
  for (const EncodeCase& c : cases) {
    EXPECT_EQ(Hex(EncodeFrameHeader(c.xres, c.yres, c.fps)), c.bytes) << c.name;
  }
}

struct NbitsCase {
  std::int32_t nbits;
  std::size_t length;
};

// The buffer length follows from Nbits alone: whole bytes of 5 + 4 x Nbits bits, plus two.
TEST(EncodeFrameHeader, LengthFollowsNbits) {
  // Nbits 2 to 5 cannot occur here: sizes go from 0 straight to 20 twips, which already takes 6
  // bits. Nbits 15 and 16 share a length because 65 and 69 bits both round up to 9 bytes.
  const NbitsCase cases[] = {{1, 4},   {6, 6},   {14, 10}, {15, 11},
                             {16, 11}, {17, 12}, {30, 18}, {31, 19}};
  for (const NbitsCase& c : cases) {
    // The smallest twips value needing c.nbits bits is 2^(nbits-2); pixels round up to reach it.
    const std::int32_t twips = c.nbits == 1 ? 0 : std::int32_t{1} << (c.nbits - 2);
    // For Nbits 6, 16 twips round up to 1 pixel, or 20 twips, still below the 32 that would need a
    // seventh bit.
    const std::int32_t pixels = (twips + kTwipsPerPixel - 1) / kTwipsPerPixel;
    const ByteBuffer bytes = EncodeFrameHeader(pixels, pixels, 1);
    EXPECT_EQ(RectFieldBits(pixels * kTwipsPerPixel, pixels * kTwipsPerPixel), c.nbits)
        << "Nbits " << c.nbits;
    EXPECT_EQ(bytes.size(), c.length) << "Nbits " << c.nbits;
    EXPECT_EQ(bytes[0] >> 3, c.nbits) << "Nbits " << c.nbits;
  }
}

// Sizes the tool refuses must still not make the encoder loop or overflow.
TEST(EncodeFrameHeader, EndsOnSizesBeyondTheFormat) {
  // 107374182 pixels are 2147483640 twips, the last multiple of 20 that fits 32 signed bits; the
  // next two sizes overflow that range when multiplied. The minimum is written as a subtraction
  // because 2147483648 does not fit an int.
  const std::int32_t sizes[] = {kMaxFramePixels + 1, 107374182, 2147483647, -2147483647 - 1};
  for (std::int32_t size : sizes) {
    const ByteBuffer bytes = EncodeFrameHeader(size, size, 30);
    // 19 bytes is the length at Nbits 31, the widest the five-bit field can announce.
    EXPECT_LE(bytes.size(), 19u) << size;
    EXPECT_LE(bytes[0] >> 3, 31) << size;
  }
}

}  // namespace
