// The codecs for compressed movie bodies: round trips, every refusal, and Python's zlib and lzma
// as independent judges of what the bytes must be.
#include "swf/compression.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>

#include "codec_helpers.h"
#include "run_tool.h"
#include "swf/frame_fields.h"
#include "zlib_deflate.h"

namespace {

// Compressible, like the tags of a movie: words from a small set, in random order.
Bytes TextBytes(std::size_t length) {
  // The seed is fixed and the standard defines mt19937's output, so each run gets the same bytes
  // and a failure can be repeated. A shorter text is also the beginning of a longer one. The
  // divisor 5 below must match the number of words.
  const std::string words[] = {"DefineShape ", "PlaceObject2 ", "ShowFrame ", "DoABC ", "\x01\x02"};
  std::mt19937 random(7);
  Bytes bytes;
  // The loop adds whole words and can overshoot, so the resize cuts the last one. The longest word
  // has 13 bytes, so at most 12 are cut. A length of 0 skips the loop and gives no bytes.
  while (bytes.size() < length) {
    const std::string& word = words[random() % 5];
    bytes.insert(bytes.end(), word.begin(), word.end());
  }
  bytes.resize(length);
  return bytes;
}

// What one decoding run left behind, filled in on failure too: data holds what reached the sink
// before the refusal, which lets tests bound the output of bad streams as well as compare that of
// good ones.
struct Decoded {
  CodecResult result;
  Bytes data;
  std::size_t read;  // bytes the decoder asked for
};

// Runs InflateZlib over a stream in memory, handed out in pieces of chunk bytes. The value of
// expected is the decoded length the caller claims, and tests pass wrong ones on purpose.
Decoded Inflate(const Bytes& stream, std::uint64_t expected, std::size_t chunk) {
  Source source{stream, chunk};
  Sink sink;
  const CodecResult result = InflateZlib(source.Reader(), sink.Writer(), expected);
  return {result, sink.data, source.position};
}

// As Inflate, but for raw LZMA data, which carries neither its properties nor its length. The
// compressed length is a parameter of its own, not taken from the stream, so that a test can make
// the header's claim disagree with the bytes that are there.
Decoded DecodeLzmaBytes(const Bytes& stream, const LzmaProperties& properties,
                        std::uint64_t compressed_length, std::uint64_t expected,
                        std::size_t chunk) {
  // The source hands out the bytes really present, whatever compressed_length says; a wrong claim
  // has to be noticed by the decoder itself.
  Source source{stream, chunk};
  Sink sink;
  const CodecResult result = DecodeLzma(source.Reader(), sink.Writer(), properties,
                                        static_cast<std::uint32_t>(compressed_length), expected);
  return {result, sink.data, source.position};
}

::testing::AssertionResult SameResult(CodecResult actual, CodecResult expected) {
  // The failure message gives both results by name, so a failing table row can be read without
  // looking up enum values.
  if (actual == expected) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "got " << CodecResultName(actual) << ", want " << CodecResultName(expected);
}

TEST(Codecs, RoundTripsExactly) {
  struct Case {
    const char* name;
    Bytes data;
    std::size_t chunk;  // of the reader, to feed the codecs in odd pieces
  };
  // Pieces of one byte put a border between any two bytes of input. 4099 is odd, so its borders
  // drift against buffers whose size is a power of two. The random body covers data that no codec
  // can shrink, and the empty one a stream without content.
  const Case cases[] = {
      {"empty", {}, 1},
      {"one byte", {0x2A}, 1},
      {"text, read a byte at a time", TextBytes(100000), 1},
      {"text, read in odd pieces", TextBytes(300000), 4099},
      {"3 MiB incompressible", RandomBytes(3 * kMiB, 1), kCodecBufferLength},
  };
  for (const Case& c : cases) {
    // Each codec gets a source and sink of its own, since a source moves on as it is read and a
    // sink keeps what was written.
    Source zlib_source{c.data, c.chunk};
    Sink zlib_sink;
    // ASSERT, not EXPECT: without an encoded stream the decoding below would only add misleading
    // failures. It leaves the whole test, so later cases do not run either.
    ASSERT_TRUE(SameResult(DeflateZlib(zlib_source.Reader(), zlib_sink.Writer(), c.data.size()),
                           CodecResult::kOk))
        << c.name;
    const Decoded inflated = Inflate(zlib_sink.data, c.data.size(), c.chunk);
    EXPECT_TRUE(SameResult(inflated.result, CodecResult::kOk)) << c.name;
    EXPECT_EQ(inflated.data, c.data) << c.name;

    Source lzma_source{c.data, c.chunk};
    Sink lzma_sink;
    LzmaEncoded encoded;
    ASSERT_TRUE(
        SameResult(EncodeLzma(lzma_source.Reader(), lzma_sink.Writer(), c.data.size(), encoded),
                   CodecResult::kOk))
        << c.name;
    // The encoder reports the length it wrote, and the decoder refuses a length that differs from
    // the stream, so the two must agree to the byte.
    EXPECT_EQ(encoded.compressed_length, lzma_sink.data.size()) << c.name;
    ZwsFields fields;
    // The properties go into a header and are read back from it, which shows that what the encoder
    // chose passes ReadZwsFields and gives the dictionary as a number.
    const ZwsHeader header = BuildZwsHeader(13, 0, 0, encoded.properties);
    EXPECT_EQ(ReadZwsFields(header.data(), fields), ZwsCheck::kValid) << c.name;
    // The first byte packs three values as (pb * 5 + lp) * 9 + lc, so lc 3 with lp 0 and pb 0
    // gives (0 * 5 + 0) * 9 + 3 = 3. The encoder must choose this for text, random and empty input
    // alike.
    EXPECT_EQ(fields.properties[0], 3) << c.name << ": lc 3, lp 0, pb 0";
    EXPECT_LE(fields.dictionary_size, kLzmaEncoderDictionary) << c.name;
    const Decoded decoded = DecodeLzmaBytes(lzma_sink.data, encoded.properties,
                                            lzma_sink.data.size(), c.data.size(), c.chunk);
    EXPECT_TRUE(SameResult(decoded.result, CodecResult::kOk)) << c.name;
    EXPECT_EQ(decoded.data, c.data) << c.name;
  }
}

TEST(Codecs, ShrinkTheLzmaDictionaryToASmallMovie) {
  // 5000 bytes need no full dictionary. The lower bound below matters as much as the upper one: a
  // dictionary under 5000 bytes would keep the end of the movie from reaching back to its start.
  const LzmaStream encoded = EncodedLzma(TextBytes(5000));
  ZwsFields fields;
  ReadZwsFields(BuildZwsHeader(13, 0, 0, encoded.fields.properties).data(), fields);
  EXPECT_LT(fields.dictionary_size, kLzmaEncoderDictionary);
  EXPECT_GE(fields.dictionary_size, 5000u);
}

// Each row changes one thing in a good stream or in the expected length, and names the exact
// result. The "whole" row shows that the untouched stream is good, so the refusals come from the
// change.
TEST(InflateZlib, RefusesEveryDamagedStream) {
  const Bytes body = TextBytes(200000);
  const Bytes stream = Deflated(body);
  struct Case {
    const char* name;
    Bytes stream;
    std::uint64_t expected;
    CodecResult result;
  };
  // A zlib stream is a 2-byte header, the deflate data and a 4-byte Adler-32 checksum. Cutting 4
  // bytes thus leaves all the data but no checksum, flipping the last byte spoils only the
  // checksum, and starting at byte 2 leaves bare deflate data.
  const Case cases[] = {
      {"whole", stream, body.size(), CodecResult::kOk},
      {"no input", {}, body.size(), CodecResult::kTruncated},
      {"without its checksum", Cut(stream, 4), body.size(), CodecResult::kTruncated},
      {"cut in half", Cut(stream, stream.size() / 2), body.size(), CodecResult::kTruncated},
      {"decodes past expected", stream, body.size() - 1, CodecResult::kTooLong},
      {"expects nothing", stream, 0, CodecResult::kTooLong},
      {"decodes short", stream, body.size() + 1, CodecResult::kTooShort},
      {"a byte after its end", Joined(stream, {0}), body.size(), CodecResult::kTrailingData},
      {"a second stream after it", Joined(stream, Deflated({1, 2, 3})), body.size(),
       CodecResult::kTrailingData},
      {"bad zlib header", Flipped(stream, 0), body.size(), CodecResult::kDamaged},
      {"bad checksum", Flipped(stream, stream.size() - 1), body.size(), CodecResult::kDamaged},
      {"raw deflate, no zlib header", Bytes(stream.begin() + 2, stream.end()), body.size(),
       CodecResult::kDamaged},
  };
  for (const Case& c : cases) {
    // The verdict must not depend on how the input is split: single bytes, pieces that fit no
    // buffer evenly, and full buffers all have to give the same result.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{777}, kCodecBufferLength}) {
      const Decoded decoded = Inflate(c.stream, c.expected, chunk);
      EXPECT_TRUE(SameResult(decoded.result, c.result)) << c.name << ", pieces of " << chunk;
      // Holds for refused streams too: a decoder may find out late that a body is too long, but
      // must not pass on more than was expected. With 0 expected, nothing may be written.
      EXPECT_LE(decoded.data.size(), c.expected) << c.name;
      if (c.result == CodecResult::kOk) {
        EXPECT_EQ(decoded.data, body) << c.name;
      }
    }
  }
}

