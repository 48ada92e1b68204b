/*
 * Replaces a movie's frame fields, the RECT and the two bytes after it, with given bytes and
 * corrects the stored file length, copying all other bytes unchanged.
 */
#include "splice_oracle.h"

#include <cstddef>

namespace {

constexpr std::size_t kFileLengthOffset = 4;
constexpr std::size_t kFrameSizeOffset = 8;
constexpr std::size_t kFrameRateLength = 2;

// The RECT's first five bits are its Nbits; four fields of Nbits bits follow, padded to a byte.
std::size_t RectLength(std::uint8_t first_byte) {
  const std::size_t nbits = first_byte >> 3;
  // Adding 7 rounds up: Nbits 15 makes 65 bits, so 9 bytes.
  return (5 + 4 * nbits + 7) / 8;
}

}  // namespace

std::vector<std::uint8_t> WithFrameFields(const std::vector<std::uint8_t>& movie,
                                          const std::vector<std::uint8_t>& fields) {
  const std::size_t old_fields = RectLength(movie[kFrameSizeOffset]) + kFrameRateLength;
  std::uint32_t file_length = 0;
  // The length is little-endian, so it is read from its last byte down.
  for (std::size_t i = 4; i-- > 0;) {
    file_length = file_length << 8 | movie[kFileLengthOffset + i];
  }
  // Old fields of 11 bytes and new ones of 13 raise the length by 2.
  file_length += static_cast<std::uint32_t>(fields.size());
  file_length -= static_cast<std::uint32_t>(old_fields);

  std::vector<std::uint8_t> out(movie.begin(), movie.begin() + kFrameSizeOffset);
  for (std::size_t i = 0; i < 4; ++i) {
    out[kFileLengthOffset + i] = static_cast<std::uint8_t>(file_length >> (8 * i));
  }
  out.insert(out.end(), fields.begin(), fields.end());
  out.insert(out.end(), movie.begin() + static_cast<std::ptrdiff_t>(kFrameSizeOffset + old_fields),
             movie.end());
  return out;
}
