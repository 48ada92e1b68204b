#include "swf/compression.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>

#include "LzmaDec.h"
#include "LzmaEnc.h"
#include "swf/codec_callbacks.h"

namespace {

using Buffer = std::unique_ptr<std::uint8_t[]>;

constexpr int kLzmaLevel = 9;

// The LZMA decoder raises any smaller dictionary to this.
constexpr std::uint64_t kSmallestLzmaDictionary = 4096;

constexpr std::uint64_t kLargestCompressedLength = std::numeric_limits<std::uint32_t>::max();

Buffer NewBuffer(std::size_t length) {
  return Buffer(new (std::nothrow) std::uint8_t[length]);
}

using codec_callbacks::Read;
using codec_callbacks::ReadsNothingMore;
using codec_callbacks::Write;

// After the end of a stream: the input must have ended too. leftover is what the codec did not
// take from the last read.
CodecResult CheckInputEnded(const ByteReader& read, std::size_t leftover, bool input_ended,
                            std::uint8_t* buffer) {
  if (leftover > 0) {
    return CodecResult::kTrailingData;
  }
  if (input_ended) {
    return CodecResult::kOk;
  }
  return ReadsNothingMore(read, buffer, kCodecBufferLength, CodecResult::kTrailingData);
}

// Room for the output so that decoding stops one byte past expected.
std::uint64_t RoomUpToOnePast(std::uint64_t expected, std::uint64_t produced) {
  return expected + 1 - produced;
}

// ---- zlib

// An inflating zlib stream, ended however the decoding ends.
class ZlibStream {
 public:
  ZlibStream() = default;
  ~ZlibStream() {
    if (started_) {
      inflateEnd(&stream_);
    }
  }
  ZlibStream(const ZlibStream&) = delete;
  ZlibStream& operator=(const ZlibStream&) = delete;

  int Start() {
    const int status = inflateInit(&stream_);
    started_ = status == Z_OK;
    return status;
  }
  z_stream& get() { return stream_; }

 private:
  z_stream stream_{};
  bool started_ = false;
};

CodecResult ZlibStartFailure(int status) {
  return status == Z_MEM_ERROR ? CodecResult::kOutOfMemory : CodecResult::kDamaged;
}

// What an inflate status other than Z_STREAM_END means: kOk where more input or more room lets
// it go on.
CodecResult InflateTrouble(int status, bool input_ended) {
  switch (status) {
    case Z_OK:
      return CodecResult::kOk;
    case Z_BUF_ERROR:  // no progress: it needs more input
      return input_ended ? CodecResult::kTruncated : CodecResult::kOk;
    case Z_MEM_ERROR:
      return CodecResult::kOutOfMemory;
    default:  // Z_DATA_ERROR, Z_NEED_DICT (a preset dictionary no movie can carry)
      return CodecResult::kDamaged;
  }
}

}  // namespace

CodecResult InflateZlib(const ByteReader& read, const ByteWriter& write, std::uint64_t expected) {
  const Buffer input = NewBuffer(kCodecBufferLength);
  const Buffer output = NewBuffer(kCodecBufferLength);
  ZlibStream zlib;
  if (!input || !output) {
    return CodecResult::kOutOfMemory;
  }
  const int started = zlib.Start();
  if (started != Z_OK) {
    return ZlibStartFailure(started);
  }
  z_stream& stream = zlib.get();
  std::uint64_t produced = 0;
  bool input_ended = false;
  for (;;) {
    if (stream.avail_in == 0 && !input_ended) {
      std::size_t got = 0;
      const CodecResult result = Read(read, input.get(), kCodecBufferLength, got);
      if (result != CodecResult::kOk) {
        return result;
      }
      input_ended = got == 0;
      stream.next_in = input.get();
      stream.avail_in = static_cast<uInt>(got);
    }
    const auto room = static_cast<uInt>(
        std::min<std::uint64_t>(kCodecBufferLength, RoomUpToOnePast(expected, produced)));
    stream.next_out = output.get();
    stream.avail_out = room;
    const int status = inflate(&stream, Z_NO_FLUSH);
    const std::size_t made = room - stream.avail_out;
    if (produced + made > expected) {
      return CodecResult::kTooLong;
    }
    const CodecResult written = Write(write, output.get(), made);
    if (written != CodecResult::kOk) {
      return written;
    }
    produced += made;
    if (status == Z_STREAM_END) {
      if (produced < expected) {
        return CodecResult::kTooShort;
      }
      return CheckInputEnded(read, stream.avail_in, input_ended, input.get());
    }
    const CodecResult trouble = InflateTrouble(status, input_ended);
    if (trouble != CodecResult::kOk) {
      return trouble;
    }
  }
}

