// The reader and the writer through which a caller gives a codec its input and takes its output,
// what a codec's run comes to, and the codecs' calls of the two. The callbacks are the caller's
// code and may throw; nothing may pass through the codecs' C, nor out of a worker thread, so each
// call turns a failure or an exception into a CodecResult.
#ifndef KESTRUNE_SWF_CODEC_CALLBACKS_H
#define KESTRUNE_SWF_CODEC_CALLBACKS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>

// Fills data with up to capacity bytes and sets got to their number; got == 0 means the input
// has ended. Returns false when reading failed.
using ByteReader = std::function<bool(std::uint8_t* data, std::size_t capacity, std::size_t& got)>;

// Takes all length bytes, or returns false when writing failed.
using ByteWriter = std::function<bool(const std::uint8_t* data, std::size_t length)>;

enum class CodecResult {
  kOk,
  kReadFailed,      // the reader returned false
  kWriteFailed,     // the writer returned false
  kDamaged,         // the stream is not valid zlib or LZMA data, or its properties are bad
  kTruncated,       // the input ended before the stream did
  kTooLong,         // the stream holds more than expected bytes (decoding stopped at one
                    // past expected); for the encoders, the input went on past its length
  kTooShort,        // the stream ended before expected bytes; for the encoders, the input
                    // ended before its length
  kTrailingData,    // the input goes on after the end of the stream
  kLengthMismatch,  // ZWS: the stream's length differs from the header's compressed length
  kOutputTooLarge,  // the LZMA data would not fit the 32-bit compressed length of a ZWS
  kOutOfMemory,
};

// A short name for each result, as tests and logs show it ("kTruncated").
const char* CodecResultName(CodecResult result);

namespace codec_callbacks {

inline CodecResult Read(const ByteReader& read, std::uint8_t* data, std::size_t capacity,
                        std::size_t& got) {
  got = 0;
  try {
    if (!read(data, capacity, got) || got > capacity) {
      return CodecResult::kReadFailed;
    }
  } catch (const std::bad_alloc&) {
    return CodecResult::kOutOfMemory;
  } catch (...) {
    return CodecResult::kReadFailed;
  }
  return CodecResult::kOk;
}

inline CodecResult Write(const ByteWriter& write, const std::uint8_t* data, std::size_t length) {
  if (length == 0) {
    return CodecResult::kOk;
  }
  try {
    return write(data, length) ? CodecResult::kOk : CodecResult::kWriteFailed;
  } catch (const std::bad_alloc&) {
    return CodecResult::kOutOfMemory;
  } catch (...) {
    return CodecResult::kWriteFailed;
  }
}

// Once a stream has all it should: a read of the input must find nothing more. if_more where it
// does; buffer has room for room bytes.
inline CodecResult ReadsNothingMore(const ByteReader& read, std::uint8_t* buffer, std::size_t room,
                                    CodecResult if_more) {
  std::size_t got = 0;
  const CodecResult result = Read(read, buffer, room, got);
  if (result != CodecResult::kOk) {
    return result;
  }
  return got > 0 ? if_more : CodecResult::kOk;
}

}  // namespace codec_callbacks

#endif
