/*
 * Unpacks the frame size, rate and count from a byte buffer: the first byte gives the RECT's
 * length, one length check covers every later read, and only then are the fields decoded.
 */
#include "swf/frame_fields.h"

namespace {

constexpr unsigned kNbitsLength = 5;

// Reads the signed field of nbits bits that begins bit_offset bits into bytes.
std::int32_t ReadSignedBits(const std::uint8_t* bytes, std::size_t bit_offset, unsigned nbits) {
  std::uint32_t value = 0;
  for (unsigned i = 0; i < nbits; ++i) {
    const std::size_t bit = bit_offset + i;
    value = value << 1 | ((bytes[bit / 8] >> (7 - bit % 8)) & 1u);
  }
  // A set top bit means a negative value: with nbits 5, the bits 11111 read as 31, and 31 - 32
  // gives -1. Testing nbits first keeps the shift count from going below zero.
  if (nbits > 0 && (value >> (nbits - 1)) != 0) {
    return static_cast<std::int32_t>(static_cast<std::int64_t>(value) - (std::int64_t{1} << nbits));
  }
  return static_cast<std::int32_t>(value);
}

std::uint16_t ReadLittleEndian16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

}  // namespace

bool ReadFrameFields(const std::uint8_t* bytes, std::size_t length, FrameFields& fields) {
  if (length == 0) {
    return false;
  }
  const std::size_t rect_length = FrameSizeLength(bytes[0]);
  // For Nbits 15 the RECT takes 9 bytes, so 13 are needed; on failure fields is left untouched.
  if (length < rect_length + kFrameRateLength + kFrameCountLength) {
    return false;
  }
  const unsigned nbits = bytes[0] >> (8 - kNbitsLength);
  FrameRect& rect = fields.frame_size;
  rect.x_min = ReadSignedBits(bytes, kNbitsLength, nbits);
  rect.x_max = ReadSignedBits(bytes, kNbitsLength + nbits, nbits);
  rect.y_min = ReadSignedBits(bytes, kNbitsLength + 2 * nbits, nbits);
  rect.y_max = ReadSignedBits(bytes, kNbitsLength + 3 * nbits, nbits);
  fields.frame_rate = ReadLittleEndian16(bytes + rect_length);
  fields.frame_count = ReadLittleEndian16(bytes + rect_length + kFrameRateLength);
  return true;
}
