// Runs the whole tool on arbitrary size arguments and file contents, on an in-memory disk, and
// checks the outcome against a model of the run: either a refusal with the movie untouched, or
// the movie as the tests' splice oracle gives it (the first eight bytes with FileLength moved,
// the new fields and the rest unchanged).
//
// The command line comes from the input too: a first byte picks one of the forms below. Kestrune
// reads its first two arguments as the size argument and the movie, and leaves any after them;
// with fewer than two it prints its Syntax line.
//
// Input: the byte that picks the command line, one byte k, then k % 33 bytes of size argument,
// then the movie.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/command_line.h"
#include "fuzz/fake_disk.h"
#include "swf/frame_header.h"
#include "tests/splice_oracle.h"
#include "tool/driver.h"
#include "tool/header_argument.h"

namespace {

std::string Message(const std::string& text) {
  return "Kestrune: " + text;
}

// What the tool must print, and the movie it must leave, for these inputs.
struct Expected {
  std::string out;
  int status = 1;
  Bytes movie;
};

Expected Model(const std::string& argument, const std::string& path, const Bytes& movie) {
  Expected expected;
  expected.movie = movie;
  std::int32_t xres = 0, yres = 0, fps = 0;
  if (!ParseHeaderArgument(argument.c_str(), xres, yres, fps)) {
    expected.out = Message("Syntax: Kestrune xres:yres:fps filename.swf\n");
    return expected;
  }
  if (xres > 53687091 || yres > 53687091) {
    expected.out = Message("Sorry. The frame size can be at most 53687091 pixels.\n");
    return expected;
  }
  if (fps > 255) {
    expected.out = Message("Sorry. The frame rate can be at most 255 frames per second.\n");
    return expected;
  }
  const std::string incomplete = Message("\"" + path + "\" is not a complete SWF movie.\n");
  if (movie.size() < 3) {
    expected.out = incomplete;
    return expected;
  }
  if (movie.compare(0, 3, "FWS") != 0) {
    expected.out = Message("Sorry. Kestrune only supports uncompressed SWFs.\n");
    return expected;
  }
  const std::size_t nbits = movie.size() > 8 ? static_cast<std::uint8_t>(movie[8]) >> 3 : 0;
  const std::size_t rect_length = (5 + 4 * nbits + 7) / 8;
  if (movie.size() < 9 || movie.size() < 10 + rect_length) {
    expected.out = incomplete;
    return expected;
  }
  const ByteBuffer fields = EncodeFrameHeader(xres, yres, fps);
  std::ostringstream out;
  out << Message("Generated");
  for (std::uint8_t byte : fields) {
    static const char kDigits[] = "0123456789ABCDEF";
    out << ' ' << kDigits[byte >> 4] << kDigits[byte & 15];
  }
  out << '\n' << Message("Done.\n");
  expected.out = out.str();
  expected.status = 0;
  const std::vector<std::uint8_t> spliced =
      WithFrameFields(std::vector<std::uint8_t>(movie.begin(), movie.end()), fields);
  expected.movie.assign(spliced.begin(), spliced.end());
  return expected;
}

const std::vector<Form> kForms = {
    {kArgumentWord, kMovieWord},
    {kArgumentWord},
    {},
    {kArgumentWord, kMovieWord, kMovieWord},
    {kArgumentWord, kMovieWord, kArgumentWord},
    {kArgumentWord, kMovieWord, "--help"},
    {"--help", kMovieWord},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::uint8_t form = data[0];
  const std::size_t argument_length = std::min<std::size_t>(data[1] % 33, size - 2);
  std::string argument(reinterpret_cast<const char*>(data + 2), argument_length);
  argument.resize(std::strlen(argument.c_str()));
  const Bytes movie(reinterpret_cast<const char*>(data + 2 + argument_length),
                    size - 2 - argument_length);

  const std::string path = "movie.swf";
  NewDisk();
  WriteWhole(path, movie);
  const std::vector<std::string> words = PickWords(kForms, form, path, argument);
  const std::vector<const char*> argv = Argv("Kestrune", words);
  std::ostringstream out;
  const int status = RunKestrune(static_cast<int>(argv.size() - 1), argv.data(), out, Disk());

  Expected expected;
  if (words.size() < 2) {
    expected.out = Message("Syntax: Kestrune xres:yres:fps filename.swf\n");
    expected.movie = movie;
  } else {
    expected = Model(words[0], path, movie);
  }
  Check(out.str() == expected.out);
  Check(status == expected.status);
  Check(ReadWhole(path) == expected.movie);
  Check(Entries() == 1);  // nothing left beside the movie
  return 0;
}
