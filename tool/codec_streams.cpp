/*
 * Wraps the old and the new movie in the callbacks that a codec reads and writes through, and
 * turns the codec's result into the movie writer's.
 */
#include "tool/codec_streams.h"

#include <utility>

ByteReader OldMovieReader(const WriterFiles& files, std::uint64_t offset, ReadProgress progress) {
  // The reader keeps its own position in next but only a reference to files, which must outlive
  // it.
  return [&files, next = offset, progress = std::move(progress)](
             std::uint8_t* data, std::size_t capacity, std::size_t& got) mutable {
    // An offset at or past the end leaves 0 bytes instead of wrapping round, and the read then
    // succeeds with got 0.
    const std::uint64_t left = next < files.old_size ? files.old_size - next : 0;
    got = left < capacity ? static_cast<std::size_t>(left) : capacity;
    if (got > 0 && !ReadOldBytes(files, data, got, next)) {
      return false;
    }
    next += got;
    if (progress) {
      progress(next, files.old_size);
    }
    return true;
  };
}

ByteWriter NewMovieWriter(WriterFiles& files) {
  return [&files](const std::uint8_t* data, std::size_t length) {
    return AppendBytes(files, data, length);
  };
}

WriteResult ToWriteResult(CodecResult result) {
  switch (result) {
    case CodecResult::kOk:
      return WriteResult::kWritten;
    case CodecResult::kReadFailed:
      return WriteResult::kReadFailed;
    case CodecResult::kWriteFailed:
      return WriteResult::kWriteFailed;
    case CodecResult::kOutOfMemory:
      return WriteResult::kOutOfMemory;
    default:
      return WriteResult::kContentRefused;
  }
}
