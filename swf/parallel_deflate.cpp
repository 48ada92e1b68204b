#include "swf/parallel_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "swf/codec_callbacks.h"

namespace {

using Buffer = std::unique_ptr<std::uint8_t[]>;
using codec_callbacks::Read;
using codec_callbacks::ReadsNothingMore;
using codec_callbacks::Write;

constexpr int kLevel = 9;
constexpr int kRawWindowBits = -15;  // a 32 KiB window, no zlib header or checksum of its own
constexpr int kMemoryLevel = 8;      // zlib's default, as a single stream at level 9 uses

// CMF 0x78 (deflate, 32 KiB window), FLG 0xDA (best compression, no dictionary, check bits):
// what zlib writes for a single stream at level 9.
constexpr std::uint8_t kZlibHeader[] = {0x78, 0xDA};

// Pieces in flight for the workers. The pieces are written in order, so with one each, a worker
// that is done waits while an earlier piece is still being deflated. The first half of the
// workers bring a second piece each, which keeps the workers busy (at 15 threads, within the
// noise of a second piece for every worker) in a quarter less memory.
std::size_t PiecesOfWorker(std::size_t worker, std::size_t workers) {
  return worker <= (workers + 1) / 2 ? 2 : 1;
}

// Room for a piece's compressed output to start with: deflate's bound for the piece and the
// few bytes of the sync flush. An output that needs more is given more, on the calling thread.
constexpr std::size_t kOutputSlack = 64;

// The room that a sync flush is given, so that it ends in one call: zlib asks for more than six
// bytes, as a call that fills the output would have to be called again and write a second
// marker. The flush writes at most 6: the bits that the last block left in its last byte, an
// empty stored block's 3 bits and zero bits to the byte's end (2 bytes at most), then the
// block's lengths, 00 00 FF FF.
constexpr std::size_t kSyncFlushRoom = 7;
constexpr std::uint8_t kStoredBlockLengths[] = {0x00, 0x00, 0xFF, 0xFF};

// An empty block with the fixed codes, as deflate's bits go, from the lowest: BFINAL 0, BTYPE 01,
// then the end-of-block code, 7 zero bits.
constexpr std::uint32_t kEmptyFixedBlock = 0x2;
constexpr unsigned kEmptyFixedBlockBits = 10;

// ---- Memory

// Where the memory of one thread's work comes from: the system, unless the test's faults refuse
// it. thread is 0 for the calling thread, n for worker n. Used on the calling thread only.
struct MemorySource {
  const DeflateFaults* faults = nullptr;
  std::size_t thread = 0;

  bool Allowed() const { return !faults->allocate || faults->allocate(thread); }

  Buffer Take(std::size_t length) const {
    return Allowed() ? Buffer(new (std::nothrow) std::uint8_t[length]) : Buffer();
  }
};

// zlib's allocator, as zlib's own (malloc), through a MemorySource given as zlib's opaque.
voidpf ZlibAllocate(voidpf opaque, uInt items, uInt size) {
  const auto* source = static_cast<const MemorySource*>(opaque);
  if ((size != 0 && items > std::numeric_limits<std::size_t>::max() / size) || !source->Allowed()) {
    return Z_NULL;
  }
  return std::malloc(static_cast<std::size_t>(items) * size);
}

void ZlibFree(voidpf /*opaque*/, voidpf address) {
  std::free(address);
}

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
  // Set by a worker, under the pool's lock: done with result, or given back to the calling
  // thread for want of memory.
  CodecResult result = CodecResult::kOk;
  bool done = false;
  bool given_back = false;
};

// The number of worker threads wanted for the body: 0 when it is deflated on the calling thread.
std::size_t WorkerCount(std::uint64_t pieces, unsigned threads) {
  const unsigned wanted = std::clamp(threads, 1U, kMostDeflateThreads);
  if (wanted == 1 || pieces < kFewestPiecesForThreads) {
    return 0;
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, pieces));
}

// The room of the pieces' buffers: each piece's input, with its dictionary, and its output.
struct PieceRoom {
  std::size_t input = 0;
  std::size_t output = 0;
};

bool Allocate(Piece& piece, const PieceRoom& room, const MemorySource& memory) {
  piece.input = memory.Take(room.input);
  piece.output = piece.input ? memory.Take(room.output) : Buffer();
  piece.output_capacity = room.output;
  return piece.input && piece.output;
}

