// Encoding of the FrameSize and FrameRate fields of an SWF movie header.
#ifndef KESTRUNE_SWF_FRAME_HEADER_H
#define KESTRUNE_SWF_FRAME_HEADER_H

#include <cstdint>
#include <vector>

// Bytes as they stand in the movie file.
using ByteBuffer = std::vector<std::uint8_t>;

// One entry per bit of a RECT record, each 0 or 1, most significant bit of the first byte first.
using BitList = std::vector<std::int32_t>;

// Lengths in a RECT are in twips.
constexpr std::int32_t kTwipsPerPixel = 20;

// The largest width or height a RECT can hold: 20 times it stays below 2^30 twips, so the
// coordinates fit the 31 bits that the 5-bit Nbits field can announce.
constexpr std::int32_t kMaxFramePixels = 53687091;

// The whole part of the 8.8 fixed-point FrameRate is one byte.
constexpr std::int32_t kMaxFrameRate = 255;

// The number of bits in each coordinate of a RECT whose Xmin and Ymin are 0 and whose Xmax and
// Ymax are x and y twips: one more than the bit length of the larger positive value (the extra
// bit is the sign bit), 1 when neither is positive. Never more than 31.
std::int32_t RectFieldBits(std::int32_t x, std::int32_t y);

// The RECT record for a frame of xres by yres pixels (Xmin and Ymin 0) followed by the two
// FrameRate bytes for fps frames per second. Only the low 8 bits of fps are written. Sizes above
// kMaxFramePixels cannot be encoded and must be refused by the caller; the result for them is
// truncated to 31-bit fields.
ByteBuffer EncodeFrameHeader(std::int32_t xres, std::int32_t yres, std::int32_t fps);

#endif
