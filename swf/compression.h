// The bodies of compressed movies: zlib for CWS, raw LZMA for ZWS, decoded and encoded as
// streams (a CWS body is deflated as parallel_deflate.h says). The caller feeds the input through a
// reader and takes the output through a writer, so the movie is never held in memory: each function
// works in buffers of fixed size (and, for LZMA, the dictionary). No files, no operating system:
// only the codec libraries.
//
// Whatever the result, the writer may have been given part of the output; on anything but kOk
// the caller discards all of it. The decoders never hand the writer more than `expected` bytes.
#ifndef KESTRUNE_SWF_COMPRESSION_H
#define KESTRUNE_SWF_COMPRESSION_H

#include <cstddef>
#include <cstdint>

#include "swf/codec_callbacks.h"
#include "swf/compressed_header.h"

// Fixed size of the input and output buffers each function holds.
constexpr std::size_t kCodecBufferLength = std::size_t{64} << 10;

// The dictionary the LZMA encoder uses, as xz's preset 6 does, or the movie's length when that
// is shorter. With its binary-tree match finder the encoder needs about 11.5 times the
// dictionary: about 95 MiB for a movie of 8 MiB or more (as xz -6), 12 MiB for one of 1 MiB;
// a decoder needs the dictionary alone. A smaller one would cost movies that repeat themselves
// from far back: at 1 MiB, 3.3% more than xz on 16 MiB of Zipf text.
constexpr std::uint32_t kLzmaEncoderDictionary = std::uint32_t{8} << 20;

// Inflates one zlib stream (the body of a CWS movie) that must come to exactly expected bytes,
// end, and be followed by nothing.
CodecResult InflateZlib(const ByteReader& read, const ByteWriter& write, std::uint64_t expected);

// Decodes the raw LZMA stream of a ZWS movie (what follows its 17 header bytes) to exactly
// expected bytes. The stream may end with an end marker or, without one, at expected bytes; it
// is never shorter than the 5 bytes its range coder starts from, so an input shorter than that
// is kTruncated even when expected is 0.
// It must end where the input does, after exactly compressed_length bytes: a stream that ends
// elsewhere is refused (kTrailingData, kTruncated, or kLengthMismatch when the stream and the
// input agree but the header's length does not). Properties that CheckLzmaProperties refuses
// are kDamaged. Memory: the dictionary, or expected + 1 bytes when that is smaller, plus the
// decoder's tables (16 KiB for the usual lc 3, lp 0; at most 6 MiB) and the input buffer.
CodecResult DecodeLzma(const ByteReader& read, const ByteWriter& write,
                       const LzmaProperties& properties, std::uint32_t compressed_length,
                       std::uint64_t expected);

// The head decoders: they decode only the first bytes of a CWS or ZWS body, up to capacity
// bytes into data, and stop there, reading the input in pieces of kHeadInputLength bytes. got is
// the number of bytes decoded, whatever the result: capacity, or fewer when the stream ends
// first (kOk) or fails (kDamaged, kTruncated, kTrailingData, kReadFailed, kOutOfMemory). Nothing
// is checked against FileLength. A stream ends where the whole decoder would end it: a zlib
// stream at its end; an LZMA stream at its end marker or, without one, where the input ends at a
// point DecodeLzma takes for the end (its range coder started, and at rest), with kTrailingData
// where DecodeLzma finds bytes after that end. So a body that InflateZlib or DecodeLzma accepts
// gives kOk and its first min(capacity, length) bytes here.
constexpr std::size_t kHeadInputLength = 1024;
CodecResult InflateZlibHead(const ByteReader& read, std::uint8_t* data, std::size_t capacity,
                            std::size_t& got);
// capacity is at most the 4096 bytes of the smallest LZMA dictionary.
CodecResult DecodeLzmaHead(const ByteReader& read, const LzmaProperties& properties,
                           std::uint8_t* data, std::size_t capacity, std::size_t& got);

struct LzmaEncoded {
  LzmaProperties properties{};          // for offset 12 of the ZWS header
  std::uint64_t compressed_length = 0;  // for offset 8: the bytes the writer was given
};

// Encodes length bytes into a raw LZMA stream, ending it with an end marker, and reports the
// properties and the length of what was written. The input must be exactly length bytes. The
// dictionary is kLzmaEncoderDictionary, or less for a shorter input.
CodecResult EncodeLzma(const ByteReader& read, const ByteWriter& write, std::uint64_t length,
                       LzmaEncoded& encoded);

// The same, for a rewrite that keeps a ZWS movie's own properties: lc, lp and pb are theirs,
// and the dictionary is theirs (taken as at least the 4096 bytes every LZMA decoder holds),
// capped at kLzmaEncoderDictionary and at the input's length, so that the stream never reaches
// further back than the properties allow. encoded.properties are these five bytes as they are.
// Properties that CheckLzmaProperties refuses are kDamaged, before anything is read.
CodecResult EncodeLzma(const ByteReader& read, const ByteWriter& write, std::uint64_t length,
                       const LzmaProperties& properties, LzmaEncoded& encoded);

#endif