TEST(InflateZlib, StopsADecompressionBombEarly) {
  const Bytes stream = DeflatedZeros(64 * kMiB);  // about 64 KiB
  // Deflate shrinks zeros by about a thousand to one, so the first piece of 1024 bytes already
  // stands for far more than the 1000 bytes allowed.
  const Decoded decoded = Inflate(stream, 1000, 1024);
  EXPECT_TRUE(SameResult(decoded.result, CodecResult::kTooLong));
  EXPECT_LE(decoded.data.size(), 1000u);
  // The size of the output alone would not show a decoder that drops the excess yet decodes all 64
  // MiB. The bytes asked for do: a quarter of the stream is about 16 KiB, some 16 pieces.
  EXPECT_LT(decoded.read, stream.size() / 4) << "it read on after the limit";
}

// Covers both ways an LZMA stream can end: with an end marker, and without one, where only the
// expected length tells where the body stops. The same mistake can therefore have different
// results in the two halves of the table.
TEST(DecodeLzma, RefusesEveryDamagedStream) {
  const Bytes body = TextBytes(200000);
  const LzmaStream marked = EncodedLzma(body);
  const Bytes& stream = marked.data;
  const LzmaProperties& properties = marked.fields.properties;
  // LzmaWithoutEndMarker fills these in as it encodes, so the call has to come before any use of
  // bare_properties.
  LzmaProperties bare_properties{};
  const Bytes bare = LzmaWithoutEndMarker(body, bare_properties);
  LzmaProperties bad_mode = properties;
  // The largest valid mode byte is 224, for lc 8, lp 4 and pb 4: (4 * 5 + 4) * 9 + 8. 225 is the
  // first value that stands for no properties.
  bad_mode[0] = 225;
  struct Case {
    const char* name;
    Bytes stream;
    LzmaProperties properties;
    // The length the header would claim. Most damaged rows keep it equal to the bytes present, so
    // that the damage itself is refused and not the length; the "header length" rows differ from
    // it on purpose.
    std::uint64_t compressed_length;
    std::uint64_t expected;
    CodecResult result;
  };
  const std::size_t n = stream.size();
  const std::size_t m = bare.size();
  // Expecting one byte more gives kTooShort with a marker, as the stream says it has ended, but
  // kTruncated without one, as the stream seems to be cut. Half a stream is written n - n / 2, not
  // n / 2, to be right for an odd n: 7 bytes less 3 leave 4. The dictionary row is one byte above
  // the limit of 256 MiB.
  const Case cases[] = {
      {"marker: whole", stream, properties, n, body.size(), CodecResult::kOk},
      {"marker: no input", {}, properties, 0, body.size(), CodecResult::kTruncated},
      {"marker: last byte cut", Cut(stream, 1), properties, n - 1, body.size(),
       CodecResult::kTruncated},
      {"marker: cut in half", Cut(stream, n / 2), properties, n - n / 2, body.size(),
       CodecResult::kTruncated},
      {"marker: decodes past expected", stream, properties, n, body.size() - 1,
       CodecResult::kTooLong},
      {"marker: decodes short", stream, properties, n, body.size() + 1, CodecResult::kTooShort},
      {"marker: a byte after its end", Joined(stream, {0}), properties, n + 1, body.size(),
       CodecResult::kTrailingData},
      {"marker: header length one short", stream, properties, n - 1, body.size(),
       CodecResult::kLengthMismatch},
      {"marker: header length one long", stream, properties, n + 1, body.size(),
       CodecResult::kLengthMismatch},
      {"marker: header length counts the properties", stream, properties, n + 5, body.size(),
       CodecResult::kLengthMismatch},
      {"marker: first byte not 0", Flipped(stream, 0), properties, n, body.size(),
       CodecResult::kDamaged},
      {"bad mode byte", stream, bad_mode, n, body.size(), CodecResult::kDamaged},
      {"dictionary above 256 MiB", stream, Properties(3, 0, 2, (256u << 20) + 1), n, body.size(),
       CodecResult::kDamaged},
      {"no marker: whole", bare, bare_properties, m, body.size(), CodecResult::kOk},
      {"no marker: last byte cut", Cut(bare, 1), bare_properties, m - 1, body.size(),
       CodecResult::kTruncated},
      {"no marker: expects more", bare, bare_properties, m, body.size() + 1,
       CodecResult::kTruncated},
      {"no marker: decodes past expected", bare, bare_properties, m, body.size() - 1,
       CodecResult::kTooLong},
      {"no marker: a byte after its end", Joined(bare, {0}), bare_properties, m + 1, body.size(),
       CodecResult::kTrailingData},
      {"no marker: header length one long", bare, bare_properties, m + 1, body.size(),
       CodecResult::kLengthMismatch},
  };
  for (const Case& c : cases) {
    // The same three piece sizes as for zlib. Here they also move the borders across the range
    // coder's first bytes and the end marker.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{777}, kCodecBufferLength}) {
      const Decoded decoded =
          DecodeLzmaBytes(c.stream, c.properties, c.compressed_length, c.expected, chunk);
      EXPECT_TRUE(SameResult(decoded.result, c.result)) << c.name << ", pieces of " << chunk;
      EXPECT_LE(decoded.data.size(), c.expected) << c.name;
      if (c.result == CodecResult::kOk) {
        EXPECT_EQ(decoded.data, body) << c.name;
      }
    }
  }
}