CodecResult InflateZlibHead(const ByteReader& read, std::uint8_t* data, std::size_t capacity,
                            std::size_t& got) {
  got = 0;
  ZlibStream zlib;
  const int started = zlib.Start();
  if (started != Z_OK) {
    return ZlibStartFailure(started);
  }
  z_stream& stream = zlib.get();
  std::uint8_t input[kHeadInputLength];
  bool input_ended = false;
  stream.next_out = data;
  stream.avail_out = static_cast<uInt>(capacity);
  while (got < capacity) {
    if (stream.avail_in == 0 && !input_ended) {
      std::size_t taken = 0;
      const CodecResult result = Read(read, input, sizeof input, taken);
      if (result != CodecResult::kOk) {
        return result;
      }
      input_ended = taken == 0;
      stream.next_in = input;
      stream.avail_in = static_cast<uInt>(taken);
    }
    const int status = inflate(&stream, Z_NO_FLUSH);
    got = capacity - stream.avail_out;
    if (status == Z_STREAM_END) {
      return CodecResult::kOk;
    }
    const CodecResult trouble = InflateTrouble(status, input_ended);
    if (trouble != CodecResult::kOk) {
      return trouble;
    }
  }
  return CodecResult::kOk;
}

// ---- LZMA

namespace {

void* LzmaAlloc(void* /*allocator*/, std::size_t size) {
  return std::malloc(size);
}

void LzmaFree(void* /*allocator*/, void* address) {
  std::free(address);
}

ISzAlloc lzma_allocator = {LzmaAlloc, LzmaFree};

class LzmaDecoder {
 public:
  LzmaDecoder() { LzmaDec_Construct(&state_); }
  ~LzmaDecoder() {
    LzmaDec_FreeProbs(&state_, &lzma_allocator);
    std::free(state_.dic);
  }
  LzmaDecoder(const LzmaDecoder&) = delete;
  LzmaDecoder& operator=(const LzmaDecoder&) = delete;

  // The decoder's tables, and a dictionary buffer of dictionary_length bytes that this class
  // owns instead of the library: it may be shorter than the properties' dictionary.
  CodecResult Start(const LzmaProperties& properties, std::uint64_t expected) {
    const SRes allocated = LzmaDec_AllocateProbs(
        &state_, properties.data(), static_cast<unsigned>(properties.size()), &lzma_allocator);
    if (allocated != SZ_OK) {
      return allocated == SZ_ERROR_MEM ? CodecResult::kOutOfMemory : CodecResult::kDamaged;
    }
    // Matches reach back at most as far as the output goes, so a movie shorter than its
    // dictionary needs a buffer only as long as the movie; that buffer never wraps around.
    const std::uint64_t length = std::min<std::uint64_t>(
        state_.prop.dicSize, std::max(expected + 1, kSmallestLzmaDictionary));
    state_.dic = static_cast<Byte*>(std::malloc(static_cast<std::size_t>(length)));
    if (state_.dic == nullptr) {
      return CodecResult::kOutOfMemory;
    }
    state_.dicBufSize = static_cast<SizeT>(length);
    LzmaDec_Init(&state_);
    return CodecResult::kOk;
  }
  CLzmaDec& get() { return state_; }

 private:
  CLzmaDec state_{};
};

// At the end of the stream: it must have taken exactly compressed_length bytes.
CodecResult CheckCompressedLength(std::uint64_t consumed, std::uint32_t compressed_length) {
  return consumed == compressed_length ? CodecResult::kOk : CodecResult::kLengthMismatch;
}

// The range coder of an LZMA stream starts from the stream's first 5 bytes; before them no
// symbol, not even the end marker, can be decoded.
constexpr std::uint64_t kLzmaRangeCoderStart = 5;

// Where the input ends inside an LZMA stream that has no end marker, after consumed bytes: the
// stream may end here only if its range coder has started, has come to rest (code 0) and has no
// match left to copy. A stream shorter than the range coder's start never started: it is cut
// short even when nothing had to come out of it (a FileLength of 8), as the decoder's code is
// 0 before it starts too. Bytes the decoder took in but could not make a symbol of follow the
// end. Both the whole decoder and the head decoder judge the end of their input by this.
CodecResult LzmaInputEndWithoutMarker(const CLzmaDec& state, std::uint64_t consumed) {
  if (consumed < kLzmaRangeCoderStart || state.code != 0 || state.remainLen != 0) {
    return CodecResult::kTruncated;
  }
  return state.tempBufSize > 0 ? CodecResult::kTrailingData : CodecResult::kOk;
}

}  // namespace

