/*
 * Pulls the body from the reader one buffer at a time, runs it through a single zlib stream and
 * passes each piece of output to the writer. An empty read marks the end of the input and switches
 * deflate to Z_FINISH, which ends the loop. Deflater owns the zlib state, so the early returns
 * release it too.
 */
#include "zlib_deflate.h"

#include <zlib.h>

#include <vector>

#include "swf/codec_callbacks.h"

namespace {

// zlib's state, ended however the deflate ends.
class Deflater {
 public:
  Deflater() : status_(deflateInit(&stream_, 9)) {}
  ~Deflater() {
    if (status_ == Z_OK) {
      deflateEnd(&stream_);
    }
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  int status() const { return status_; }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  int status_;
};

}  // namespace

CodecResult DeflateZlib(const ByteReader& read, const ByteWriter& write, std::uint64_t length) {
  std::vector<std::uint8_t> input(kCodecBufferLength);
  std::vector<std::uint8_t> output(kCodecBufferLength);
  Deflater deflater;
  if (deflater.status() != Z_OK) {
    return deflater.status() == Z_MEM_ERROR ? CodecResult::kOutOfMemory : CodecResult::kDamaged;
  }
  z_stream& stream = deflater.stream();
  std::uint64_t consumed = 0;
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    std::size_t got = 0;
    const CodecResult result = codec_callbacks::Read(read, input.data(), input.size(), got);
    if (result != CodecResult::kOk) {
      return result;
    }
    consumed += got;
    if (consumed > length) {
      return CodecResult::kTooLong;
    }
    if (got == 0 && consumed < length) {
      return CodecResult::kTooShort;
    }
    // Z_FINISH comes only once consumed equals length, as a short body has returned above; a
    // length of 0 finishes on the first pass.
    const int flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = input.data();
    stream.avail_in = static_cast<uInt>(got);
    do {
      stream.next_out = output.data();
      stream.avail_out = static_cast<uInt>(output.size());
      status = deflate(&stream, flush);
      // Z_BUF_ERROR is let through: it only says that a repeated call had nothing left to do.
      if (status == Z_STREAM_ERROR) {
        return CodecResult::kDamaged;
      }
      const CodecResult written =
          codec_callbacks::Write(write, output.data(), output.size() - stream.avail_out);
      if (written != CodecResult::kOk) {
        return written;
      }
    } while (stream.avail_out == 0);
  }
  return CodecResult::kOk;
}
