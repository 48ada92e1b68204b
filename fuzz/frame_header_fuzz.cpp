// Decodes what the encoder writes, for any size in the encodable range and any frame rate, and
// checks every field of the RECT and the FrameRate.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "swf/frame_header.h"

namespace {

constexpr std::int64_t kSmallestSize = -107374182;

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

std::uint32_t ReadBits(const ByteBuffer& bytes, std::size_t& bit, int count) {
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i, ++bit) {
    Check(bit / 8 < bytes.size());
    value = value << 1 | ((bytes[bit / 8] >> (7 - bit % 8)) & 1u);
  }
  return value;
}

std::int32_t SizeInDomain(std::uint32_t raw) {
  const std::int64_t span = kMaxFramePixels - kSmallestSize + 1;
  return static_cast<std::int32_t>(kSmallestSize + static_cast<std::int64_t>(raw) % span);
}

// The smallest n of at least 1 for which both values are below 2^(n-1).
int SmallestFieldBits(std::int64_t x, std::int64_t y) {
  int n = 1;
  while (x >= (std::int64_t{1} << (n - 1)) || y >= (std::int64_t{1} << (n - 1))) {
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint32_t raw[3] = {0, 0, 0};
  std::memcpy(raw, data, size < sizeof raw ? size : sizeof raw);
  const std::int32_t xres = SizeInDomain(raw[0]);
  const std::int32_t yres = SizeInDomain(raw[1]);
  const std::int32_t fps = static_cast<std::int32_t>(raw[2]);

  const ByteBuffer bytes = EncodeFrameHeader(xres, yres, fps);
  const std::int64_t x = std::int64_t{xres} * 20;
  const std::int64_t y = std::int64_t{yres} * 20;
  const int nbits = SmallestFieldBits(x, y);
  const std::uint32_t mask = nbits == 32 ? ~0u : (1u << nbits) - 1;

  std::size_t bit = 0;
  Check(static_cast<int>(ReadBits(bytes, bit, 5)) == nbits);
  Check(ReadBits(bytes, bit, nbits) == 0);  // Xmin
  Check(ReadBits(bytes, bit, nbits) == (static_cast<std::uint32_t>(x) & mask));
  Check(ReadBits(bytes, bit, nbits) == 0);  // Ymin
  Check(ReadBits(bytes, bit, nbits) == (static_cast<std::uint32_t>(y) & mask));
  const std::size_t rect_bytes = (5 + 4 * static_cast<std::size_t>(nbits) + 7) / 8;
  Check(ReadBits(bytes, bit, static_cast<int>(rect_bytes * 8 - bit)) == 0);  // fill
  Check(bytes.size() == rect_bytes + 2);
  Check(bytes[rect_bytes] == 0x00);
  Check(bytes[rect_bytes + 1] == (static_cast<std::uint32_t>(fps) & 0xFFu));
  return 0;
}
