// The body of a CWS movie deflated on several threads into one standard zlib stream.
//
// The body is cut into pieces of kDeflatePieceLength bytes. Each piece is deflated at level 9
// with the kDeflateWindowLength bytes before it as its dictionary, and ends on a byte boundary
// with a sync flush (the last one ends the stream). The pieces follow one zlib header, in order,
// and the stream ends with the Adler-32 of the whole body, joined from the pieces' own. Any
// zlib inflater reads the result as one stream.
//
// The bytes depend only on the body: the pieces, their dictionaries and their settings are the
// same whatever the number of threads, so one thread and 256 write the same stream. Threads
// change only how many pieces are deflated at once.
//
// The reader and the writer are called on the calling thread alone, in order; only the deflate
// of the pieces runs on the worker threads. Memory: for each thread, two pieces in flight, each
// with its dictionary and its compressed output (about as long again), and zlib's state at
// level 9 (about 270 KiB): under 1 MiB a thread.
#ifndef KESTRUNE_SWF_PARALLEL_DEFLATE_H
#define KESTRUNE_SWF_PARALLEL_DEFLATE_H

#include <cstddef>
#include <cstdint>
#include <functional>

#include "swf/compression.h"

constexpr std::size_t kDeflatePieceLength = std::size_t{128} << 10;

// zlib's whole window: a piece's dictionary reaches as far back as any match can.
constexpr std::size_t kDeflateWindowLength = std::size_t{32} << 10;

constexpr unsigned kMostDeflateThreads = 256;

// A body of fewer pieces than this (at most 384 KiB) is deflated on the calling thread alone:
// on one thread it deflates in about 15 ms, where threads could save only a few.
constexpr std::uint64_t kFewestPiecesForThreads = 4;

// Deflates length bytes into one zlib stream, on up to threads threads (1 to
// kMostDeflateThreads; other values are brought into that range). The input must be exactly
// length bytes. Whatever the result, the writer may have been given part of the output; on
// anything but kOk the caller discards all of it. A failure in any piece is the result of the
// whole: the first failing piece's, in the order of the body.
CodecResult DeflateZlibParallel(const ByteReader& read, const ByteWriter& write,
                                std::uint64_t length, unsigned threads);

// Called on the thread that deflates a piece, before it does, with the piece's number (0 for
// the first); a result other than kOk fails that piece with it. Must be safe to call from
// several threads at once, and must not throw. For the tests, to fail a chosen piece.
using PieceHook = std::function<CodecResult(std::uint64_t piece)>;

CodecResult DeflateZlibParallel(const ByteReader& read, const ByteWriter& write,
                                std::uint64_t length, unsigned threads,
                                const PieceHook& before_piece);

#endif
