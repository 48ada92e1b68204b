/*
 * Feeds test data through the codecs entirely in memory. Source and Sink hand out callbacks that
 * point back at them, so each must stay where it is while its callback is in use. The encoding
 * helpers run a codec between such a pair and return the Sink's bytes; a failed codec marks the
 * test failed, but the helper still returns what it has. The rest build LZMA property bytes or
 * return edited copies to serve as damaged input.
 */
#include "codec_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "LzmaEnc.h"
#include "zlib_deflate.h"

Bytes RandomBytes(std::size_t length, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(length);
  for (std::uint8_t& byte : bytes) {
    byte = static_cast<std::uint8_t>(random());
  }
  return bytes;
}

ByteReader Source::Reader() {
  return [this](std::uint8_t* out, std::size_t capacity, std::size_t& got) {
    // Checked only between pieces, so a piece may cross the mark: with chunk 4 and fail_after 6,
    // two reads give 8 bytes and the third fails. At the end of data a read succeeds with got 0.
    if (position >= fail_after) {
      return false;
    }
    got = std::min({capacity, chunk, data.size() - position});
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(position), got, out);
    position += got;
    return true;
  };
}

ByteWriter Sink::Writer() {
  return [this](const std::uint8_t* in, std::size_t length) {
    // A refused write stores none of its bytes.
    if (data.size() + length > fail_after) {
      return false;
    }
    data.insert(data.end(), in, in + length);
    return true;
  };
}

Bytes Deflated(const Bytes& data) {
  Source source{data};
  Sink sink;
  EXPECT_EQ(DeflateZlib(source.Reader(), sink.Writer(), data.size()), CodecResult::kOk);
  return sink.data;
}

Bytes DeflatedZeros(std::uint64_t length) {
  std::uint64_t position = 0;
  const ByteReader zeros = [length, &position](std::uint8_t* out, std::size_t capacity,
                                               std::size_t& got) {
    got = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, length - position));
    std::fill_n(out, got, 0);
    position += got;
    return true;
  };
  Sink sink;
  EXPECT_EQ(DeflateZlib(zeros, sink.Writer(), length), CodecResult::kOk);
  return sink.data;
}

LzmaStream EncodedLzma(const Bytes& data) {
  Source source{data};
  Sink sink;
  LzmaStream stream;
  EXPECT_EQ(EncodeLzma(source.Reader(), sink.Writer(), data.size(), stream.fields),
            CodecResult::kOk);
  stream.data = sink.data;
  return stream;
}

LzmaProperties Properties(unsigned lc, unsigned lp, unsigned pb, std::uint32_t dictionary) {
  LzmaProperties properties{};
  // lc 3, lp 0, pb 2 gives (2 * 5 + 0) * 9 + 3 = 93.
  properties[0] = static_cast<std::uint8_t>((pb * 5 + lp) * 9 + lc);
  return WithDictionary(properties, dictionary);
}

LzmaProperties WithDictionary(LzmaProperties properties, std::uint32_t dictionary) {
  for (int i = 0; i < 4; ++i) {
    // Low byte first: 1 << 16 becomes 0, 0, 1, 0.
    properties[1 + i] = static_cast<std::uint8_t>(dictionary >> (8 * i));
  }
  return properties;
}

Bytes Joined(Bytes bytes, const Bytes& tail) {
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

Bytes Cut(const Bytes& bytes, std::size_t drop) {
  return Bytes(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(drop));
}

Bytes Flipped(Bytes bytes, std::size_t offset) {
  bytes[offset] ^= 0x55;
  return bytes;
}

Bytes LzmaWithoutEndMarker(const Bytes& data, LzmaProperties& properties) {
  CLzmaEncProps settings;
  LzmaEncProps_Init(&settings);
  settings.level = 5;
  settings.dictSize = 1 << 16;
  ISzAlloc allocator = {[](void*, std::size_t size) { return std::malloc(size); },
                        [](void*, void* address) { std::free(address); }};
  Bytes stream(data.size() + data.size() / 2 + 1024);
  // Both lengths go in as room available and come back as bytes written.
  SizeT stream_length = stream.size();
  SizeT properties_length = properties.size();
  EXPECT_EQ(LzmaEncode(stream.data(), &stream_length, data.data(), data.size(), &settings,
                       properties.data(), &properties_length, 0, nullptr, &allocator, &allocator),
            SZ_OK);
  stream.resize(stream_length);
  return stream;
}