CodecResult DecodeLzma(const ByteReader& read, const ByteWriter& write,
                       const LzmaProperties& properties, std::uint32_t compressed_length,
                       std::uint64_t expected) {
  if (CheckLzmaProperties(properties) != ZwsCheck::kValid) {
    return CodecResult::kDamaged;
  }
  const Buffer input = NewBuffer(kCodecBufferLength);
  LzmaDecoder decoder;
  if (!input) {
    return CodecResult::kOutOfMemory;
  }
  const CodecResult started = decoder.Start(properties, expected);
  if (started != CodecResult::kOk) {
    return started;
  }
  CLzmaDec& state = decoder.get();
  std::uint64_t produced = 0;
  std::uint64_t consumed = 0;  // by the decoder, counting what it holds back for later
  std::size_t input_position = 0;
  std::size_t input_length = 0;
  bool input_ended = false;
  for (;;) {
    if (input_position == input_length && !input_ended) {
      std::size_t got = 0;
      const CodecResult result = Read(read, input.get(), kCodecBufferLength, got);
      if (result != CodecResult::kOk) {
        return result;
      }
      input_ended = got == 0;
      input_position = 0;
      input_length = got;
    }
    if (state.dicPos == state.dicBufSize) {
      state.dicPos = 0;
    }
    const SizeT start = state.dicPos;
    // At most a buffer's length at a time, as zlib gives it: a writer that refuses more is told
    // soon, however far a few bytes of input reach.
    const SizeT limit = start + static_cast<SizeT>(std::min<std::uint64_t>(
                                    {state.dicBufSize - start, RoomUpToOnePast(expected, produced),
                                     std::uint64_t{kCodecBufferLength}}));
    SizeT taken = input_length - input_position;
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    const SRes decoded = LzmaDec_DecodeToDic(&state, limit, input.get() + input_position, &taken,
                                             LZMA_FINISH_ANY, &status);
    input_position += taken;
    consumed += taken;
    const std::size_t made = state.dicPos - start;
    if (produced + made > expected) {
      return CodecResult::kTooLong;
    }
    const CodecResult written = Write(write, state.dic + start, made);
    if (written != CodecResult::kOk) {
      return written;
    }
    produced += made;
    if (decoded != SZ_OK) {
      return CodecResult::kDamaged;
    }
    if (status == LZMA_STATUS_FINISHED_WITH_MARK) {
      if (produced < expected) {
        return CodecResult::kTooShort;
      }
      const CodecResult ended =
          CheckInputEnded(read, input_length - input_position, input_ended, input.get());
      return ended != CodecResult::kOk ? ended : CheckCompressedLength(consumed, compressed_length);
    }
    if (status == LZMA_STATUS_NEEDS_MORE_INPUT && input_ended) {
      // Without an end marker, the stream is complete when all expected bytes are out and it
      // may end where the input does.
      if (produced < expected) {
        return CodecResult::kTruncated;
      }
      const CodecResult ended = LzmaInputEndWithoutMarker(state, consumed);
      return ended != CodecResult::kOk ? ended : CheckCompressedLength(consumed, compressed_length);
    }
  }
}

namespace {

CodecResult DecodeLzmaHeadToDictionary(const ByteReader& read, CLzmaDec& state, SizeT limit) {
  std::uint8_t input[kHeadInputLength];
  std::uint64_t consumed = 0;
  std::size_t input_position = 0;
  std::size_t input_length = 0;
  bool input_ended = false;
  while (state.dicPos < limit) {
    if (input_position == input_length && !input_ended) {
      std::size_t got = 0;
      const CodecResult result = Read(read, input, sizeof input, got);
      if (result != CodecResult::kOk) {
        return result;
      }
      input_ended = got == 0;
      input_position = 0;
      input_length = got;
    }
    SizeT taken = input_length - input_position;
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    const SRes decoded = LzmaDec_DecodeToDic(&state, limit, input + input_position, &taken,
                                             LZMA_FINISH_ANY, &status);
    input_position += taken;
    consumed += taken;
    if (decoded != SZ_OK) {
      return CodecResult::kDamaged;
    }
    if (status == LZMA_STATUS_FINISHED_WITH_MARK) {
      return CodecResult::kOk;
    }
    if (status == LZMA_STATUS_NEEDS_MORE_INPUT && input_ended) {
      // A stream without end marker may end here, before capacity bytes, as DecodeLzma would
      // take it to.
      return LzmaInputEndWithoutMarker(state, consumed);
    }
  }
  return CodecResult::kOk;
}

}  // namespace