// Without a marker, bytes after the body look like more coded data. The decoder must neither
// accept the stream nor write more than the body's length.
TEST(DecodeLzma, NeverTakesGarbageAfterAStreamWithoutMarkerForData) {
  const Bytes body = TextBytes(50000);
  LzmaProperties properties{};
  const Bytes bare = LzmaWithoutEndMarker(body, properties);
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    const Bytes stream = Joined(bare, RandomBytes(64, seed));
    // The length passed counts the garbage too, so the header agrees with the stream and the
    // refusal has to come from the data.
    const Decoded decoded =
        DecodeLzmaBytes(stream, properties, stream.size(), body.size(), kCodecBufferLength);
    // Which refusal it is depends on how the random bytes happen to decode, so only kOk is ruled
    // out.
    EXPECT_NE(decoded.result, CodecResult::kOk) << "seed " << seed;
    EXPECT_LE(decoded.data.size(), body.size());
  }
}

TEST(DecodeLzma, TakesTheLargestDictionaryForASmallMovie) {
  // 256 MiB is the largest dictionary a movie may name; a 10 KB movie that names it decodes
  // (with a buffer of the movie's length, see DecodeLzma).
  const Bytes body = TextBytes(10000);
  LzmaProperties properties{};
  const Bytes bare = LzmaWithoutEndMarker(body, properties);
  // Takes the mode byte apart and builds the same one again, with only the dictionary changed. For
  // example 93 gives 93 % 9 = 3, 93 / 9 % 5 = 0 and 93 / 45 = 2. The stream stays valid, since a
  // larger dictionary only allows longer distances than the encoder used.
  properties = Properties(properties[0] % 9, properties[0] / 9 % 5, properties[0] / 45, 256u << 20);
  const Decoded decoded = DecodeLzmaBytes(bare, properties, bare.size(), body.size(), 4096);
  EXPECT_TRUE(SameResult(decoded.result, CodecResult::kOk));
  EXPECT_EQ(decoded.data, body);
}

