// The head decoders: the first bytes of a CWS or ZWS body, and no more of the input than they
// need, whatever the length of the movie.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "run_tool.h"
#include "swf/compression.h"
#include "zlib_deflate.h"

namespace {

constexpr std::size_t kBodyLength = std::size_t{1} << 20;
constexpr std::size_t kHead = 21;

Bytes Body() {
  std::mt19937 random(3);
  Bytes body(kBodyLength);
  for (std::uint8_t& byte : body) {
    byte = static_cast<std::uint8_t>(random() % 7);
  }
  return body;
}

// Hands out data and counts what it handed out.
struct CountingSource {
  // Held by reference, so the data must outlive the source.
  const Bytes& data;
  std::size_t given = 0;
  // The reader captures this, so the source must stay in place while the reader is used. At the
  // end of the data it reports success with got at 0, so running out is not a read error.
  ByteReader Reader() {
    return [this](std::uint8_t* out, std::size_t capacity, std::size_t& got) {
      got = std::min(capacity, data.size() - given);
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(given), got, out);
      given += got;
      return true;
    };
  }
};

// Appends to the caller's buffer, which must outlive the writer.
ByteWriter Into(Bytes& sink) {
  return [&sink](const std::uint8_t* data, std::size_t length) {
    sink.insert(sink.end(), data, data + length);
    return true;
  };
}

struct Encoded {
  Bytes zlib;
  Bytes lzma;
  LzmaProperties properties{};
};

// Encodes both streams once, on first use, and shares them between tests. The checks inside are
// EXPECT because ASSERT returns without a value, which this lambda cannot do.
const Encoded& Streams() {
  static const Encoded encoded = [] {
    const Bytes body = Body();
    Encoded out;
    CountingSource zlib_source{body};
    EXPECT_EQ(DeflateZlib(zlib_source.Reader(), Into(out.zlib), body.size()), CodecResult::kOk);
    CountingSource lzma_source{body};
    LzmaEncoded fields;
    EXPECT_EQ(EncodeLzma(lzma_source.Reader(), Into(out.lzma), body.size(), fields),
              CodecResult::kOk);
    out.properties = fields.properties;
    return out;
  }();
  return encoded;
}

struct Case {
  const char* name;
  bool lzma;
  std::size_t keep;  // bytes of the stream given; the rest is cut off
  CodecResult result;
  std::size_t got;
};

// Cuts the chosen stream to c.keep bytes and decodes its head. Reports through given how much
// input the decoder took, and leaves in head only the bytes it produced.
CodecResult DecodeHead(const Case& c, std::size_t& given, Bytes& head) {
  const Encoded& streams = Streams();
  const Bytes& whole = c.lzma ? streams.lzma : streams.zlib;
  const Bytes stream(whole.begin(),
                     whole.begin() + static_cast<std::ptrdiff_t>(std::min(c.keep, whole.size())));
  CountingSource source{stream};
  // The decoder writes through a raw pointer, so head needs its full size first and is trimmed to
  // got afterwards.
  head.assign(kHead, 0);
  std::size_t got = 0;
  const CodecResult result =
      c.lzma ? DecodeLzmaHead(source.Reader(), streams.properties, head.data(), kHead, got)
             : InflateZlibHead(source.Reader(), head.data(), kHead, got);
  head.resize(got);
  given = source.given;
  return result;
}

TEST(HeadDecoders, DecodeTheFirstBytesFromTheFirstPieceOfInput) {
  const Bytes body = Body();
  const Bytes expected(body.begin(), body.begin() + kHead);
  // SIZE_MAX keeps the whole stream, as the cut is limited to the stream's size.
  const Case cases[] = {
      {"zlib, a 1 MiB body", false, SIZE_MAX, CodecResult::kOk, kHead},
      {"LZMA, a 1 MiB body", true, SIZE_MAX, CodecResult::kOk, kHead},
      {"zlib, cut after 2 bytes", false, 2, CodecResult::kTruncated, 0},
      {"LZMA, cut after 3 bytes", true, 3, CodecResult::kTruncated, 0},
  };
  for (const Case& c : cases) {
    std::size_t given = 0;
    Bytes head;
    EXPECT_EQ(DecodeHead(c, given, head), c.result) << c.name;
    EXPECT_EQ(head.size(), c.got) << c.name;
    // Compares only the bytes produced, so the truncated cases pass here with an empty head; the
    // size check above is what catches a short result.
    EXPECT_TRUE(std::equal(head.begin(), head.end(), expected.begin())) << c.name;
    EXPECT_LE(given, kHeadInputLength) << c.name;
  }
}

// A complete stream of 5 bytes is kOk with got at 5, although 21 were asked for; only input that
// stops before the stream's end counts as truncated.
TEST(HeadDecoders, StopAtTheEndOfAShortStreamAndRefuseDamage) {
  const Bytes short_body = {1, 2, 3, 4, 5};
  Bytes zlib;
  CountingSource source{short_body};
  ASSERT_EQ(DeflateZlib(source.Reader(), Into(zlib), short_body.size()), CodecResult::kOk);
  std::uint8_t head[kHead];
  std::size_t got = 0;
  CountingSource stream{zlib};
  EXPECT_EQ(InflateZlibHead(stream.Reader(), head, kHead, got), CodecResult::kOk);
  EXPECT_EQ(Bytes(head, head + got), short_body);

  // A zlib stream must name method 8 in the low four bits of its first byte; 0xFF names 15.
  const Bytes not_zlib(64, 0xFF);
  CountingSource bad{not_zlib};
  EXPECT_EQ(InflateZlibHead(bad.Reader(), head, kHead, got), CodecResult::kDamaged);
  LzmaProperties bad_mode = Streams().properties;
  // One past the largest mode byte, with the stream itself intact, so the properties alone must
  // cause the refusal.
  bad_mode[0] = kLargestLzmaModeByte + 1;
  CountingSource lzma{Streams().lzma};
  EXPECT_EQ(DecodeLzmaHead(lzma.Reader(), bad_mode, head, kHead, got), CodecResult::kDamaged);
}

}  // namespace