// Adds count pieces to the ring, each with its buffers; false, with none of them added, when
// their memory cannot be had. The ring has room for them already.
bool AddPieces(std::vector<Piece>& ring, std::size_t count, const PieceRoom& room,
               const MemorySource& memory) {
  const std::size_t before = ring.size();
  for (std::size_t i = 0; i < count; ++i) {
    ring.emplace_back();
    if (!Allocate(ring.back(), room, memory)) {
      ring.resize(before);
      return false;
    }
  }
  return true;
}

// Doubles the room for the output, keeping what is in it.
bool GrowOutput(Piece& piece, const MemorySource& memory) {
  const std::size_t capacity = piece.output_capacity * 2;
  Buffer grown = memory.Take(capacity);
  if (!grown) {
    return false;
  }
  std::memcpy(grown.get(), piece.output.get(), piece.output_length);
  piece.output = std::move(grown);
  piece.output_capacity = capacity;
  return true;
}

// ---- Deflating a piece

// One raw deflate stream, set up on the calling thread and reset for each piece: a reset stream
// is as a new one, so the bytes of a piece do not depend on which pieces the same stream
// deflated before, nor on the thread.
class PieceDeflater {
 public:
  explicit PieceDeflater(const MemorySource& memory) : memory_(memory) {}
  ~PieceDeflater() {
    if (started_) {
      deflateEnd(&stream_);
    }
  }
  PieceDeflater(const PieceDeflater&) = delete;
  PieceDeflater& operator=(const PieceDeflater&) = delete;

  // Takes zlib's state: kOutOfMemory when it cannot be had.
  CodecResult Start() {
    stream_.zalloc = ZlibAllocate;
    stream_.zfree = ZlibFree;
    stream_.opaque = &memory_;
    const int status = deflateInit2(&stream_, kLevel, Z_DEFLATED, kRawWindowBits, kMemoryLevel,
                                    Z_DEFAULT_STRATEGY);
    if (status != Z_OK) {
      return status == Z_MEM_ERROR ? CodecResult::kOutOfMemory : CodecResult::kDamaged;
    }
    started_ = true;
    return CodecResult::kOk;
  }

