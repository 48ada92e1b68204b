// The body of a CWS movie deflated on several threads into one standard zlib stream.
//
// The body is cut into pieces whose lengths depend on the body's length alone (see
// DeflatePieceLength). Each piece is deflated at level 9 with the kDeflateWindowLength bytes
// before it as its dictionary, and ends with its last deflate block, filled to the end of its
// byte with the fewest bits of empty blocks: none when the block ends on a byte boundary, 10, 20
// or 30 bits of empty blocks with the fixed codes when it leaves an even number of bits in its
// byte, and the empty stored block of a sync flush (35 to 41 bits) only for an odd number. The
// last piece ends the stream. The pieces follow one zlib header, in order, each as it was
// deflated, from a byte boundary: a piece is not shifted by bits, which would move a stored block
// in it off the byte boundary that its bytes must start on. The stream ends with the Adler-32 of
// the whole body, joined from the pieces' own. Any zlib inflater reads the result as one stream.
// A body of one piece is the stream that zlib alone writes.
//
// The bytes depend only on the body: the pieces, their dictionaries and their settings are the
// same whatever the number of threads, so one thread and 256 write the same stream. Threads
// change only how many pieces are deflated at once.
//
// The reader and the writer are called on the calling thread alone, in order; only the deflate
// of the pieces runs on the worker threads, and the calling thread deflates too when no worker
// is free for the piece it waits for. Memory: for each thread, zlib's state at level 9 (about
// 270 KiB) and a stack of kWorkerStackLength (of which a few KiB are used); and the pieces in
// flight, each with its dictionary and the room for its compressed output (as long as the piece;
// only what is written takes memory): one for the calling thread, two for each of the first half
// of the workers and one for each of the others. With short pieces that is about 620 KiB a
// worker on text and 700 KiB at most, 9 to 11 MiB for 15 threads; a body of long pieces, at
// most four, takes at most about 9 MiB, and a body of one piece about twice its length, whatever
// the number of threads. All of it is taken on the calling thread, and a worker takes
// none of its own: a thread that allocates gets a heap of its own from the C library (64-bit
// glibc reserves 64 MiB of address space for each), which is what an address space limit cannot
// hold for many threads.
//
// The worker threads come from the caller's ThreadStarter: the deflate starts none of its own.
// There are as many workers as the memory and the starter give: a worker whose memory or whose
// thread cannot be had is not added, and the pieces go to fewer threads, down to the calling
// thread alone. A piece that would need more memory on a worker is given back and deflated on
// the calling thread. The bytes are the same whatever the number of workers; the run fails for
// lack of memory only when the calling thread cannot do the work alone either.
#ifndef KESTRUNE_SWF_PARALLEL_DEFLATE_H
#define KESTRUNE_SWF_PARALLEL_DEFLATE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "swf/compression.h"

// Every piece after the first starts a deflate block of its own, with its own code tables, and
// the piece before ends its last block early, where a single stream's blocks would end
// elsewhere. What that costs depends on what the body holds at the cut, not only on the
// piece's length: on the tags of real movies, from about 100 bytes smaller to over 200 bytes
// larger than the single stream for each cut, where a piece of 128 KiB deflates to 40 to 80 KiB;
// on text a few dozen bytes.
//
// So the pieces are chosen by the body's length, for the sizes of movies:
// - a body of at most kOneStreamLength (the movies that sites ship) is one piece: exactly the
//   stream that zlib alone writes, deflated on the calling thread (a MiB at level 9 takes 20 to
//   90 ms);
// - a body of at most kLongPieceBodies is cut into pieces of kLongDeflatePiece, the last one
//   shorter: each cut costs at most about 0.05% of what its piece deflates to, and the pieces,
//   at most four, are deflated at once;
// - a longer body is cut into pieces of kShortDeflatePiece, which keep every thread busy to the
//   end of the body in less memory than pigz takes (see Memory above), at up to 0.12% of the
//   single stream on the most compressible text.
constexpr std::uint64_t kOneStreamLength = std::uint64_t{1} << 20;
constexpr std::uint64_t kLongPieceBodies = std::uint64_t{4} << 20;
constexpr std::size_t kLongDeflatePiece = std::size_t{1} << 20;
constexpr std::size_t kShortDeflatePiece = std::size_t{128} << 10;