// What the head decoder makes of a body, beside what the whole decoder makes of it.
struct BothDecoded {
  Decoded whole;
  CodecResult head;
  Bytes head_data;
};

// What Kestrune-info has the head decoder decode: room for the longest frame fields.
constexpr std::size_t kHeadCapacity = kLongestFrameFields;

// Decodes the same stream twice, each time from its start with a source of its own. The head
// decoder is given neither the expected nor the compressed length, so it cannot notice that a body
// is too long or too short for its header.
BothDecoded DecodeBoth(bool lzma, const Bytes& stream, const LzmaProperties& properties,
                       std::uint64_t expected, std::size_t chunk) {
  BothDecoded both;
  both.whole = lzma ? DecodeLzmaBytes(stream, properties, stream.size(), expected, chunk)
                    : Inflate(stream, expected, chunk);
  Source source{stream, chunk};
  // The head decoder writes through a bare pointer, so the buffer must have its full size before
  // the call. Afterwards it is cut to the bytes really decoded, which makes its size the count the
  // tests check.
  both.head_data.assign(kHeadCapacity, 0);
  std::size_t got = 0;
  both.head =
      lzma ? DecodeLzmaHead(source.Reader(), properties, both.head_data.data(), kHeadCapacity, got)
           : InflateZlibHead(source.Reader(), both.head_data.data(), kHeadCapacity, got);
  both.head_data.resize(got);
  return both;
}