  // Deflates the piece into its output. With may_grow false (on a worker, which takes no memory)
  // an output that outgrows its room is kOutOfMemory.
  CodecResult Deflate(Piece& piece, bool may_grow) {
    if (deflateReset(&stream_) != Z_OK) {
      return CodecResult::kDamaged;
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
    // A block flush ends the piece with its last block, where the block ends, which may be inside
    // a byte; the last piece ends the stream, on a byte boundary.
    const int flush = piece.last ? Z_FINISH : Z_BLOCK;
    for (;;) {
      if (!MakeRoom(piece, 1, may_grow)) {
        return CodecResult::kOutOfMemory;
      }
      const int status = DeflateInto(piece, flush);
      if (status == Z_STREAM_END) {
        break;
      }
      if (status != Z_OK && status != Z_BUF_ERROR) {
        return CodecResult::kDamaged;
      }
      // A block flush is complete when deflate leaves room in the output; a finish only at the
      // stream's end.
      if (stream_.avail_out != 0) {
        if (piece.last) {
          return CodecResult::kDamaged;
        }
        break;
      }
    }
    if (!piece.last) {
      const CodecResult ended = EndOnAByte(piece, may_grow);
      if (ended != CodecResult::kOk) {
        return ended;
      }
    }
    piece.adler = adler32(adler32(0, nullptr, 0), data, static_cast<uInt>(piece.length));
    return CodecResult::kOk;
  }

 private:
  // Gives the output room for needed more bytes: false when it would have to grow and may not,
  // or cannot.
  bool MakeRoom(Piece& piece, std::size_t needed, bool may_grow) {
    while (piece.output_capacity - piece.output_length < needed) {
      if (!may_grow || !GrowOutput(piece, memory_)) {
        return false;
      }
    }
    return true;
  }

  // One call of deflate into the rest of the piece's output.
  int DeflateInto(Piece& piece, int flush) {
    const std::size_t room = piece.output_capacity - piece.output_length;
    stream_.next_out = piece.output.get() + piece.output_length;
    stream_.avail_out = static_cast<uInt>(room);
    const int status = deflate(&stream_, flush);
    piece.output_length += room - stream_.avail_out;
    return status;
  }

  // Ends the piece on a byte boundary, so that the next piece, deflated on its own from its
  // first byte, follows it as it is: a stored block in it, which starts its bytes on a byte
  // boundary, stays on one. After the block flush, deflate holds back the bits of the last
  // block's last byte, up to 7. None: the piece ends there. An even number: empty blocks with the
  // fixed codes, of 10 bits each, fill the byte, and one, two or three of them end on a byte
  // boundary. An odd number, which no number of those can fill: a sync flush writes the bits
  // and an empty stored block (its 3 bits, zero bits to the byte's end and its lengths,
  // 00 00 FF FF), and the piece keeps them.
  CodecResult EndOnAByte(Piece& piece, bool may_grow) {
    unsigned pending = 0;
    int bits = 0;
    if (deflatePending(&stream_, &pending, &bits) != Z_OK || pending != 0 || bits < 0 || bits > 7) {
      return CodecResult::kDamaged;
    }
    if (bits == 0) {
      return CodecResult::kOk;
    }
    if (!MakeRoom(piece, kSyncFlushRoom, may_grow)) {
      return CodecResult::kOutOfMemory;
    }
    const std::size_t blocks_end = piece.output_length;
    const int status = DeflateInto(piece, Z_SYNC_FLUSH);
    const auto held = static_cast<unsigned>(bits);
    const std::size_t marker_length = (held + 3 + 7) / 8 + sizeof kStoredBlockLengths;
    std::uint8_t* const marker = piece.output.get() + blocks_end;
    // What the flush wrote must be the marker as zlib's manual lays it out: the piece ends on it.
    if (status != Z_OK || stream_.avail_out == 0 ||
        piece.output_length - blocks_end != marker_length || (marker[0] >> held) != 0 ||
        std::memcmp(marker + marker_length - sizeof kStoredBlockLengths, kStoredBlockLengths,
                    sizeof kStoredBlockLengths) != 0) {
      return CodecResult::kDamaged;
    }
    if (held % 2 != 0) {
      return CodecResult::kOk;
    }
    // The held bits, then (8 - held) / 2 empty fixed blocks: 16, 24 or 32 bits.
    const unsigned blocks = (8 - held) / 2;
    std::uint32_t filled = marker[0];
    for (unsigned i = 0; i < blocks; ++i) {
      filled |= kEmptyFixedBlock << (held + i * kEmptyFixedBlockBits);
    }
    const std::size_t filled_length = (held + blocks * kEmptyFixedBlockBits) / 8;
    for (std::size_t i = 0; i < filled_length; ++i) {
      marker[i] = static_cast<std::uint8_t>(filled >> (8 * i));
    }
    piece.output_length = blocks_end + filled_length;
    return CodecResult::kOk;
  }

  MemorySource memory_;  // zlib's opaque points here
  z_stream stream_{};
  bool started_ = false;
};

CodecResult DeflatePiece(PieceDeflater& deflater, Piece& piece, const DeflateFaults& faults,
                         bool may_grow) {
  const CodecResult hooked =
      faults.before_piece ? faults.before_piece(piece.number) : CodecResult::kOk;
  return hooked != CodecResult::kOk ? hooked : deflater.Deflate(piece, may_grow);
}

// ---- Worker threads

// Worker threads that deflate the pieces submitted, in the order submitted, from a ring of
// pieces: the piece numbered n is in slot n of the ring, modulo its size. Stopping (on
// destruction) lets each worker finish the piece it is on and leaves the others.
class DeflatePool {
 public:
  DeflatePool(const ThreadStarter& starter, const DeflateFaults& faults)
      : starter_(starter), faults_(faults) {}
  ~DeflatePool() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    queued_.notify_all();
    for (const std::unique_ptr<Worker>& worker : workers_) {
      worker->thread.reset();
    }
  }
  DeflatePool(const DeflatePool&) = delete;
  DeflatePool& operator=(const DeflatePool&) = delete;

  std::size_t size() const { return workers_.size(); }

  // Starts one more worker, with its zlib state taken here; false, and the pool as it was, when
  // its memory or its thread cannot be had.
  bool AddWorker() {
    const std::size_t number = workers_.size() + 1;
    std::unique_ptr<Worker> worker(new (std::nothrow)
                                       Worker(*this, MemorySource{&faults_, number}));
    if (!worker || worker->deflater.Start() != CodecResult::kOk) {
      return false;
    }
    try {
      workers_.push_back(std::move(worker));
    } catch (const std::bad_alloc&) {
      return false;
    }
    Worker& added = *workers_.back();
    added.thread = starter_.Start(&Worker::Run, &added, kWorkerStackLength);
    if (!added.thread) {
      workers_.pop_back();
      return false;
    }
    return true;
  }

