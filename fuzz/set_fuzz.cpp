// Runs the whole of Kestrune-set on a command line and a movie from the input, on an in-memory
// disk, and checks that the movie ends as asked or as it was, with the status and the line saying
// which: status 1 leaves the movie byte for byte; status 0 leaves it as it was where the line says
// nothing was written, and otherwise in its own form, decoding (zlib alone for CWS) to a movie
// with exactly the asked fields and, where no colour was asked, the old tags byte for byte. The
// clean disk never leaves a movie neither (status 2), and nothing is left beside it.
//
// Input: a byte that picks the command line, a byte that says how the movie is stored (modulo 3:
// as it is, its bytes after the first eight deflated into a CWS movie, or encoded into a ZWS one),
// a byte k, then k % 17 bytes of the argument some command lines take, then the movie.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/command_line.h"
#include "fuzz/fake_disk.h"
#include "swf/compressed_header.h"
#include "swf/compression.h"
#include "swf/first_frame.h"
#include "swf/frame_fields.h"
#include "tool/set_options.h"

namespace {

// The most a decode here holds: far above any movie the fuzzer's inputs unpack to.
constexpr std::uint64_t kLongestDecoded = std::uint64_t{64} << 20;

const std::vector<Form> kForms = {
    {"--rate", kArgumentWord, kMovieWord},
    {"--size", kArgumentWord, kMovieWord},
    {"--background", kArgumentWord, kMovieWord},
    {"--swf-version", kArgumentWord, kMovieWord},
    {"--fix-length", kMovieWord},
    {"--fix-length", "--background", kArgumentWord, kMovieWord},
    {"--rate", "29.97", "--size", kArgumentWord, "--swf-version", "13", kMovieWord},
    {"-n", "--size", "800x600", "--background", kArgumentWord, kMovieWord},
    {"--json", "--rate", kArgumentWord, "--fix-length", kMovieWord},
    {"--rate", "30", kMovieWord, kMovieWord},
    {"-T", "3", "--size", kArgumentWord, "--rate", "12", kMovieWord},
    {"--background", "000000", "--size", "2000x1500", "--fix-length", "--", kMovieWord},
    {"--dry-run", "--fix-length", "--swf-version", kArgumentWord, kMovieWord},
    {kArgumentWord, kMovieWord},
    {"--help"},
    {"--rate", "30"},
};

std::uint32_t FileLength(const Bytes& movie) {
  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i) {
    length = length << 8 | static_cast<std::uint8_t>(movie[4 + static_cast<std::size_t>(i)]);
  }
  return length;
}

bool IsForm(const Bytes& movie, const char* signature, std::size_t header_length) {
  return movie.size() >= header_length && movie.compare(0, 3, signature) == 0;
}

// The movie stored as the input's byte says.
Bytes Stored(const Bytes& movie, std::uint8_t how) {
  if (how % 3 == 0 || movie.size() < kMovieHeaderLength) {
    return movie;
  }
  const Bytes body = movie.substr(kMovieHeaderLength);
  if (how % 3 == 1) {
    uLongf length = compressBound(static_cast<uLong>(body.size()));
    Bytes packed(length, '\0');
    Check(compress2(reinterpret_cast<Bytef*>(&packed[0]), &length,
                    reinterpret_cast<const Bytef*>(body.data()), static_cast<uLong>(body.size()),
                    9) == Z_OK);
    packed.resize(length);
    return "CWS" + movie.substr(3, 5) + packed;
  }
  std::size_t at = 0;
  Bytes packed;
  const ByteReader read = [&](std::uint8_t* data, std::size_t capacity, std::size_t& got) {
    got = std::min(capacity, body.size() - at);
    std::copy_n(body.data() + at, got, data);
    at += got;
    return true;
  };
  const ByteWriter write = [&](const std::uint8_t* data, std::size_t length) {
    packed.append(reinterpret_cast<const char*>(data), length);
    return true;
  };
  LzmaEncoded encoded;
  Check(EncodeLzma(read, write, body.size(), encoded) == CodecResult::kOk);
  const ZwsHeader header =
      BuildZwsHeader(static_cast<std::uint8_t>(movie[3]), FileLength(movie),
                     static_cast<std::uint32_t>(encoded.compressed_length), encoded.properties);
  return Bytes(header.begin(), header.end()) + packed;
}

