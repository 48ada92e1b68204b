// The fixed start of an uncompressed SWF movie and the splice of a new FrameSize and FrameRate
// into it. The first eight bytes are those of every movie, as compressed_header.h gives them.
//
//   offset 0      3  Signature "FWS"
//   offset 3      1  Version
//   offset 4      4  FileLength, unsigned, little-endian
//   offset 8      L  FrameSize RECT (L from its Nbits)
//   offset 8 + L  2  FrameRate
//   offset 10 + L 2  FrameCount, then the tags
#ifndef KESTRUNE_SWF_MOVIE_HEADER_H
#define KESTRUNE_SWF_MOVIE_HEADER_H

#include <cstddef>
#include <cstdint>

#include "swf/frame_header.h"

constexpr std::size_t kFrameSizeOffset = 8;
constexpr std::size_t kFrameRateLength = 2;

// The RECT's 5-bit Nbits field announces at most 31 bits per coordinate.
constexpr std::size_t kLargestNbits = 31;

// Length in bytes of a FrameSize RECT of nbits bits per coordinate: its 5 + 4 x Nbits bits
// rounded up to whole bytes.
constexpr std::size_t RectLength(std::size_t nbits) {
  return (4 * nbits + 12) / 8;
}

// Enough of the file to hold the fixed fields, the longest RECT and the FrameRate.
constexpr std::size_t kLongestHeaderPrefix =
    kFrameSizeOffset + RectLength(kLargestNbits) + kFrameRateLength;

enum class HeaderCheck {
  kComplete,            // an uncompressed movie whose header runs at least to its FrameRate
  kNotUncompressedSwf,  // the first three bytes are not F, W, S
  kIncomplete,          // the file ends before the end of its FrameRate
};

// Length in bytes of a FrameSize RECT whose first byte is first_rect_byte: its 5 + 4 x Nbits
// bits rounded up to whole bytes (1 to 17).
std::size_t FrameSizeLength(std::uint8_t first_rect_byte);

// Checks the start of a movie of file_size bytes, of which head holds the first
// head_length (at least min(file_size, kLongestHeaderPrefix)).
HeaderCheck CheckMovieHeader(const std::uint8_t* head, std::size_t head_length,
                             std::uint64_t file_size);

// Offset of the first byte after the old FrameRate, where the copied part of the movie begins.
// head must have passed CheckMovieHeader.
std::size_t BodyOffset(const std::uint8_t* head);

// FileLength moved by the change in header size, modulo 2^32. It is moved from the stored value,
// not recomputed, so a value that was wrong before stays wrong by the same amount.
std::uint32_t AdjustFileLength(std::uint32_t stored, std::size_t new_fields_length,
                               std::size_t old_fields_length);

// The new start of the movie: its first eight bytes with FileLength adjusted, then
// frame_header in place of the old FrameSize and FrameRate. Everything from BodyOffset(head) on
// follows it unchanged. head must have passed CheckMovieHeader.
ByteBuffer BuildNewHeader(const std::uint8_t* head, const ByteBuffer& frame_header);

#endif