CodecResult DecodeLzmaHead(const ByteReader& read, const LzmaProperties& properties,
                           std::uint8_t* data, std::size_t capacity, std::size_t& got) {
  got = 0;
  if (CheckLzmaProperties(properties) != ZwsCheck::kValid) {
    return CodecResult::kDamaged;
  }
  LzmaDecoder decoder;
  const CodecResult started = decoder.Start(properties, capacity);
  if (started != CodecResult::kOk) {
    return started;
  }
  CLzmaDec& state = decoder.get();
  // The dictionary buffer is at least capacity + 1 bytes long, so it never wraps here.
  const SizeT limit = std::min<SizeT>(static_cast<SizeT>(capacity), state.dicBufSize);
  const CodecResult result = DecodeLzmaHeadToDictionary(read, state, limit);
  got = state.dicPos;
  std::copy_n(state.dic, got, data);
  return result;
}

namespace {

// The encoder's input and output, as the LZMA library calls them. Each begins with the
// library's interface, which is what the library hands back to the callback.
struct LzmaInput {
  ISeqInStream stream;
  const ByteReader* read;
  std::uint64_t length;
  std::uint64_t taken;
  CodecResult failure;
};

struct LzmaOutput {
  ISeqOutStream stream;
  const ByteWriter* write;
  std::uint64_t written;
  CodecResult failure;
};

SRes ReadForLzma(void* interface, void* data, std::size_t* size) {
  auto* input = reinterpret_cast<LzmaInput*>(interface);
  std::size_t got = 0;
  input->failure = Read(*input->read, static_cast<std::uint8_t*>(data), *size, got);
  if (input->failure == CodecResult::kOk) {
    input->taken += got;
    if (input->taken > input->length) {
      input->failure = CodecResult::kTooLong;
    } else if (got == 0 && input->taken < input->length) {
      input->failure = CodecResult::kTooShort;
    }
  }
  *size = got;
  return input->failure == CodecResult::kOk ? SZ_OK : SZ_ERROR_READ;
}

std::size_t WriteForLzma(void* interface, const void* data, std::size_t size) {
  auto* output = reinterpret_cast<LzmaOutput*>(interface);
  if (output->failure != CodecResult::kOk) {
    return 0;
  }
  if (output->written + size > kLargestCompressedLength) {
    output->failure = CodecResult::kOutputTooLarge;
    return 0;
  }
  output->failure = Write(*output->write, static_cast<const std::uint8_t*>(data), size);
  if (output->failure != CodecResult::kOk) {
    return 0;
  }
  output->written += size;
  return size;
}

class LzmaEncoder {
 public:
  LzmaEncoder() : handle_(LzmaEnc_Create(&lzma_allocator)) {}
  ~LzmaEncoder() {
    if (handle_ != nullptr) {
      LzmaEnc_Destroy(handle_, &lzma_allocator, &lzma_allocator);
    }
  }
  LzmaEncoder(const LzmaEncoder&) = delete;
  LzmaEncoder& operator=(const LzmaEncoder&) = delete;
  CLzmaEncHandle get() const { return handle_; }

