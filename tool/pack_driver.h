// The whole run of "Kestrune-pack [--lzma] filename.swf": an uncompressed FWS movie becomes a
// CWS movie (zlib), or with --lzma a ZWS movie (LZMA), in place.
#ifndef KESTRUNE_TOOL_PACK_DRIVER_H
#define KESTRUNE_TOOL_PACK_DRIVER_H

#include <ostream>

#include "file/new_movie.h"
#include "file/platform_file.h"
#include "swf/compression.h"

// What a run of Kestrune-pack does: its command line (tool/pack_options.h) fills it, or a test.
struct PackSettings {
  const char* path = nullptr;                    // the movie
  Compression compression = Compression::kZlib;  // kLzma with --lzma
  unsigned threads = 0;  // --threads: how many deflate; 0: one per processor
};

// Every message goes to out; returns the exit status: 0 when the movie now holds the compressed
// movie (or already was compressed), 1 after a reported failure, the movie as it was.
// fs is the file system it works on, the system's own or a test's, its process already prepared
// (Process::PrepareProcess).
int RunPack(const PackSettings& settings, std::ostream& out, FileSystem& fs = SystemFileSystem());

#endif
