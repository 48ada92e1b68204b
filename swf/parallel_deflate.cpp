#include "swf/parallel_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "swf/codec_callbacks.h"

namespace {

using Buffer = std::unique_ptr<std::uint8_t[]>;
using codec_callbacks::Read;
using codec_callbacks::Write;

constexpr int kLevel = 9;
constexpr int kRawWindowBits = -15;  // a 32 KiB window, no zlib header or checksum of its own
constexpr int kMemoryLevel = 8;      // zlib's default, as a single stream at level 9 uses

// CMF 0x78 (deflate, 32 KiB window), FLG 0xDA (best compression, no dictionary, check bits):
// what zlib writes for a single stream at level 9.
constexpr std::uint8_t kZlibHeader[] = {0x78, 0xDA};

// Pieces in flight for each worker. The pieces are written in order, so with one each, a worker
// that is done waits while an earlier piece is still being deflated; a second piece keeps it
// busy.
constexpr std::size_t kPiecesPerWorker = 2;

// Room for a piece's compressed output to start with: deflate's bound for the piece and the
// few bytes of the sync flush. An output that needs more is given more.
constexpr std::size_t kOutputSlack = 64;

struct Piece {
  Buffer input;  // the dictionary, then the piece's own bytes
  std::size_t dictionary_length = 0;
  std::size_t length = 0;
  std::uint64_t number = 0;
  bool last = false;
  Buffer output;
  std::size_t output_capacity = 0;
  std::size_t output_length = 0;
  uLong adler = 0;  // of the piece's own bytes
  CodecResult result = CodecResult::kOk;
  bool done = false;  // set by the worker, under the pool's lock
};

std::uint64_t PieceCount(std::uint64_t length) {
  return std::max<std::uint64_t>(1, (length + kDeflatePieceLength - 1) / kDeflatePieceLength);
}

// The number of worker threads for the body: 0 when it is deflated on the calling thread.
std::size_t WorkerCount(std::uint64_t pieces, unsigned threads) {
  const unsigned wanted = std::clamp(threads, 1U, kMostDeflateThreads);
  if (wanted == 1 || pieces < kFewestPiecesForThreads) {
    return 0;
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, pieces));
}

bool Allocate(Piece& piece, std::size_t output_capacity) {
  piece.input.reset(new (std::nothrow) std::uint8_t[kDeflateWindowLength + kDeflatePieceLength]);
  piece.output.reset(new (std::nothrow) std::uint8_t[output_capacity]);
  piece.output_capacity = output_capacity;
  return piece.input && piece.output;
}

// Doubles the room for the output, keeping what is in it.
bool GrowOutput(Piece& piece) {
  const std::size_t capacity = piece.output_capacity * 2;
  Buffer grown(new (std::nothrow) std::uint8_t[capacity]);
  if (!grown) {
    return false;
  }
  std::memcpy(grown.get(), piece.output.get(), piece.output_length);
  piece.output = std::move(grown);
  piece.output_capacity = capacity;
  return true;
}

// One raw deflate stream, reset for each piece: a reset stream is as a new one, so the bytes
// of a piece do not depend on which pieces the same thread deflated before.
class PieceDeflater {
 public:
  PieceDeflater() = default;
  ~PieceDeflater() {
    if (started_) {
      deflateEnd(&stream_);
    }
  }
  PieceDeflater(const PieceDeflater&) = delete;
  PieceDeflater& operator=(const PieceDeflater&) = delete;