// Kestrune-unpack decodes a body with the whole decoder, Kestrune-info with the head decoder
// first: on the streams that end before any output or soon after, they must not disagree. A
// body the whole decoder takes gives kOk and its first bytes from the head decoder; a body the
// head decoder refuses, the whole decoder refuses too. Each stream's compressed length in the
// ZWS header is its own.
TEST(Codecs, WholeAndHeadDecodersAgreeWhereAStreamEndsEarly) {
  const Bytes zlib_empty = Deflated({});
  const LzmaStream marked_empty = EncodedLzma({});
  const LzmaProperties usual = marked_empty.fields.properties;
  const LzmaProperties zeros{};  // lc 0, lp 0, pb 0, the smallest dictionary
  // An LZMA decoder first reads 5 bytes: one that must be 0, then a 4-byte code. With code 0 the
  // coder is at rest, which lets a stream without marker end here, with no output. A sixth zero
  // byte is enough for a literal: its nine bits each halve the range, which needs another byte
  // after eight of them. So six zero bytes decode to one byte.
  const Bytes range_coder_start = {0, 0, 0, 0, 0};
  const Bytes three = {1, 2, 3};
  LzmaProperties bare_properties{};
  const Bytes bare_three = LzmaWithoutEndMarker(three, bare_properties);
  struct Case {
    const char* name;
    bool lzma;
    Bytes stream;
    LzmaProperties properties;
    std::uint64_t body_length;  // FileLength - 8
    // The two results may differ: the whole decoder also judges the lengths and what follows the
    // body, while the head decoder sees only the stream.
    CodecResult whole;
    CodecResult head;
    // Checked on refusals as well: the last case ends in kTruncated after 4 decoded bytes.
    std::size_t head_got;
  };
  // 0x78 0xDA is a valid zlib header, as 0x78DA = 30938 is a multiple of 31 (31 * 998), so that
  // row fails for what is missing after it. In many rows only FileLength changes: the stream of no
  // bytes is kOk for FileLength 8 and kTooShort for 9, while the head decoder says kOk to both.
  const Case cases[] = {
      {"CWS, FileLength 8, no zlib stream",
       false,
       {},
       {},
       0,
       CodecResult::kTruncated,
       CodecResult::kTruncated,
       0},
      {"CWS, FileLength 8, the zlib header alone",
       false,
       {0x78, 0xDA},
       {},
       0,
       CodecResult::kTruncated,
       CodecResult::kTruncated,
       0},
      {"CWS, FileLength 8, the stream of no bytes cut before its checksum",
       false,
       Cut(zlib_empty, 4),
       {},
       0,
       CodecResult::kTruncated,
       CodecResult::kTruncated,
       0},
      {"CWS, FileLength 8, the stream of no bytes",
       false,
       zlib_empty,
       {},
       0,
       CodecResult::kOk,
       CodecResult::kOk,
       0},
      {"CWS, FileLength 9, the stream of no bytes",
       false,
       zlib_empty,
       {},
       1,
       CodecResult::kTooShort,
       CodecResult::kOk,
       0},
      {"CWS, FileLength 8, the stream of no bytes, then a byte",
       false,
       Joined(zlib_empty, {0}),
       {},
       0,
       CodecResult::kTrailingData,
       CodecResult::kOk,
       0},
      {"CWS, FileLength 8, the stream of one byte",
       false,
       Deflated({0x2A}),
       {},
       0,
       CodecResult::kTooLong,
       CodecResult::kOk,
       1},
      {"ZWS, FileLength 8, no LZMA data, properties all 0",
       true,
       {},
       zeros,
       0,
       CodecResult::kTruncated,
       CodecResult::kTruncated,
       0},
      {"ZWS, FileLength 9, no LZMA data, properties all 0",
       true,
       {},
       zeros,
       1,
       CodecResult::kTruncated,
       CodecResult::kTruncated,
       0},
      {"ZWS, FileLength 8, cut after the usual properties",
       true,
       {},
       usual,
       0,
       CodecResult::kTruncated,
       CodecResult::kTruncated,
       0},
      {"ZWS, FileLength 8, 4 of the range coder's 5 bytes", true, Cut(range_coder_start, 1), zeros,
       0, CodecResult::kTruncated, CodecResult::kTruncated, 0},
      {"ZWS, FileLength 8, the range coder's 5 bytes, no marker", true, range_coder_start, zeros, 0,
       CodecResult::kOk, CodecResult::kOk, 0},
      {"ZWS, FileLength 9, the range coder's 5 bytes, no marker", true, range_coder_start, zeros, 1,
       CodecResult::kTruncated, CodecResult::kOk, 0},
      {"ZWS, FileLength 8, the range coder's 5 bytes, then a byte", true,
       Joined(range_coder_start, {0}), zeros, 0, CodecResult::kTooLong, CodecResult::kOk, 1},
      {"ZWS, FileLength 8, a range coder not at rest",
       true,
       {0, 0, 0, 0, 1},
       zeros,
       0,
       CodecResult::kTruncated,
       CodecResult::kTruncated,
       0},
      {"ZWS, FileLength 8, a first byte not 0",
       true,
       {1, 0, 0, 0, 0},
       zeros,
       0,
       CodecResult::kDamaged,
       CodecResult::kDamaged,
       0},
      {"ZWS, FileLength 8, an end marker and no data", true, marked_empty.data, usual, 0,
       CodecResult::kOk, CodecResult::kOk, 0},
      {"ZWS, FileLength 9, an end marker and no data", true, marked_empty.data, usual, 1,
       CodecResult::kTooShort, CodecResult::kOk, 0},
      {"ZWS, FileLength 8, an end marker cut short", true, Cut(marked_empty.data, 1), usual, 0,
       CodecResult::kTruncated, CodecResult::kTruncated, 0},
      {"ZWS, FileLength 8, an end marker, then a byte", true, Joined(marked_empty.data, {0}), usual,
       0, CodecResult::kTrailingData, CodecResult::kOk, 0},
      {"ZWS, FileLength 8, one byte and an end marker", true, EncodedLzma({0x2A}).data, usual, 0,
       CodecResult::kTooLong, CodecResult::kOk, 1},
      {"ZWS, FileLength 11, 3 bytes, no marker", true, bare_three, bare_properties, 3,
       CodecResult::kOk, CodecResult::kOk, 3},
      {"ZWS, FileLength 12, 3 bytes, no marker", true, bare_three, bare_properties, 4,
       CodecResult::kTruncated, CodecResult::kOk, 3},
      {"ZWS, FileLength 10, 3 bytes, no marker", true, bare_three, bare_properties, 2,
       CodecResult::kTooLong, CodecResult::kOk, 3},
      {"ZWS, FileLength 11, 3 bytes, no marker, then a byte", true, Joined(bare_three, {0xFF}),
       bare_properties, 3, CodecResult::kTooLong, CodecResult::kTruncated, 4},
  };
  for (const Case& c : cases) {
    for (const std::size_t chunk : {std::size_t{1}, kCodecBufferLength}) {
      const BothDecoded both = DecodeBoth(c.lzma, c.stream, c.properties, c.body_length, chunk);
      // The piece size is part of the name, since a failure may show with one size only.
      const std::string name = std::string(c.name) + ", pieces of " + std::to_string(chunk);
      EXPECT_TRUE(SameResult(both.whole.result, c.whole)) << name << ": the whole decoder";
      EXPECT_TRUE(SameResult(both.head, c.head)) << name << ": the head decoder";
      EXPECT_EQ(both.head_data.size(), c.head_got) << name;
      if (both.whole.result == CodecResult::kOk) {
        EXPECT_TRUE(SameResult(both.head, CodecResult::kOk)) << name;
        // Compares the whole body, not just its beginning. That works because the bodies accepted
        // here have at most 3 bytes; a row with a body longer than kHeadCapacity would need a
        // comparison of the first bytes.
        EXPECT_EQ(both.head_data, both.whole.data) << name;
      }
      // The rule from the head decoder's side. It does not hold the other way round: the head
      // decoder may take a stream that the whole decoder refuses, as in the rows with a wrong
      // FileLength.
      if (both.head != CodecResult::kOk) {
        EXPECT_NE(both.whole.result, CodecResult::kOk) << name;
      }
    }
  }
}

