// Runs the whole of Kestrune-unpack on arbitrary file contents, on an in-memory disk, and checks
// what it leaves: either the uncompressed movie, exactly "FWS", the old Version and FileLength
// and FileLength - 8 bytes of body, or the file untouched (refused, or already uncompressed);
// never more than FileLength bytes, and nothing left beside the movie. For CWS movies zlib
// itself is the judge of which succeed and of their every byte.
//
// The command line comes from the input too: a first byte picks one of the forms below. With
// --help or --version the program only answers them; --recover with the movie finds no
// interrupted run to undo; any other form than the movie alone is a usage error. In all of them
// the movie is left as it was.
//
// Input: the byte that picks the command line, then the movie.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/command_line.h"
#include "fuzz/fake_disk.h"
#include "tool/companion_options.h"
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

const std::vector<Form> kForms = {
    {kMovieWord},
    {"--recover", kMovieWord},
    {"--help"},
    {"--version"},
    {},
    {kMovieWord, kMovieWord},
    {"--recover"},
    {kMovieWord, "--help"},
    {"--recover", "--version", kMovieWord},
    {"--lzma", kMovieWord},
    {"--recover", kMovieWord, kMovieWord},
};

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Checks what a form other than the movie alone prints, and its status.
void CheckOtherForm(const std::vector<std::string>& words, const std::string& path,
                    const std::string& out, int status) {
  const std::string said = "Kestrune-unpack: ";
  const auto help = std::find(words.begin(), words.end(), "--help");
  const auto version = std::find(words.begin(), words.end(), "--version");
  if (help < version) {
    Check(out.compare(0, 24, "Syntax: Kestrune-unpack ") == 0);
    Check(EndsWith(out, "\nman Kestrune-unpack lists every message and status.\n"));
    Check(status == 0);
  } else if (version != words.end()) {
    Check(out == std::string("Kestrune-unpack (Kestrune) ") + ProjectVersion() + "\n");
    Check(status == 0);
  } else if (words == std::vector<std::string>{"--recover"} ||
             words == std::vector<std::string>{"--recover", "--"}) {
    // --recover alone tidies the state folder: here an empty one, or none.
    Check(out.compare(0, said.size() + 17, said + "The state folder ") == 0);
    Check(EndsWith(out, " holds no journal.\n"));
    Check(status == 0);
  } else if (words.size() == 2 && words[0] == "--recover" && words[1] == path) {
    Check(out == said + "\"" + path + "\" has no interrupted run to undo; it is left as it is.\n");
    Check(status == 0);
  } else {
    // An argument that begins with "-" and is no option of the program is named after the
    // Syntax line.
    const auto unknown = std::find_if(words.begin(), words.end(), [](const std::string& word) {
      return word.size() > 1 && word[0] == '-' && word != "--recover";
    });
    const std::string named =
        unknown == words.end() ? "" : said + "Unknown option \"" + *unknown + "\".\n";
    Check(out == said + "Syntax: Kestrune-unpack [--recover] filename.swf\n" + named);
    Check(status == 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const Bytes movie(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string path = "movie.swf";
  NewDisk();
  WriteWhole(path, movie);
  const std::vector<std::string> words = PickWords(kForms, data[0], path);
  const std::vector<const char*> argv = Argv("Kestrune-unpack", words);
  std::ostringstream out;
  const int status = UnpackMain(static_cast<int>(argv.size() - 1), argv.data(), out, Disk());
  const Bytes after = ReadWhole(path);
  Check(Entries() == 1);  // nothing left beside the movie

  if (words != std::vector<std::string>{path}) {
    CheckOtherForm(words, path, out.str(), status);
    Check(after == movie);
    return 0;
  }

  const std::string said = "Kestrune-unpack: ";
  Check(out.str().compare(0, said.size(), said) == 0);
  Check(status == 0 || status == 1);
  const bool uncompressed = movie.size() >= 8 && movie.compare(0, 3, "FWS") == 0;
  if (status == 1 || uncompressed) {
    Check(after == movie);
  }
  if (uncompressed) {
    Check(status == 0);
    Check(out.str() == said + "\"" + path + "\" is already uncompressed; it is left as it is.\n");
  } else if (status == 0) {
    Check(out.str() == said + "Done.\n");
    Check(movie.size() >= 8 &&
          (movie.compare(0, 3, "CWS") == 0 || movie.compare(0, 3, "ZWS") == 0));
    const std::uint32_t length = FileLength(movie);
    Check(length >= 8);
    Check(after.size() == length);
    Check(after.compare(0, 8, "FWS" + movie.substr(3, 5)) == 0);
  }
  if (movie.size() >= 8 && movie.compare(0, 3, "CWS") == 0 && FileLength(movie) >= 8) {
    bool same = false;
    const bool whole = ZlibInflates(movie, FileLength(movie) - 8, after, same);
    Check(whole == (status == 0));
    Check(!whole || same);
  }
  return 0;
}