  // The ring the pieces are in; set before the first Submit, and kept until the pool is gone.
  void UseRing(std::vector<Piece>& ring) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ring_ = ring.data();
    ring_size_ = ring.size();
  }

  // Hands a worker the next piece of the body, read into its slot.
  void Submit(Piece& piece) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      piece.done = false;
      piece.given_back = false;
      ++submitted_;
    }
    queued_.notify_one();
  }

  // The result of the oldest piece not yet finished: a worker's, or, when no worker has taken
  // the piece or a worker gave it back, deflated here on the calling thread's own deflater.
  CodecResult Finish(Piece& piece, PieceDeflater& own) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      finished_.wait(lock, [this, &piece] {
        return piece.number == next_taken_ || piece.done || piece.given_back;
      });
      if (piece.number == next_taken_) {
        ++next_taken_;  // taken here, from the workers' queue
      } else if (piece.done) {
        return piece.result;
      }
    }
    return DeflatePiece(own, piece, faults_, true);
  }

 private:
  struct Worker {
    Worker(DeflatePool& owner, const MemorySource& memory) : pool(owner), deflater(memory) {}
    static void Run(void* self) {
      Worker& worker = *static_cast<Worker*>(self);
      worker.pool.Work(worker.deflater);
    }
    DeflatePool& pool;
    PieceDeflater deflater;
    std::unique_ptr<StartedThread> thread;  // last: it goes first, before what it works on
  };

  // On a worker thread. Takes no memory: a piece that would need more is given back.
  void Work(PieceDeflater& deflater) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      queued_.wait(lock, [this] { return stopping_ || next_taken_ < submitted_; });
      if (stopping_) {
        return;
      }
      Piece& piece = ring_[next_taken_ % ring_size_];
      ++next_taken_;
      lock.unlock();
      const CodecResult result = DeflatePiece(deflater, piece, faults_, false);
      lock.lock();
      if (result == CodecResult::kOutOfMemory) {
        piece.given_back = true;
      } else {
        piece.result = result;
        piece.done = true;
      }
      finished_.notify_one();
    }
  }

  const ThreadStarter& starter_;
  const DeflateFaults& faults_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable finished_;
  Piece* ring_ = nullptr;
  std::size_t ring_size_ = 0;
  std::uint64_t submitted_ = 0;   // pieces submitted: the number of the next one
  std::uint64_t next_taken_ = 0;  // the number of the next piece to be taken
  bool stopping_ = false;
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

// Fills piece number, which starts at offset in the body of length bytes, from the input: the
// last kDeflateWindowLength bytes of the piece before (in previous, which may be the same slot)
// as its dictionary, then its own bytes. Its buffer has room for room bytes after the dictionary.
CodecResult ReadPiece(const ByteReader& read, std::uint64_t number, std::uint64_t offset,
                      std::uint64_t length, std::size_t room, const Piece& previous, Piece& piece) {
  if (number > 0) {
    // Every piece but the last is at least kShortDeflatePiece long, longer than the window. With
    // one slot, previous is piece itself: its bytes move to the front.
    const std::uint8_t* tail =
        previous.input.get() + previous.dictionary_length + previous.length - kDeflateWindowLength;
    std::memmove(piece.input.get(), tail, kDeflateWindowLength);
  }
  piece.dictionary_length = number > 0 ? kDeflateWindowLength : 0;
  piece.number = number;
  piece.length = DeflatePieceLength(offset, length);
  piece.last = offset + piece.length == length;
  std::uint8_t* const data = piece.input.get() + piece.dictionary_length;
  const CodecResult result = ReadExactly(read, data, piece.length);
  if (result != CodecResult::kOk || !piece.last) {
    return result;
  }
  // After the last piece the input must end.
  return ReadsNothingMore(read, data, room, CodecResult::kTooLong);
}

void PutChecksum(std::uint8_t* trailer, uLong adler) {
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<std::uint8_t>(adler >> (24 - 8 * i));
  }
}

