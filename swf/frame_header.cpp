#include "swf/frame_header.h"

#include <cstddef>

namespace {

constexpr std::int32_t kNbitsFieldBits = 5;
constexpr std::int32_t kLargestFieldBits = 31;

// Wraps instead of overflowing for sizes outside the encodable range; inside it the product is
// exact.
std::int32_t PixelsToTwips(std::int32_t pixels) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(pixels) *
                                   static_cast<std::uint32_t>(kTwipsPerPixel));
}

// Appends the low `count` bits of value, most significant first.
void AppendBits(BitList& bits, std::uint32_t value, std::int32_t count) {
  for (std::int32_t i = count - 1; i >= 0; --i) {
    bits.push_back(static_cast<std::int32_t>((value >> i) & 1u));
  }
}

void AppendZeros(BitList& bits, std::int32_t count) {
  bits.insert(bits.end(), count, 0);
}

// Packs eight entries to a byte, the first entry into bit 7; a short last group leaves its
// remaining bits 0, which are the RECT's fill bits.
void PackBits(const BitList& bits, ByteBuffer& out) {
  for (std::size_t start = 0; start < bits.size(); start += 8) {
    std::uint8_t byte = 0;
    for (std::size_t i = 0; i < 8 && start + i < bits.size(); ++i) {
      if (bits[start + i] == 1) {
        byte = static_cast<std::uint8_t>(byte | (0x80u >> i));
      }
    }
    out.push_back(byte);
  }
}

}  // namespace

std::int32_t RectFieldBits(std::int32_t x, std::int32_t y) {
  std::int32_t nbits = 1;
  // Each power of two that x or y reaches needs one more bit. Stopping at 2^29 keeps Nbits
  // within 31 whatever the input; inside the encodable range nothing reaches 2^30.
  for (std::int32_t k = 0; k < kLargestFieldBits - 1; ++k) {
    const std::int32_t power = std::int32_t{1} << k;
    if (power > x && power > y) {
      break;
    }
    ++nbits;
  }
  return nbits;
}

ByteBuffer EncodeFrameHeader(std::int32_t xres, std::int32_t yres, std::int32_t fps) {
  const std::int32_t x = PixelsToTwips(xres);
  const std::int32_t y = PixelsToTwips(yres);
  const std::int32_t nbits = RectFieldBits(x, y);

  BitList bits;
  bits.reserve(static_cast<std::size_t>(kNbitsFieldBits) + 4 * static_cast<std::size_t>(nbits));
  AppendBits(bits, static_cast<std::uint32_t>(nbits), kNbitsFieldBits);
  AppendZeros(bits, nbits);  // Xmin
  AppendBits(bits, static_cast<std::uint32_t>(x), nbits);
  AppendZeros(bits, nbits);  // Ymin
  AppendBits(bits, static_cast<std::uint32_t>(y), nbits);

  ByteBuffer out;
  PackBits(bits, out);
  // FrameRate: unsigned 8.8 fixed point, low (fractional) byte first.
  out.push_back(0x00);
  out.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(fps) & 0xFFu));
  return out;
}