// The body of a CWS movie, inflated by zlib alone: false unless it is one zlib stream that ends
// where the file does.
bool Inflated(const Bytes& movie, Bytes& body) {
  z_stream stream{};
  Check(inflateInit(&stream) == Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(movie.data() + kMovieHeaderLength));
  stream.avail_in = static_cast<uInt>(movie.size() - kMovieHeaderLength);
  char piece[1 << 16];
  int result = Z_OK;
  while (result == Z_OK && body.size() <= kLongestDecoded) {
    stream.next_out = reinterpret_cast<Bytef*>(piece);
    stream.avail_out = sizeof piece;
    result = inflate(&stream, Z_NO_FLUSH);
    body.append(piece, sizeof piece - stream.avail_out);
  }
  inflateEnd(&stream);
  return result == Z_STREAM_END && stream.avail_in == 0;
}

// The body of a ZWS movie, to FileLength - 8 bytes, as its header's fields give it.
bool DecodedLzma(const Bytes& movie, Bytes& body) {
  ZwsFields fields;
  const auto* head = reinterpret_cast<const std::uint8_t*>(movie.data());
  if (ReadZwsFields(head, fields) != ZwsCheck::kValid || FileLength(movie) < kMovieHeaderLength ||
      FileLength(movie) - kMovieHeaderLength > kLongestDecoded) {
    return false;
  }
  std::size_t at = kZwsHeaderLength;
  const ByteReader read = [&](std::uint8_t* data, std::size_t capacity, std::size_t& got) {
    got = std::min(capacity, movie.size() - at);
    std::copy_n(movie.data() + at, got, data);
    at += got;
    return true;
  };
  const ByteWriter write = [&](const std::uint8_t* data, std::size_t length) {
    body.append(reinterpret_cast<const char*>(data), length);
    return true;
  };
  return DecodeLzma(read, write, fields.properties, fields.compressed_length,
                    FileLength(movie) - kMovieHeaderLength) == CodecResult::kOk;
}

// The uncompressed movie: its eight first bytes, as FWS, then its decoded body.
bool Uncompressed(const Bytes& movie, Bytes& uncompressed) {
  Bytes body;
  if (IsForm(movie, "FWS", kMovieHeaderLength)) {
    uncompressed = movie;
    return true;
  }
  if (!(IsForm(movie, "CWS", kMovieHeaderLength) ? Inflated(movie, body)
        : IsForm(movie, "ZWS", kZwsHeaderLength) ? DecodedLzma(movie, body)
                                                 : false)) {
    return false;
  }
  uncompressed = "FWS" + movie.substr(3, 5) + body;
  return true;
}

struct Frame {
  FrameFields fields;
  std::size_t tags = 0;  // where the first tag begins
};

bool ReadFrame(const Bytes& movie, Frame& frame) {
  if (movie.size() <= kMovieHeaderLength ||
      !ReadFrameFields(reinterpret_cast<const std::uint8_t*>(movie.data()) + kMovieHeaderLength,
                       movie.size() - kMovieHeaderLength, frame.fields)) {
    return false;
  }
  const unsigned bits = static_cast<std::uint8_t>(movie[kMovieHeaderLength]) >> 3;
  frame.tags = kMovieHeaderLength + (5 + 4 * bits + 7) / 8 + kFrameRateLength + kFrameCountLength;
  return true;
}

// The colour of the first frame's SetBackgroundColor, where it has one.
bool Background(const Bytes& movie, std::size_t tags, RgbColour& colour) {
  BackgroundSearch search(tags, movie.size());
  search.Feed(reinterpret_cast<const std::uint8_t*>(movie.data()) + tags, movie.size() - tags);
  search.End();
  colour = search.colour();
  return search.state() == BackgroundSearchState::kFound;
}

bool Said(const std::string& out, const std::string& words) {
  return out.find("; " + words + ".\n") != std::string::npos ||
         out.find(": " + words + ".\n") != std::string::npos ||
         out.find("\"done\":\"" + words + "\"") != std::string::npos;
}

