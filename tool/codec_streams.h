// The codecs' readers and writers over the old and the new movie, for the programs that unpack
// and pack movies.
#ifndef KESTRUNE_TOOL_CODEC_STREAMS_H
#define KESTRUNE_TOOL_CODEC_STREAMS_H

#include <cstdint>
#include <functional>

#include "file/new_movie.h"
#include "swf/compression.h"

// Told after each read how far into the old movie the reading is, out of its size.
using ReadProgress = std::function<void(std::uint64_t read, std::uint64_t size)>;

// Reads the old movie from offset to its end, in the pieces the codec asks for.
ByteReader OldMovieReader(const WriterFiles& files, std::uint64_t offset,
                          ReadProgress progress = nullptr);

// Appends to the new movie.
ByteWriter NewMovieWriter(WriterFiles& files);

// What a codec's result means for the new movie: a read or a write that failed, or content the
// program refuses (and words itself).
WriteResult ToWriteResult(CodecResult result);

#endif
