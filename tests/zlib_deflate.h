// The zlib stream that zlib alone writes of a body, in one call after another on one thread:
// what the tests make CWS bodies with, and what the programs' deflate must equal for a body of
// one piece.
#ifndef KESTRUNE_TESTS_ZLIB_DEFLATE_H
#define KESTRUNE_TESTS_ZLIB_DEFLATE_H

#include <cstdint>

#include "swf/compression.h"

// Deflates length bytes into one zlib stream at level 9. The input must be exactly length bytes:
// kTooLong when it goes on, kTooShort when it ends before; kReadFailed and kWriteFailed when the
// reader or the writer fails.
CodecResult DeflateZlib(const ByteReader& read, const ByteWriter& write, std::uint64_t length);

#endif