CodecResult Deflate(const ByteReader& read, const ByteWriter& write, std::uint64_t length,
                    unsigned threads, const ThreadStarter& starter, const DeflateFaults& faults) {
  const std::uint64_t pieces = DeflatePieceCount(length);
  std::size_t wanted = WorkerCount(pieces, threads);
  // Room for a short piece at least, into which to read what comes after the input's end.
  const std::size_t longest = std::max(kShortDeflatePiece, LongestDeflatePiece(length));
  const PieceRoom room{kDeflateWindowLength + longest,
                       static_cast<std::size_t>(deflateBound(nullptr, longest)) + kOutputSlack};
  // The calling thread's own piece and deflater come first: without them not even one thread
  // can do the work.
  std::vector<Piece> ring;
  try {
    ring.reserve(1 + wanted + (wanted + 1) / 2);
  } catch (const std::bad_alloc&) {
    wanted = 0;
    ring.reserve(1);
  }
  const MemorySource own_memory{&faults, 0};
  PieceDeflater own_deflater(own_memory);
  if (!AddPieces(ring, 1, room, own_memory) || own_deflater.Start() != CodecResult::kOk) {
    return CodecResult::kOutOfMemory;
  }
  // Declared after the ring, so that the workers stop before the ring goes. As many workers as
  // wanted and as the memory and the system give, each with its pieces in flight: the first that
  // cannot be had ends the pool there.
  DeflatePool pool(starter, faults);
  while (pool.size() < wanted) {
    const MemorySource memory{&faults, pool.size() + 1};
    const std::size_t before = ring.size();
    if (!AddPieces(ring, PiecesOfWorker(pool.size() + 1, wanted), room, memory)) {
      break;
    }
    if (!pool.AddWorker()) {
      ring.resize(before);
      break;
    }
  }
  pool.UseRing(ring);

  CodecResult result = Write(write, kZlibHeader, sizeof kZlibHeader);
  uLong adler = adler32(0, nullptr, 0);
  std::uint64_t next_read = 0;
  std::uint64_t next_offset = 0;  // in the body, of the piece numbered next_read
  for (std::uint64_t next_write = 0; result == CodecResult::kOk && next_write < pieces;
       ++next_write) {
    while (result == CodecResult::kOk && next_read < pieces &&
           next_read < next_write + ring.size()) {
      Piece& piece = ring[next_read % ring.size()];
      const Piece& previous = ring[(next_read + ring.size() - 1) % ring.size()];
      result = ReadPiece(read, next_read, next_offset, length, longest, previous, piece);
      if (result == CodecResult::kOk) {
        pool.Submit(piece);
        ++next_read;
        next_offset += piece.length;
      }
    }
    if (result != CodecResult::kOk) {
      break;
    }
    Piece& piece = ring[next_write % ring.size()];
    result = pool.Finish(piece, own_deflater);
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

std::size_t DeflatePieceLength(std::uint64_t offset, std::uint64_t length) {
  const std::uint64_t rest = length - offset;
  const std::uint64_t piece = length <= kOneStreamLength   ? length
                              : length <= kLongPieceBodies ? kLongDeflatePiece
                                                           : kShortDeflatePiece;
  return static_cast<std::size_t>(std::min(rest, piece));
}

std::uint64_t DeflatePieceCount(std::uint64_t length) {
  std::uint64_t count = 0;
  for (std::uint64_t offset = 0; offset < length; offset += DeflatePieceLength(offset, length)) {
    ++count;
  }
  return std::max<std::uint64_t>(count, 1);
}

std::size_t LongestDeflatePiece(std::uint64_t length) {
  std::size_t longest = 0;
  for (std::uint64_t offset = 0; offset < length;) {
    const std::size_t piece = DeflatePieceLength(offset, length);
    longest = std::max(longest, piece);
    offset += piece;
  }
  return longest;
}

CodecResult DeflateZlibParallel(const ByteReader& read, const ByteWriter& write,
                                std::uint64_t length, unsigned threads,
                                const ThreadStarter& starter) {
  return DeflateZlibParallel(read, write, length, threads, starter, PieceHook());
}

CodecResult DeflateZlibParallel(const ByteReader& read, const ByteWriter& write,
                                std::uint64_t length, unsigned threads,
                                const ThreadStarter& starter, const PieceHook& before_piece) {
  DeflateFaults faults;
  faults.before_piece = before_piece;
  return DeflateZlibParallel(read, write, length, threads, starter, faults);
}

CodecResult DeflateZlibParallel(const ByteReader& read, const ByteWriter& write,
                                std::uint64_t length, unsigned threads,
                                const ThreadStarter& starter, const DeflateFaults& faults) {
  try {
    return Deflate(read, write, length, threads, starter, faults);
  } catch (const std::bad_alloc&) {
    return CodecResult::kOutOfMemory;
  }
}