  CodecResult Deflate(Piece& piece) {
    const CodecResult ready = Ready();
    if (ready != CodecResult::kOk) {
      return ready;
    }
    if (piece.dictionary_length > 0 &&
        deflateSetDictionary(&stream_, piece.input.get(),
                             static_cast<uInt>(piece.dictionary_length)) != Z_OK) {
      return CodecResult::kDamaged;
    }
    std::uint8_t* const data = piece.input.get() + piece.dictionary_length;
    stream_.next_in = data;
    stream_.avail_in = static_cast<uInt>(piece.length);
    piece.output_length = 0;
    const int flush = piece.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      if (piece.output_length == piece.output_capacity && !GrowOutput(piece)) {
        return CodecResult::kOutOfMemory;
      }
      const std::size_t room = piece.output_capacity - piece.output_length;
      stream_.next_out = piece.output.get() + piece.output_length;
      stream_.avail_out = static_cast<uInt>(room);
      const int status = deflate(&stream_, flush);
      piece.output_length += room - stream_.avail_out;
      if (status == Z_STREAM_END) {
        break;
      }
      if (status != Z_OK && status != Z_BUF_ERROR) {
        return CodecResult::kDamaged;
      }
      // A sync flush is complete when deflate leaves room in the output; a finish only at the
      // stream's end.
      if (stream_.avail_out != 0) {
        if (piece.last) {
          return CodecResult::kDamaged;
        }
        break;
      }
    }
    piece.adler = adler32(adler32(0, nullptr, 0), data, static_cast<uInt>(piece.length));
    return CodecResult::kOk;
  }

 private:
  CodecResult Ready() {
    if (started_) {
      return deflateReset(&stream_) == Z_OK ? CodecResult::kOk : CodecResult::kDamaged;
    }
    const int status = deflateInit2(&stream_, kLevel, Z_DEFLATED, kRawWindowBits, kMemoryLevel,
                                    Z_DEFAULT_STRATEGY);
    if (status != Z_OK) {
      return status == Z_MEM_ERROR ? CodecResult::kOutOfMemory : CodecResult::kDamaged;
    }
    started_ = true;
    return CodecResult::kOk;
  }

  z_stream stream_{};
  bool started_ = false;
};

CodecResult DeflatePiece(PieceDeflater& deflater, Piece& piece, const PieceHook& before_piece) {
  const CodecResult hooked = before_piece ? before_piece(piece.number) : CodecResult::kOk;
  return hooked != CodecResult::kOk ? hooked : deflater.Deflate(piece);
}

// Worker threads that deflate the pieces handed to them, in the order given. Stopping (on
// destruction) lets each finish the piece it is on and leaves the others.
class DeflatePool {
 public:
  DeflatePool(std::size_t workers, const PieceHook& before_piece) : before_piece_(before_piece) {
    // A thread the system refuses leaves fewer workers; with none, the caller deflates alone.
    try {
      while (threads_.size() < workers) {
        threads_.emplace_back([this] { Work(); });
      }
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
  }
  ~DeflatePool() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    queued_.notify_all();
    for (std::thread& thread : threads_) {
      thread.join();
    }
  }
  DeflatePool(const DeflatePool&) = delete;
  DeflatePool& operator=(const DeflatePool&) = delete;

  bool empty() const { return threads_.empty(); }

  void Submit(Piece& piece) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      piece.done = false;
      queue_.push_back(&piece);
    }
    queued_.notify_one();
  }

  void WaitFor(const Piece& piece) {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [&piece] { return piece.done; });
  }

 private:
  void Work() {
    PieceDeflater deflater;
    for (;;) {
      Piece* piece = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) {
          return;
        }
        piece = queue_.front();
        queue_.pop_front();
      }
      const CodecResult result = DeflatePiece(deflater, *piece, before_piece_);
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        piece->result = result;
        piece->done = true;
      }
      finished_.notify_one();
    }
  }

  const PieceHook& before_piece_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable finished_;
  std::deque<Piece*> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

CodecResult ReadExactly(const ByteReader& read, std::uint8_t* data, std::size_t length) {
  std::size_t filled = 0;
  while (filled < length) {
    std::size_t got = 0;
    const CodecResult result = Read(read, data + filled, length - filled, got);
    if (result != CodecResult::kOk) {
      return result;
    }
    if (got == 0) {
      return CodecResult::kTooShort;
    }
    filled += got;
  }
  return CodecResult::kOk;
}

// After the last piece the input must end. data has room for kDeflatePieceLength bytes.
CodecResult CheckInputEnded(const ByteReader& read, std::uint8_t* data) {
  std::size_t got = 0;
  const CodecResult result = Read(read, data, kDeflatePieceLength, got);
  if (result != CodecResult::kOk) {
    return result;
  }
  return got > 0 ? CodecResult::kTooLong : CodecResult::kOk;
}