 private:
  CLzmaEncHandle handle_;
};

// The search of xz's preset 6: the binary tree with 4-byte hashing, 64 fast bytes, 48 steps
// down the tree, the normal (optimal) parse; and its dictionary of kLzmaEncoderDictionary, shrunk
// to the input's length. pb 0 instead of the usual 2: a movie's tags and bytecode do not come in
// aligned words of 4 bytes, and on real movies pb 0 packs each of them as small as xz or smaller
// (0.5% in all), where pb 2 packs a third of them up to 0.4% larger. lc 3, lp 0 as usual. The
// end marker lets readers that go by the stream rather than by FileLength (liblzma's raw
// decoder, Python's lzma) know where it ends; readers that go by FileLength stop before it.
CLzmaEncProps EncoderSettings(std::uint64_t length) {
  CLzmaEncProps settings;
  LzmaEncProps_Init(&settings);
  settings.level = kLzmaLevel;
  settings.dictSize = kLzmaEncoderDictionary;
  settings.reduceSize =
      static_cast<UInt32>(std::min<std::uint64_t>(length, std::numeric_limits<UInt32>::max()));
  settings.lc = 3;
  settings.lp = 0;
  settings.pb = 0;
  settings.algo = 1;
  settings.fb = 64;
  settings.btMode = 1;
  settings.numHashBytes = 4;
  settings.mc = 48;
  settings.writeEndMark = 1;
  settings.numThreads = 1;
  return settings;
}

CodecResult LzmaFailure(SRes result, const LzmaInput& input, const LzmaOutput& output) {
  if (result == SZ_ERROR_READ && input.failure != CodecResult::kOk) {
    return input.failure;
  }
  if (result == SZ_ERROR_WRITE && output.failure != CodecResult::kOk) {
    return output.failure;
  }
  if (result == SZ_ERROR_MEM) {
    return CodecResult::kOutOfMemory;
  }
  // The library refused its settings; with the fixed ones above that does not happen.
  return CodecResult::kDamaged;
}

// The encoder's dictionary for a movie whose properties give dictionary bytes: never more than
// they allow a match to reach back, never less than a decoder holds anyway.
UInt32 KeptDictionary(std::uint32_t dictionary, std::uint64_t length) {
  const std::uint64_t held = std::max<std::uint64_t>(dictionary, kSmallestLzmaDictionary);
  const std::uint64_t needed = std::max<std::uint64_t>(length, kSmallestLzmaDictionary);
  return static_cast<UInt32>(std::min({held, needed, std::uint64_t{kLzmaEncoderDictionary}}));
}

CodecResult EncodeWithSettings(const ByteReader& read, const ByteWriter& write,
                               std::uint64_t length, const CLzmaEncProps& settings,
                               LzmaEncoded& encoded) {
  LzmaEncoder encoder;
  if (encoder.get() == nullptr) {
    return CodecResult::kOutOfMemory;
  }
  SRes result = LzmaEnc_SetProps(encoder.get(), &settings);
  SizeT properties_length = encoded.properties.size();
  if (result == SZ_OK) {
    result = LzmaEnc_WriteProperties(encoder.get(), encoded.properties.data(), &properties_length);
  }
  LzmaInput input{{ReadForLzma}, &read, length, 0, CodecResult::kOk};
  LzmaOutput output{{WriteForLzma}, &write, 0, CodecResult::kOk};
  if (result == SZ_OK) {
    result = LzmaEnc_Encode(encoder.get(), &output.stream, &input.stream, nullptr, &lzma_allocator,
                            &lzma_allocator);
  }
  if (result != SZ_OK) {
    return LzmaFailure(result, input, output);
  }
  // The library stops reading at the first empty read, which ReadForLzma has checked.
  encoded.compressed_length = output.written;
  return CodecResult::kOk;
}

}  // namespace

CodecResult EncodeLzma(const ByteReader& read, const ByteWriter& write, std::uint64_t length,
                       LzmaEncoded& encoded) {
  return EncodeWithSettings(read, write, length, EncoderSettings(length), encoded);
}

CodecResult EncodeLzma(const ByteReader& read, const ByteWriter& write, std::uint64_t length,
                       const LzmaProperties& properties, LzmaEncoded& encoded) {
  ZwsFields fields;
  if (ReadLzmaProperties(properties, fields) != ZwsCheck::kValid) {
    return CodecResult::kDamaged;
  }
  CLzmaEncProps settings = EncoderSettings(length);
  settings.lc = static_cast<int>(fields.literal_context_bits);
  settings.lp = static_cast<int>(fields.literal_position_bits);
  settings.pb = static_cast<int>(fields.position_bits);
  settings.dictSize = KeptDictionary(fields.dictionary_size, length);
  // The library would round a dictionary larger than reduceSize up to its own sizes.
  settings.reduceSize = std::numeric_limits<UInt32>::max();
  const CodecResult result = EncodeWithSettings(read, write, length, settings, encoded);
  encoded.properties = properties;
  return result;
}