TEST(Codecs, PassOnReadAndWriteFailures) {
  // Random bytes hardly shrink, so plain and compressed data are both well above 100000 bytes.
  // Text of this length could compress to less, and the "midway" failure would then never be
  // reached.
  const Bytes body = RandomBytes(300000, 3);
  const Bytes zlib_stream = Deflated(body);
  const LzmaStream lzma = EncodedLzma(body);
  struct Case {
    const char* name;
    // The bytes let through before the source or sink starts to fail: 0 fails at the first call,
    // SIZE_MAX is never reached.
    std::size_t read_fails_after;
    std::size_t write_fails_after;
    CodecResult result;
  };
  const Case cases[] = {
      {"read fails at once", 0, SIZE_MAX, CodecResult::kReadFailed},
      {"read fails midway", 100000, SIZE_MAX, CodecResult::kReadFailed},
      {"write fails at once", SIZE_MAX, 0, CodecResult::kWriteFailed},
      {"write fails midway", SIZE_MAX, 100000, CodecResult::kWriteFailed},
  };
  for (const Case& c : cases) {
    LzmaEncoded encoded;
    using Run = std::function<CodecResult(const ByteReader&, const ByteWriter&)>;
    // Lambdas give the four codecs one signature, each with its own input: streams for the
    // decoders, the plain body for the encoders. They hold body, lzma and encoded by reference,
    // which all outlive the array.
    const std::pair<Bytes, Run> runs[] = {
        {zlib_stream,
         [&](const ByteReader& r, const ByteWriter& w) { return InflateZlib(r, w, body.size()); }},
        {body,
         [&](const ByteReader& r, const ByteWriter& w) { return DeflateZlib(r, w, body.size()); }},
        {lzma.data,
         [&](const ByteReader& r, const ByteWriter& w) {
           return DecodeLzma(r, w, lzma.fields.properties,
                             static_cast<std::uint32_t>(lzma.data.size()), body.size());
         }},
        {body, [&](const ByteReader& r,
                   const ByteWriter& w) { return EncodeLzma(r, w, body.size(), encoded); }},
    };
    // In the order of runs, as both are read with the same index. A codec added to one needs its
    // entry in the other, and a higher bound in the loop.
    const char* names[] = {"InflateZlib", "DeflateZlib", "DecodeLzma", "EncodeLzma"};
    for (int i = 0; i < 4; ++i) {
      Source source{runs[i].first, 4096, c.read_fails_after};
      Sink sink{{}, c.write_fails_after};
      EXPECT_TRUE(SameResult(runs[i].second(source.Reader(), sink.Writer()), c.result))
          << names[i] << ": " << c.name;
    }
  }
}

// The encoders are told the length beforehand and must hold the input to it. To notice a longer
// one they have to look for a byte after the announced last one: with 10000 bytes and a length of
// 9999, byte 10000 gives kTooLong.
TEST(Codecs, EncodersRefuseAnInputOfTheWrongLength) {
  const Bytes body = TextBytes(10000);
  struct Case {
    const char* name;
    std::uint64_t length;
    CodecResult result;
  };
  const Case cases[] = {
      {"input longer", body.size() - 1, CodecResult::kTooLong},
      {"input shorter", body.size() + 1, CodecResult::kTooShort},
  };
  for (const Case& c : cases) {
    Source zlib_source{body};
    Sink zlib_sink;
    EXPECT_TRUE(
        SameResult(DeflateZlib(zlib_source.Reader(), zlib_sink.Writer(), c.length), c.result))
        << "zlib: " << c.name;
    Source lzma_source{body};
    Sink lzma_sink;
    LzmaEncoded encoded;
    EXPECT_TRUE(SameResult(EncodeLzma(lzma_source.Reader(), lzma_sink.Writer(), c.length, encoded),
                           c.result))
        << "lzma: " << c.name;
  }
}

// ---- Python's zlib and lzma as independent judges

class PythonOracle : public ::testing::Test {
 protected:
  // Runs ahead of each test of the fixture, so that the check for Python comes before any script.
  void SetUp() override { REQUIRE_PYTHON3(); }

  // Scripts run with the temporary folder as their place, so they open 'body' and 'stream' by bare
  // name. What they print comes back as the string the tests compare, newline included.
  std::string Python(const std::string& script) { return RunPython(folder_.path(), script); }

  // googletest builds a new fixture for each test, so files written by one test are not picked up
  // by the next.
  TempFolder folder_;
};

