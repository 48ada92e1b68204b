/*
 * Checks that the start of a movie reaches past its FrameRate, then builds a replacement start
 * around a new frame size and rate. Both steps take the end of the old fields from BodyOffset,
 * which depends on the RECT's first byte being present.
 */
#include "swf/movie_header.h"

#include <algorithm>

#include "swf/compressed_header.h"
#include "swf/little_endian.h"

std::size_t FrameSizeLength(std::uint8_t first_rect_byte) {
  return RectLength(first_rect_byte >> 3);
}

HeaderCheck CheckMovieHeader(const std::uint8_t* head, std::size_t head_length,
                             std::uint64_t file_size) {
  if (file_size < kSignatureLength || head_length < kSignatureLength) {
    return HeaderCheck::kIncomplete;
  }
  if (!HasSignature(head, head_length, Compression::kNone)) {
    return HeaderCheck::kNotUncompressedSwf;
  }
  // The RECT's first byte is needed too.
  if (ClassifyMovie(head, head_length) != MovieKind::kUncompressed ||
      file_size <= kFrameSizeOffset || head_length <= kFrameSizeOffset) {
    return HeaderCheck::kIncomplete;
  }
  // The checks above ensure that the byte BodyOffset reads is there. A first RECT byte of 0x78
  // gives Nbits 15, a 9-byte RECT and a header end of 8 + 9 + 2 = 19.
  const std::size_t header_end = BodyOffset(head);
  if (file_size < header_end || head_length < header_end) {
    return HeaderCheck::kIncomplete;
  }
  return HeaderCheck::kComplete;
}

std::size_t BodyOffset(const std::uint8_t* head) {
  return kFrameSizeOffset + FrameSizeLength(head[kFrameSizeOffset]) + kFrameRateLength;
}

std::uint32_t AdjustFileLength(std::uint32_t stored, std::size_t new_fields_length,
                               std::size_t old_fields_length) {
  // Unsigned arithmetic lets the header shrink as well as grow: stored 1000, new 11, old 13 gives
  // 998.
  return stored + static_cast<std::uint32_t>(new_fields_length) -
         static_cast<std::uint32_t>(old_fields_length);
}

ByteBuffer BuildNewHeader(const std::uint8_t* head, const ByteBuffer& frame_header) {
  ByteBuffer out(kFrameSizeOffset + frame_header.size());
  std::copy(head, head + kFrameSizeOffset, out.begin());
  std::copy(frame_header.begin(), frame_header.end(), out.begin() + kFrameSizeOffset);
  // Without the eight fixed bytes this spans the RECT and FrameRate, as frame_header.size() does.
  const std::size_t old_fields_length = BodyOffset(head) - kFrameSizeOffset;
  const std::uint32_t file_length = AdjustFileLength(ReadLittleEndian32(head + kFileLengthOffset),
                                                     frame_header.size(), old_fields_length);
  // Must follow the copy of head, which puts the old FileLength into out.
  WriteLittleEndian32(file_length, out.data() + kFileLengthOffset);
  return out;
}
