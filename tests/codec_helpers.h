// What the codec tests and the tests of the compressed-movie programs share: readers and writers
// over memory, the streams the codecs make of a body, and small edits of bytes.
#ifndef KESTRUNE_TESTS_CODEC_HELPERS_H
#define KESTRUNE_TESTS_CODEC_HELPERS_H

#include <cstddef>
#include <cstdint>

#include "movies.h"
#include "swf/compression.h"

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Hands out data in pieces of at most chunk bytes; fails once fail_after bytes are out.
struct Source {
  Bytes data;
  std::size_t chunk = kCodecBufferLength;
  std::size_t fail_after = SIZE_MAX;
  std::size_t position = 0;  // bytes handed out so far

  ByteReader Reader();
};

// Takes what it is given; fails a write that would take it past fail_after bytes.
struct Sink {
  Bytes data;
  std::size_t fail_after = SIZE_MAX;

  ByteWriter Writer();
};

// Bytes that no codec can shrink, the same for the same seed.
Bytes RandomBytes(std::size_t length, unsigned seed);

// The zlib stream DeflateZlib makes of data.
Bytes Deflated(const Bytes& data);
// The same of length zero bytes, without holding them.
Bytes DeflatedZeros(std::uint64_t length);

// The LZMA stream EncodeLzma makes of data, and the fields it reports.
struct LzmaStream {
  Bytes data;
  LzmaEncoded fields;
};
LzmaStream EncodedLzma(const Bytes& data);

// A stream of data without an end marker, as some movies carry them, and its properties: made by
// the LZMA library's own one-call encoder, which EncodeLzma does not use.
Bytes LzmaWithoutEndMarker(const Bytes& data, LzmaProperties& properties);

// The five LZMA properties bytes: the lc/lp/pb byte, then the dictionary size.
LzmaProperties Properties(unsigned lc, unsigned lp, unsigned pb, std::uint32_t dictionary);
LzmaProperties WithDictionary(LzmaProperties properties, std::uint32_t dictionary);

Bytes Joined(Bytes bytes, const Bytes& tail);
Bytes Cut(const Bytes& bytes, std::size_t drop);  // without its last drop bytes
Bytes Flipped(Bytes bytes, std::size_t offset);   // with the byte at offset changed

#endif
