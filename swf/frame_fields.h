// The fields of the movie header that describe its frames, read back: the FrameSize RECT, the
// FrameRate and the FrameCount. They follow Signature, Version and FileLength in the uncompressed
// movie; in a CWS or ZWS movie they are the first bytes its body decodes to.
//
//   FrameSize   the RECT: Nbits (5 bits), then Xmin, Xmax, Ymin and Ymax, each a signed
//               Nbits-bit value in twips, most significant bit first, padded to whole bytes
//   FrameRate   8.8 fixed point, little-endian: the fraction byte first, then the whole part
//   FrameCount  unsigned, 16 bits, little-endian
#ifndef KESTRUNE_SWF_FRAME_FIELDS_H
#define KESTRUNE_SWF_FRAME_FIELDS_H

#include <cstddef>
#include <cstdint>

#include "swf/movie_header.h"

constexpr std::size_t kFrameCountLength = 2;

// The most the three fields take: the longest RECT, the FrameRate and the FrameCount.
constexpr std::size_t kLongestFrameFields =
    kLongestHeaderPrefix - kFrameSizeOffset + kFrameCountLength;

// The FrameRate's unit: 256 to one frame per second.
constexpr std::int32_t kFrameRateUnit = 256;

struct FrameRect {
  std::int32_t x_min = 0;
  std::int32_t x_max = 0;
  std::int32_t y_min = 0;
  std::int32_t y_max = 0;
};

struct FrameFields {
  FrameRect frame_size;
  std::uint16_t frame_rate = 0;  // in 1/256 frames per second
  std::uint16_t frame_count = 0;
};

// Reads the three fields from bytes, the length bytes that follow FileLength. False when they
// end before the FrameCount does.
bool ReadFrameFields(const std::uint8_t* bytes, std::size_t length, FrameFields& fields);

#endif
