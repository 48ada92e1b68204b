// Runs the whole of Kestrune-pack and then Kestrune-unpack on an uncompressed movie made from the
// input, on an in-memory disk, on bodies long enough for the deflate to run on several threads.
// With zlib, the movie is packed once for each of several thread counts, and every run must
// leave the same CWS movie; with LZMA it is packed once. Either way, Kestrune-unpack must then
// give back the movie byte for byte, and nothing may be left beside it. A movie whose body ends
// before its frame fields do, the FrameCount included, is refused as incomplete, and left as it
// was.
//
// Input: an options byte, three bytes of body length (little-endian, taken modulo the longest
// body allowed), then the body: what follows the eight bytes of signature, Version and
// FileLength, repeated until it is as long as the body must be (zeros when there is none).
//
// The options byte, bit by bit:
//   bit 0    LZMA (--lzma) instead of zlib
//   bit 1    every repeat of the body is mixed with a stream of pseudo-random bytes, so that the
//            deflate meets incompressible pieces and writes stored blocks
//   bits 2-3 with LZMA: no --threads, or --threads N before or after --lzma
//   bits 4-7 with LZMA: N - 1

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fake_disk.h"
#include "swf/compressed_header.h"
#include "swf/frame_fields.h"
#include "swf/movie_header.h"
#include "tool/pack_options.h"
#include "tool/unpack_options.h"

namespace {

// Bodies stay short enough for a run to take well under a second, and long enough for the
// deflate's pieces of 128 KiB to go to eight threads. LZMA, on one thread, takes less.
constexpr std::uint32_t kLongestZlibBody = std::uint32_t{5} << 19;  // 2.5 MiB
constexpr std::uint32_t kLongestLzmaBody = std::uint32_t{1} << 19;  // 512 KiB

constexpr std::uint8_t kVersion = 13;  // both forms of compression allow it

constexpr const char* kThreadCounts[] = {"1", "2", "3", "8"};

struct Options {
  bool lzma = false;
  bool mixed = false;
  unsigned lzma_threads_place = 0;  // 0: none, 1: before --lzma, 2: after it, 3: none
  std::string lzma_threads;
};

Options ReadOptions(std::uint8_t byte) {
  Options options;
  options.lzma = (byte & 1u) != 0;
  options.mixed = (byte & 2u) != 0;
  options.lzma_threads_place = (byte >> 2) & 3u;
  options.lzma_threads = std::to_string((byte >> 4) + 1);
  return options;
}

// The uncompressed movie: its eight first bytes, then length bytes of the pattern repeated.
Bytes MakeMovie(const Bytes& pattern, std::uint32_t length, bool mixed) {
  Bytes movie = "FWS";
  movie.reserve(kMovieHeaderLength + length);
  movie += static_cast<char>(kVersion);
  const std::uint32_t file_length = length + 8;
  for (int i = 0; i < 4; ++i) {
    movie += static_cast<char>(file_length >> (8 * i));
  }
  if (pattern.empty()) {
    movie.append(length, '\0');
    return movie;
  }
  std::uint32_t state = 1;
  for (std::uint32_t i = 0; i < length; ++i) {
    char byte = pattern[i % pattern.size()];
    if (mixed) {
      state = state * 1103515245u + 12345u;
      byte = static_cast<char>(byte ^ static_cast<char>(state >> 24));
    }
    movie += byte;
  }
  return movie;
}

struct Run {
  std::string out;
  int status = 1;
};

Run RunProgram(int (*program)(int, const char* const[], std::ostream&, FileSystem&),
               const std::vector<const char*>& args) {
  std::vector<const char*> argv = args;
  argv.push_back(nullptr);
  std::ostringstream out;
  Run run;
  run.status = program(static_cast<int>(args.size()), argv.data(), out, Disk());
  run.out = out.str();
  return run;
}

// How much of the frame fields the movie's body holds.
enum class Fields {
  kBeforeFrameRateEnds,  // it ends before the FrameRate does
  kNoFrameCount,         // it ends inside the FrameCount
  kAll,
};

Fields FieldsHeld(const Bytes& movie) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(movie.data());
  if (CheckMovieHeader(bytes, std::min(movie.size(), kLongestHeaderPrefix), movie.size()) !=
      HeaderCheck::kComplete) {
    return Fields::kBeforeFrameRateEnds;
  }
  FrameFields fields;
  return ReadFrameFields(bytes + kMovieHeaderLength, movie.size() - kMovieHeaderLength, fields)
             ? Fields::kAll
             : Fields::kNoFrameCount;
}

struct Packing {
  bool refused = false;
  Bytes after;  // the packed movie, or the movie as it was
};

// Packs movie at path with args, and checks what it says and leaves.
Packing Pack(const std::string& path, const Bytes& movie, const std::vector<const char*>& args,
             Fields fields) {
  WriteWhole(path, movie);
  const Run pack = RunProgram(PackMain, args);
  const Packing packing = {pack.status == 1, ReadWhole(path)};
  const Bytes& after = packing.after;
  Check(Entries() == 1);  // nothing left beside the movie
  if (packing.refused) {
    Check(fields != Fields::kAll);
    Check(pack.out == "Kestrune-pack: \"" + path + "\" is not a complete SWF movie.\n");
    Check(after == movie);
    return packing;
  }
  Check(fields == Fields::kAll);
  Check(pack.out == "Kestrune-pack: Done.\n");
  Check(pack.status == 0);
  Check(after.size() >= kMovieHeaderLength);
  Check(after.compare(3, 5, movie, 3, 5) == 0);  // the same Version and FileLength
  return packing;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) {
    return 0;
  }
  const Options options = ReadOptions(data[0]);
  const std::uint32_t longest = options.lzma ? kLongestLzmaBody : kLongestZlibBody;
  const std::uint32_t length = (data[1] | data[2] << 8 | data[3] << 16) % (longest + 1);
  const Bytes pattern(reinterpret_cast<const char*>(data + 4), size - 4);
  const Bytes movie = MakeMovie(pattern, length, options.mixed);
  const Fields fields = FieldsHeld(movie);

  const std::string path = "movie.swf";
  NewDisk();
  Packing packed;
  const char* signature = "CWS";
  if (options.lzma) {
    std::vector<const char*> args = {"Kestrune-pack", "--lzma", path.c_str()};
    const char* threads[] = {"--threads", options.lzma_threads.c_str()};
    if (options.lzma_threads_place == 1 || options.lzma_threads_place == 2) {
      args.insert(args.begin() + options.lzma_threads_place, threads, threads + 2);
    }
    packed = Pack(path, movie, args, fields);
    signature = "ZWS";
  } else {
    for (const char* threads : kThreadCounts) {
      const Packing once =
          Pack(path, movie, {"Kestrune-pack", "--threads", threads, path.c_str()}, fields);
      // The same result and bytes whatever the threads.
      Check(threads == kThreadCounts[0] ||
            (once.refused == packed.refused && once.after == packed.after));
      packed = once;
    }
  }
  if (packed.refused) {
    return 0;
  }
  Check(packed.after.compare(0, 3, signature) == 0);

  const Run unpack = RunProgram(UnpackMain, {"Kestrune-unpack", path.c_str()});
  Check(Entries() == 1);
  Check(unpack.out == "Kestrune-unpack: Done.\n");
  Check(unpack.status == 0);
  Check(ReadWhole(path) == movie);
  return 0;
}