// The length of the piece that starts at offset in a body of length bytes: what is left of the
// body when that is shorter than the piece would be.
std::size_t DeflatePieceLength(std::uint64_t offset, std::uint64_t length);

// The number of pieces of a body of length bytes: 1 for an empty body, which is one empty piece.
std::uint64_t DeflatePieceCount(std::uint64_t length);

// The length of the longest piece of a body of length bytes.
std::size_t LongestDeflatePiece(std::uint64_t length);

// zlib's whole window: a piece's dictionary reaches as far back as any match can.
constexpr std::size_t kDeflateWindowLength = std::size_t{32} << 10;

constexpr unsigned kMostDeflateThreads = 256;

// The stack each worker thread is asked for. A worker's deepest use, with the thread's own block
// and its thread-local storage at the top of the stack, is about 7 KiB (10 KiB in the debug build
// under the sanitizers): zlib keeps its tables in its state, not on the stack. The rest is margin,
// for other builds of zlib and of the C library.
constexpr std::size_t kWorkerStackLength = std::size_t{256} << 10;

// A body of fewer pieces than this, which is one piece, is deflated on the calling thread alone.
constexpr std::uint64_t kFewestPiecesForThreads = 2;

// A thread that a ThreadStarter started. Destroying it waits until its run has returned.
class StartedThread {
 public:
  StartedThread() = default;
  virtual ~StartedThread() = default;
  StartedThread(const StartedThread&) = delete;
  StartedThread& operator=(const StartedThread&) = delete;
};

// Where the deflate's worker threads come from: the caller's, so that the format holds no code
// of the operating system (the programs' is SystemThreads, in tool/worker_threads.h).
class ThreadStarter {
 public:
  ThreadStarter() = default;
  virtual ~ThreadStarter() = default;
  ThreadStarter(const ThreadStarter&) = delete;
  ThreadStarter& operator=(const ThreadStarter&) = delete;

  // Runs run(context) on a new thread with a stack of stack_length bytes (or the system's least
  // stack, where that is larger); null when the thread or its memory cannot be had. Called on
  // the calling thread alone; must not throw.
  virtual std::unique_ptr<StartedThread> Start(void (*run)(void*), void* context,
                                               std::size_t stack_length) const = 0;
};

// Deflates length bytes into one zlib stream, on up to threads threads (1 to
// kMostDeflateThreads; other values are brought into that range): the calling thread, and
// workers from starter. The input must be exactly length bytes. Whatever the result, the writer
// may have been given part of the output; on anything but kOk the caller discards all of it. A
// failure in any piece is the result of the whole: the first failing piece's, in the order of
// the body.
CodecResult DeflateZlibParallel(const ByteReader& read, const ByteWriter& write,
                                std::uint64_t length, unsigned threads,
                                const ThreadStarter& starter);

// Called on the thread that deflates a piece, before it does, with the piece's number (0 for
// the first); a result other than kOk fails that piece with it, except kOutOfMemory on a worker,
// which gives the piece back to the calling thread: the calling thread deflates it again and
// calls the hook again. Must be safe to call from several threads at once, and must not throw.
// For the tests, to fail a chosen piece.
using PieceHook = std::function<CodecResult(std::uint64_t piece)>;

CodecResult DeflateZlibParallel(const ByteReader& read, const ByteWriter& write,
                                std::uint64_t length, unsigned threads,
                                const ThreadStarter& starter, const PieceHook& before_piece);

// For the tests: the refusals of the system that a run meets, made to order (a thread refused
// is the starter's). An empty function refuses nothing. Each must not throw.
struct DeflateFaults {
  PieceHook before_piece;
  // Called on the calling thread before each block of memory taken for a thread's work (its
  // pieces, its zlib state, a piece's output grown), with the thread's number: 0 for the calling
  // thread, n for worker n; false fails that allocation as if memory had run out.
  std::function<bool(std::size_t thread)> allocate;
};

CodecResult DeflateZlibParallel(const ByteReader& read, const ByteWriter& write,
                                std::uint64_t length, unsigned threads,
                                const ThreadStarter& starter, const DeflateFaults& faults);

#endif