// A movie that status 0 says was changed: in its own form, with the asked fields, and the rest
// as it was.
void CheckChanged(const SetSettings& settings, const Bytes& movie, const Bytes& after,
                  bool in_place) {
  Check(after.size() >= kMovieHeaderLength && after.compare(0, 3, movie, 0, 3) == 0);
  const bool lzma = IsForm(after, "ZWS", kZwsHeaderLength);
  if (lzma) {
    Check(after.compare(kZwsPropertiesOffset, kLzmaPropertiesLength, movie, kZwsPropertiesOffset,
                        kLzmaPropertiesLength) == 0);
  }
  Bytes before;
  Bytes now;
  if (!IsForm(after, "FWS", kMovieHeaderLength) && in_place) {
    // A change in place of a compressed movie's header writes only the header's fields and reads
    // no more of its body than the first frame's fields, or with --fix-length all of it: a body
    // whose FileLength was wrong stays so behind a new version.
    const std::size_t header = lzma ? kZwsPropertiesOffset : kMovieHeaderLength;
    Check(after.size() == movie.size() &&
          after.compare(header, Bytes::npos, movie, header, Bytes::npos) == 0);
    Check(!settings.fix_length || (Uncompressed(after, now) && FileLength(after) == now.size()));
    Check(static_cast<std::uint8_t>(after[3]) ==
          (settings.set_version ? settings.version : static_cast<std::uint8_t>(movie[3])));
    return;
  }
  Check(Uncompressed(after, now));
  const bool compressed = !IsForm(after, "FWS", kMovieHeaderLength);
  if (settings.fix_length || compressed) {
    Check(FileLength(after) == now.size());
  } else {
    Check(FileLength(after) - FileLength(movie) ==
          static_cast<std::uint32_t>(after.size() - movie.size()));
  }
  const auto version = static_cast<std::uint8_t>(after[3]);
  Check(version == (settings.set_version ? settings.version : static_cast<std::uint8_t>(movie[3])));
  Frame frame;
  Check(ReadFrame(now, frame));
  if (settings.set_rate) {
    Check(frame.fields.frame_rate == settings.rate);
  }
  const FrameRect& rect = frame.fields.frame_size;
  if (settings.set_size) {
    Check(std::int64_t{rect.x_max} - rect.x_min == std::int64_t{settings.width} * 20);
    Check(std::int64_t{rect.y_max} - rect.y_min == std::int64_t{settings.height} * 20);
  }
  RgbColour colour{};
  if (settings.set_background) {
    Check(Background(now, frame.tags, colour) && colour == settings.background);
  }
  // The old movie, decoded as its fields say (a wrong FileLength of a compressed movie that
  // --fix-length put right may keep it from decoding).
  Frame old;
  if (!Uncompressed(movie, before) || !ReadFrame(before, old)) {
    Check(settings.fix_length);
    return;
  }
  if (settings.set_size) {
    Check(rect.x_min == old.fields.frame_size.x_min && rect.y_min == old.fields.frame_size.y_min);
  }
  Check(frame.fields.frame_count == old.fields.frame_count);
  const Bytes tags = now.substr(frame.tags);
  const Bytes old_tags = before.substr(old.tags);
  if (!settings.set_background) {
    Check(tags == old_tags);
    return;
  }
  // The colour replaced where it was, or a SetBackgroundColor of five bytes added.
  Check(tags.size() == old_tags.size() || tags.size() == old_tags.size() + 5);
  if (tags.size() == old_tags.size()) {
    std::size_t differ = 0;
    for (std::size_t i = 0; i < tags.size(); ++i) {
      differ += tags[i] != old_tags[i] ? 1 : 0;
    }
    Check(differ <= 3);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) {
    return 0;
  }
  const std::size_t argument_length = std::min<std::size_t>(data[2] % 17, size - 3);
  const std::string argument(reinterpret_cast<const char*>(data + 3), argument_length);
  if (argument.find('\0') != std::string::npos) {
    return 0;  // a command line holds no NUL
  }
  const Bytes raw(reinterpret_cast<const char*>(data + 3 + argument_length),
                  size - 3 - argument_length);
  const Bytes movie = Stored(raw, data[1]);
  const std::string path = "movie.swf";
  NewDisk();
  WriteWhole(path, movie);
  const std::vector<std::string> words = PickWords(kForms, data[0], path, argument);
  const std::vector<const char*> argv = Argv("Kestrune-set", words);
  const int argc = static_cast<int>(argv.size() - 1);
  std::ostringstream said;
  const int status = SetMain(argc, argv.data(), said, Disk());
  const std::string out = said.str();
  const Bytes after = ReadWhole(path);
  Check(Entries() == 1);  // nothing left beside the movie
  Check(status == 0 || status == 1);
  Check(!out.empty() && out.back() == '\n');

  const SetCommand command = ParseSetCommandLine(argc, argv.data());
  const bool runs = command.command.verdict == Verdict::kRun && command.refusal.empty();
  if (!runs || status == 1 || command.command.settings.dry_run) {
    Check(after == movie);
    const Verdict verdict = command.command.verdict;
    Check(runs || status == (verdict == Verdict::kHelp || verdict == Verdict::kVersion ? 0 : 1));
    return 0;
  }
  const SetSettings& settings = command.command.settings;
  if (settings.files.size() == 2) {
    Check(out.find("\"movie.swf\" is the same file as \"movie.swf\"; it is done once.") !=
          std::string::npos);
  }
  if (Said(out, "already as asked")) {
    Check(after == movie);
    return 0;
  }
  const bool in_place = Said(out, "changed in place");
  Check(in_place || Said(out, "rewritten"));
  CheckChanged(settings, movie, after, in_place);
  return 0;
}
