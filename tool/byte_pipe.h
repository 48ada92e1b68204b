// A decoder that pushes its output into an encoder that pulls its input: the decoder runs on a
// thread of its own and the encoder on the calling thread, joined by a pipe of a few buffers, so
// that a compressed movie is decoded and encoded again in one pass, never held whole in memory.
#ifndef KESTRUNE_TOOL_BYTE_PIPE_H
#define KESTRUNE_TOOL_BYTE_PIPE_H

#include <cstddef>
#include <functional>

#include "swf/compression.h"

// How much the pipe holds before the decoder waits for the encoder.
constexpr std::size_t kPipeBuffers = 8;

using Producer = std::function<CodecResult(const ByteWriter& write)>;
using Consumer = std::function<CodecResult(const ByteReader& read)>;

// Runs produce on a thread of its own, writing into the pipe, and consume on the calling thread,
// reading from it; the input ends for consume where produce returns. The result: produce's
// failure, which is the cause of anything consume then meets; else consume's; else produce's
// (a decoder that finds damage after its last byte). kOutOfMemory when no thread can be started.
CodecResult RunThroughPipe(const Producer& produce, const Consumer& consume);

#endif