// The filter Python's lzma needs to read a stream with these properties.
std::string PythonFilter(const LzmaProperties& properties) {
  // A raw stream has no header, so Python must be told what the mode byte says. 155, for example,
  // gives lc 155 % 9 = 2, lp 155 / 9 % 5 = 2 and pb 155 / 45 = 3.
  const unsigned mode = properties[0];
  // The dictionary size is little-endian in bytes 1 to 4: 1 MiB is 0, 0, 0x10, 0, and 0x10 << 16
  // is 1048576. The last byte is cast first because, as an int, a value of 0x80 or more shifted by
  // 24 would not fit.
  const std::uint32_t dictionary = properties[1] | properties[2] << 8 | properties[3] << 16 |
                                   static_cast<std::uint32_t>(properties[4]) << 24;
  return "[{'id': lzma.FILTER_LZMA1, 'lc': " + std::to_string(mode % 9) +
         ", 'lp': " + std::to_string(mode / 9 % 5) + ", 'pb': " + std::to_string(mode / 45) +
         ", 'dict_size': " + std::to_string(dictionary) + "}]";
}

TEST_F(PythonOracle, InflatesWhatDeflateZlibWrites) {
  // Text, then random bytes, so that one stream has to handle both data that shrinks well and data
  // that does not.
  const Bytes body = Joined(TextBytes(500000), RandomBytes(2 * kMiB, 4));
  WriteFile(folder_ / "body", body);
  WriteFile(folder_ / "stream", Deflated(body));
  // A decompressor object is used since it tells more than the output: eof is True only once the
  // stream has ended with a matching checksum, and an empty unused_data shows that nothing follows
  // it.
  EXPECT_EQ(Python("import zlib\n"
                   "d = zlib.decompressobj()\n"
                   "out = d.decompress(open('stream', 'rb').read())\n"
                   "print(out == open('body', 'rb').read(), d.eof, len(d.unused_data))\n"),
            "True True 0\n");
}

TEST_F(PythonOracle, InflateZlibReadsWhatPythonDeflates) {
  const Bytes body = Joined(TextBytes(300000), RandomBytes(kMiB, 5));
  WriteFile(folder_ / "body", body);
  // The levels make zlib search for matches with different effort, so the same body arrives as
  // different streams. Each round overwrites 'stream'.
  for (const int level : {1, 6, 9}) {
    Python("import zlib\nopen('stream', 'wb').write(zlib.compress(open('body', 'rb').read(), " +
           std::to_string(level) + "))\n");
    const Decoded decoded = Inflate(ReadFile(folder_ / "stream"), body.size(), kCodecBufferLength);
    EXPECT_TRUE(SameResult(decoded.result, CodecResult::kOk)) << "level " << level;
    EXPECT_EQ(decoded.data, body) << "level " << level;
  }
}

TEST_F(PythonOracle, DecodesWhatEncodeLzmaWrites) {
  const Bytes body = Joined(TextBytes(500000), RandomBytes(2 * kMiB, 6));
  const LzmaStream encoded = EncodedLzma(body);
  WriteFile(folder_ / "body", body);
  WriteFile(folder_ / "stream", encoded.data);
  // The end marker is there: Python's decoder, which goes by the stream, sees it end.
  EXPECT_EQ(Python("import lzma\n"
                   "d = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=" +
                   PythonFilter(encoded.fields.properties) +
                   ")\n"
                   "out = d.decompress(open('stream', 'rb').read())\n"
                   "print(out == open('body', 'rb').read(), d.eof, len(d.unused_data))\n"),
            "True True 0\n");
}

TEST_F(PythonOracle, EncodeLzmaKeepsTheMoviesOwnProperties) {
  // Random bytes said twice, 20000 bytes apart: a dictionary larger than the properties allow
  // would reach back for the repeat, which both decoders then refuse as reaching too far.
  const Bytes random = RandomBytes(20000, 8);
  // The second copy lies exactly 20000 bytes after the first. With a dictionary of 5000 the
  // encoder must code it anew, while one of 3 MiB lets it refer back.
  const Bytes body = Joined(Joined(random, random), TextBytes(300000));
  WriteFile(folder_ / "body", body);
  struct Case {
    unsigned lc, lp, pb;
    std::uint32_t dictionary;
    bool python_reads;  // liblzma takes lc + lp up to 4
  };
  // lc 8 with lp 4 makes 12, too much for liblzma, so only our own decoder judges that row. 1 <<
  // 30 is 1 GiB, above the largest dictionary, and must be refused.
  const Case cases[] = {{0, 2, 0, 5000, true}, {4, 0, 4, 3 << 20, true},  {1, 3, 1, 100, true},
                        {3, 0, 2, 0, true},    {8, 4, 4, 1 << 16, false}, {2, 2, 3, 1 << 30, true}};
  for (const Case& c : cases) {
    const std::string name = "lc " + std::to_string(c.lc) + " lp " + std::to_string(c.lp) + " pb " +
                             std::to_string(c.pb) + " dictionary " + std::to_string(c.dictionary);
    const LzmaProperties properties = Properties(c.lc, c.lp, c.pb, c.dictionary);
    Source source{body, kCodecBufferLength};
    Sink sink;
    LzmaEncoded encoded;
    const CodecResult result =
        EncodeLzma(source.Reader(), sink.Writer(), body.size(), properties, encoded);
    if (c.dictionary > kLargestLzmaDictionary) {
      EXPECT_TRUE(SameResult(result, CodecResult::kDamaged)) << name;
      // The refusal has to come before the first write, so a caller's output is still untouched.
      // There is no stream to decode, hence the continue.
      EXPECT_TRUE(sink.data.empty()) << name;
      continue;
    }
    ASSERT_TRUE(SameResult(result, CodecResult::kOk)) << name;
    // The properties must come back byte for byte: a dictionary of 100 or 0 bytes stays as it is
    // and is not rounded up to a size the encoder would like better.
    EXPECT_EQ(encoded.properties, properties) << name;
    EXPECT_EQ(encoded.compressed_length, sink.data.size()) << name;
    const Decoded decoded =
        DecodeLzmaBytes(sink.data, properties, sink.data.size(), body.size(), kCodecBufferLength);
    EXPECT_TRUE(SameResult(decoded.result, CodecResult::kOk)) << name;
    EXPECT_EQ(decoded.data, body) << name;
    if (c.python_reads) {
      WriteFile(folder_ / "stream", sink.data);
      EXPECT_EQ(Python("import lzma\n"
                       "d = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=" +
                       PythonFilter(properties) +
                       ")\n"
                       "out = d.decompress(open('stream', 'rb').read())\n"
                       "print(out == open('body', 'rb').read(), d.eof)\n"),
                "True True\n")
          << name;
    }
  }
}

