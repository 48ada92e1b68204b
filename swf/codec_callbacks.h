// The codecs' calls of the caller's reader and writer. The callbacks are the caller's code and
// may throw; nothing may pass through the codecs' C, nor out of a worker thread, so each call
// turns a failure or an exception into a CodecResult.
#ifndef KESTRUNE_SWF_CODEC_CALLBACKS_H
#define KESTRUNE_SWF_CODEC_CALLBACKS_H

#include <cstddef>
#include <cstdint>
#include <new>

#include "swf/compression.h"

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

}  // namespace codec_callbacks

#endif