// Fills piece number from the input: the last kDeflateWindowLength bytes of the piece before
// (in previous, which may be the same slot) as its dictionary, then its own bytes.
CodecResult ReadPiece(const ByteReader& read, std::uint64_t number, std::uint64_t length,
                      const Piece& previous, Piece& piece) {
  if (number > 0) {
    // Every piece but the last is whole, and a whole piece is longer than the window. With one
    // slot, previous is piece itself: its bytes move to the front.
    const std::uint8_t* tail =
        previous.input.get() + previous.dictionary_length + previous.length - kDeflateWindowLength;
    std::memmove(piece.input.get(), tail, kDeflateWindowLength);
  }
  piece.dictionary_length = number > 0 ? kDeflateWindowLength : 0;
  const std::uint64_t offset = number * kDeflatePieceLength;
  piece.number = number;
  piece.length =
      static_cast<std::size_t>(std::min<std::uint64_t>(kDeflatePieceLength, length - offset));
  piece.last = offset + piece.length == length;
  std::uint8_t* const data = piece.input.get() + piece.dictionary_length;
  const CodecResult result = ReadExactly(read, data, piece.length);
  if (result != CodecResult::kOk || !piece.last) {
    return result;
  }
  return CheckInputEnded(read, data);
}

void PutChecksum(std::uint8_t* trailer, uLong adler) {
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<std::uint8_t>(adler >> (24 - 8 * i));
  }
}

CodecResult Deflate(const ByteReader& read, const ByteWriter& write, std::uint64_t length,
                    unsigned threads, const PieceHook& before_piece) {
  const std::uint64_t pieces = PieceCount(length);
  const std::size_t workers = WorkerCount(pieces, threads);
  std::vector<Piece> slots(std::max<std::size_t>(workers * kPiecesPerWorker, 1));
  const std::size_t output_capacity =
      static_cast<std::size_t>(deflateBound(nullptr, kDeflatePieceLength)) + kOutputSlack;
  for (Piece& slot : slots) {
    if (!Allocate(slot, output_capacity)) {
      return CodecResult::kOutOfMemory;
    }
  }
  // Declared after the slots, so that the workers stop before the slots go.
  DeflatePool pool(workers, before_piece);
  PieceDeflater own_deflater;

  CodecResult result = Write(write, kZlibHeader, sizeof kZlibHeader);
  uLong adler = adler32(0, nullptr, 0);
  std::uint64_t next_read = 0;
  for (std::uint64_t next_write = 0; result == CodecResult::kOk && next_write < pieces;
       ++next_write) {
    while (result == CodecResult::kOk && next_read < pieces &&
           next_read < next_write + slots.size()) {
      Piece& piece = slots[next_read % slots.size()];
      const Piece& previous = slots[(next_read + slots.size() - 1) % slots.size()];
      result = ReadPiece(read, next_read, length, previous, piece);
      if (result == CodecResult::kOk) {
        if (pool.empty()) {
          piece.result = DeflatePiece(own_deflater, piece, before_piece);
        } else {
          pool.Submit(piece);
        }
        ++next_read;
      }
    }
    if (result != CodecResult::kOk) {
      break;
    }
    Piece& piece = slots[next_write % slots.size()];
    if (!pool.empty()) {
      pool.WaitFor(piece);
    }
    result = piece.result;
    if (result == CodecResult::kOk) {
      result = Write(write, piece.output.get(), piece.output_length);
      adler = adler32_combine(adler, piece.adler, static_cast<z_off_t>(piece.length));
    }
  }
  if (result != CodecResult::kOk) {
    return result;
  }
  std::uint8_t trailer[4];
  PutChecksum(trailer, adler);
  return Write(write, trailer, sizeof trailer);
}

}  // namespace

CodecResult DeflateZlibParallel(const ByteReader& read, const ByteWriter& write,
                                std::uint64_t length, unsigned threads) {
  return DeflateZlibParallel(read, write, length, threads, PieceHook());
}

CodecResult DeflateZlibParallel(const ByteReader& read, const ByteWriter& write,
                                std::uint64_t length, unsigned threads,
                                const PieceHook& before_piece) {
  try {
    return Deflate(read, write, length, threads, before_piece);
  } catch (const std::bad_alloc&) {
    return CodecResult::kOutOfMemory;
  }
}
