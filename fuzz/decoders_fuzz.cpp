// Decodes the body of any CWS or ZWS movie, fed in pieces of two sizes, and checks that no
// decoder writes more than the body may hold, that success means exactly FileLength - 8 bytes,
// and that the result and the bytes do not depend on how the input was cut.
//
// Input: one byte that sets the size of the pieces, then the movie.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "swf/compressed_header.h"
#include "swf/compression.h"

namespace {

// Bodies are capped so that a movie naming a huge FileLength costs no more than this.
constexpr std::uint32_t kLargestBody = std::uint32_t{1} << 20;

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

struct Outcome {
  CodecResult result;
  std::vector<std::uint8_t> written;
};

Outcome Decode(const std::uint8_t* movie, std::size_t size, MovieKind kind, std::uint32_t expected,
               std::size_t piece) {
  const std::size_t body_offset = kind == MovieKind::kLzma ? kZwsHeaderLength : kMovieHeaderLength;
  std::size_t position = body_offset;
  const ByteReader read = [&](std::uint8_t* data, std::size_t capacity, std::size_t& got) {
    got = std::min({capacity, piece, size - position});
    std::copy_n(movie + position, got, data);
    position += got;
    return true;
  };
  Outcome outcome;
  const ByteWriter write = [&](const std::uint8_t* data, std::size_t length) {
    Check(length > 0);
    outcome.written.insert(outcome.written.end(), data, data + length);
    Check(outcome.written.size() <= expected);
    return true;
  };
  if (kind == MovieKind::kZlib) {
    outcome.result = InflateZlib(read, write, expected);
  } else {
    ZwsFields fields;
    const ZwsCheck check = ReadZwsFields(movie, fields);
    outcome.result = DecodeLzma(read, write, fields.properties, fields.compressed_length, expected);
    // Properties the header check refuses never reach the decoder's library.
    Check(check == ZwsCheck::kValid || outcome.result == CodecResult::kDamaged);
  }
  Check(outcome.written.size() <= expected);
  Check(outcome.result != CodecResult::kOk || outcome.written.size() == expected);
  Check(outcome.result != CodecResult::kReadFailed && outcome.result != CodecResult::kWriteFailed);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::size_t piece = 1 + data[0] % 64 * 97;
  const std::uint8_t* movie = data + 1;
  const std::size_t movie_size = size - 1;
  const MovieKind kind = ClassifyMovie(movie, std::min(movie_size, kZwsHeaderLength));
  std::uint32_t expected = 0;
  if ((kind != MovieKind::kZlib && kind != MovieKind::kLzma) || !BodyLength(movie, expected)) {
    return 0;
  }
  expected = std::min(expected, kLargestBody);
  const Outcome cut = Decode(movie, movie_size, kind, expected, piece);
  const Outcome whole = Decode(movie, movie_size, kind, expected, kCodecBufferLength);
  Check(cut.result == whole.result);
  Check(cut.result != CodecResult::kOk || cut.written == whole.written);
  return 0;
}