TEST_F(PythonOracle, DecodeLzmaReadsWhatPythonEncodes) {
  const Bytes body = Joined(TextBytes(300000), RandomBytes(kMiB, 7));
  WriteFile(folder_ / "body", body);
  struct Case {
    unsigned lc, lp, pb;
    std::uint32_t dictionary;
    // Sets how hard Python's encoder searches. It changes the choice of matches, not the
    // properties, which the filter names explicitly.
    int preset;
  };
  // The body has 1348576 bytes. Dictionaries of 64 KiB and 1 MiB are smaller, so its first bytes
  // fall out of reach before the end; those of 3 and 8 MiB cover all of it.
  const Case cases[] = {
      {3, 0, 2, 1 << 20, 6}, {0, 2, 0, 1 << 16, 1}, {4, 0, 4, 8 << 20, 9}, {1, 3, 1, 3 << 20, 3}};
  for (const Case& c : cases) {
    const LzmaProperties properties = Properties(c.lc, c.lp, c.pb, c.dictionary);
    // PythonFilter returns a list with one filter, so f[0] is the place to add the preset. The raw
    // format writes no header, and the file's size is therefore the compressed length passed to
    // the decoder.
    Python(
        "import lzma\n"
        "f = " +
        PythonFilter(properties) + "\nf[0]['preset'] = " + std::to_string(c.preset) +
        "\nopen('stream', 'wb').write(lzma.compress(open('body', 'rb').read(), "
        "lzma.FORMAT_RAW, filters=f))\n");
    const Bytes stream = ReadFile(folder_ / "stream");
    const std::string name = "lc " + std::to_string(c.lc) + " lp " + std::to_string(c.lp) + " pb " +
                             std::to_string(c.pb);
    const Decoded decoded =
        DecodeLzmaBytes(stream, properties, stream.size(), body.size(), kCodecBufferLength);
    EXPECT_TRUE(SameResult(decoded.result, CodecResult::kOk)) << name;
    EXPECT_EQ(decoded.data, body) << name;
  }
}

TEST_F(PythonOracle, EncodeLzmaIsNoLargerThanXzsPresetSix) {
  // Python's lzma is xz's library: its .lzma stream of preset 6 is the 13 bytes of its header,
  // then a stream with an end marker, as ours.
  struct Case {
    const char* name;
    Bytes body;
  };
  const Case cases[] = {
      {"tags", TextBytes(2 * kMiB)},
      {"random bytes", RandomBytes(kMiB, 8)},
      {"tags, then random bytes", Joined(TextBytes(300000), RandomBytes(300000, 9))},
  };
  for (const Case& c : cases) {
    WriteFile(folder_ / "body", c.body);
    // Subtracting the header leaves the bare stream, which is what EncodedLzma's data holds too,
    // so the two sizes can be compared directly.
    const std::string xz = Python(
        "import lzma\n"
        "print(len(lzma.compress(open('body', 'rb').read(), lzma.FORMAT_ALONE, preset=6)) - 13)\n");
    const LzmaStream ours = EncodedLzma(c.body);
    // stoull stops at the newline that print adds. If the script printed no number it throws,
    // which fails the test instead of comparing with a wrong size.
    EXPECT_LE(ours.data.size(), std::stoull(xz)) << c.name;
  }
}

TEST_F(PythonOracle, AgreesTheStreamWithoutMarkerHoldsTheBody) {
  // Python cannot write such a stream, but it can read one: all of the body comes out, and the
  // stream does not end, as it has no marker.
  const Bytes body = TextBytes(100000);
  LzmaProperties properties{};
  WriteFile(folder_ / "body", body);
  // This call also fills in properties, so it must stay ahead of the script below, which builds
  // its filter from them.
  WriteFile(folder_ / "stream", LzmaWithoutEndMarker(body, properties));
  EXPECT_EQ(Python("import lzma\n"
                   "d = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=" +
                   PythonFilter(properties) +
                   ")\n"
                   "out = d.decompress(open('stream', 'rb').read())\n"
                   "print(out == open('body', 'rb').read(), d.eof)\n"),
            "True False\n");
}

}  // namespace
