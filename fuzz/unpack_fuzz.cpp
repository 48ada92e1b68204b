// Runs the whole of Kestrune-unpack on arbitrary file contents, through a real file, and checks
// what it leaves: either the uncompressed movie, exactly "FWS", the old Version and FileLength
// and FileLength - 8 bytes of body, or the file untouched (refused, or already uncompressed);
// never more than FileLength bytes, and nothing left beside the movie. For CWS movies zlib
// itself is the judge of which succeed and of their every byte.
//
// Input: the movie.
#include <dirent.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "fuzz/fuzz_files.h"
#include "fuzz/fuzzer_signals.h"
#include "tool/unpack_options.h"

namespace {

std::uint32_t FileLength(const Bytes& movie) {
  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i) {
    length = length << 8 | static_cast<std::uint8_t>(movie[4 + i]);
  }
  return length;
}

// Inflates the body of a CWS movie with zlib alone, in pieces: true when it is one zlib stream
// that ends exactly at the end of the file and inflates to exactly length bytes. same tells
// whether what it inflated so far is unpacked's body.
bool ZlibInflates(const Bytes& movie, std::uint32_t length, const Bytes& unpacked, bool& same) {
  z_stream stream{};
  Check(inflateInit(&stream) == Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(movie.data() + 8));
  stream.avail_in = static_cast<uInt>(movie.size() - 8);
  same = unpacked.size() == std::uint64_t{length} + 8;
  std::uint64_t total = 0;
  char piece[1 << 16];
  int result = Z_OK;
  while (result == Z_OK && total <= length) {
    stream.next_out = reinterpret_cast<Bytef*>(piece);
    stream.avail_out = sizeof piece;
    result = inflate(&stream, Z_NO_FLUSH);
    const std::size_t got = sizeof piece - stream.avail_out;
    same = same && total + got <= length && unpacked.compare(8 + total, got, piece, got) == 0;
    total += got;
  }
  inflateEnd(&stream);
  return result == Z_STREAM_END && total == length && stream.avail_in == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  HoldEndingSignals();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes movie(reinterpret_cast<const char*>(data), size);
  const std::string path = Folder() + "/movie.swf";
  WriteWhole(path, movie);
  const char* argv[] = {"Kestrune-unpack", path.c_str(), nullptr};
  std::ostringstream out;
  int status = 1;
  {
    const FuzzerSignalsKept kept;
    status = UnpackMain(2, argv, out);
  }
  const Bytes after = ReadWhole(path);

  const std::string said = "Kestrune-unpack: ";
  Check(out.str().compare(0, said.size(), said) == 0);
  Check(status == 0 || status == 1);
  const bool uncompressed = size >= 8 && movie.compare(0, 3, "FWS") == 0;
  if (status == 1 || uncompressed) {
    Check(after == movie);
  }
  if (uncompressed) {
    Check(status == 0);
    Check(out.str() == said + "\"" + path + "\" is already uncompressed; it is left as it is.\n");
  } else if (status == 0) {
    Check(out.str() == said + "Done.\n");
    Check(size >= 8 && (movie.compare(0, 3, "CWS") == 0 || movie.compare(0, 3, "ZWS") == 0));
    const std::uint32_t length = FileLength(movie);
    Check(length >= 8);
    Check(after.size() == length);
    Check(after.compare(0, 8, "FWS" + movie.substr(3, 5)) == 0);
  }
  if (size >= 8 && movie.compare(0, 3, "CWS") == 0 && FileLength(movie) >= 8) {
    bool same = false;
    const bool whole = ZlibInflates(movie, FileLength(movie) - 8, after, same);
    Check(whole == (status == 0));
    Check(!whole || same);
  }
  Check(EntriesIn(Folder()) == 1);  // nothing left beside the movie
  unlink(path.c_str());
  return 0;
}
