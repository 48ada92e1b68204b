#include "tool/pack_driver.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "file/movie_file.h"
#include "swf/compressed_header.h"
#include "swf/compression.h"
#include "swf/movie_header.h"
#include "swf/parallel_deflate.h"
#include "tool/codec_streams.h"
#include "tool/companion_options.h"
#include "tool/messages.h"
#include "tool/movie_run.h"
#include "tool/terminal_progress.h"
#include "tool/usable_processors.h"

namespace {

constexpr char kProgram[] = "Kestrune-pack";

CompanionProgram PackProgram() {
  return {kProgram,
          "[--lzma] [--threads N] filename.swf",
          "Compresses the uncompressed (FWS) SWF movie filename.swf in place: with zlib into a\n"
          "CWS movie, or with --lzma into a ZWS movie. Kestrune-unpack turns it back.\n"
          "On a terminal, a run longer than a second shows its progress on standard error.\n",
          {{"--lzma", "compress with LZMA (a ZWS movie, SWF 13 and later) instead of zlib"},
           {"--threads N", "deflate on N threads, 1 to 256 (default: one per processor)"}}};
}

// Why the movie cannot be packed as it is; an empty message when it can.
std::string CheckPackable(const MovieFile& movie, Compression compression) {
  const std::uint32_t file_length = MovieFileLength(movie.head);
  if (file_length != movie.open.facts.size) {
    // A player unpacks exactly FileLength bytes: the movie would come back cut or padded.
    return Quoted(movie.path) + " has a FileLength of " + std::to_string(file_length) +
           " bytes but is " + std::to_string(movie.open.facts.size) +
           " bytes long; it is left as it is.\n";
  }
  const unsigned version = MovieVersion(movie.head);
  if (!VersionAllows(compression, MovieVersion(movie.head))) {
    const bool lzma = compression == Compression::kLzma;
    return std::string("Sorry. A ") + (lzma ? "ZWS" : "CWS") + " movie needs SWF version " +
           std::to_string(FirstVersionFor(compression)) + " or later; " + Quoted(movie.path) +
           " is version " + std::to_string(version) + ".\n";
  }
  return "";
}

CodecResult PackZlib(MovieStreams& streams, std::uint8_t version, std::uint32_t file_length,
                     const ReadProgress& progress, unsigned threads) {
  const MovieHeader header = BuildMovieHeader(Compression::kZlib, version, file_length);
  if (!PutBytes(streams, header.data(), header.size())) {
    return CodecResult::kWriteFailed;
  }
  return DeflateZlibParallel(OldMovieReader(streams, kMovieHeaderLength, progress),
                             NewMovieWriter(streams), file_length - kMovieHeaderLength, threads);
}

// The ZWS header holds the length of the LZMA data, known only at its end: room is made for the
// header first, and it is written once the data is.
CodecResult PackLzma(MovieStreams& streams, std::uint8_t version, std::uint32_t file_length,
                     const ReadProgress& progress) {
  const ZwsHeader room{};
  if (!PutBytes(streams, room.data(), room.size())) {
    return CodecResult::kWriteFailed;
  }
  LzmaEncoded encoded;
  const CodecResult result =
      EncodeLzma(OldMovieReader(streams, kMovieHeaderLength, progress), NewMovieWriter(streams),
                 file_length - kMovieHeaderLength, encoded);
  if (result != CodecResult::kOk) {
    return result;
  }
  const ZwsHeader header =
      BuildZwsHeader(version, file_length, static_cast<std::uint32_t>(encoded.compressed_length),
                     encoded.properties);
  return PutBytesAt(streams, header.data(), header.size(), 0) ? CodecResult::kOk
                                                              : CodecResult::kWriteFailed;
}

std::string EncodeFailure(CodecResult result, const char* path) {
  switch (result) {
    case CodecResult::kOutputTooLarge:
      return Quoted(path) + " is too large to pack with LZMA.\n";
    default:
      // The movie ended early or went on: it changed while it was read.
      return CouldNotRead(path);
  }
}

int Pack(const char* path, Compression compression, unsigned threads, MovieFile& movie,
         std::ostream& out) {
  switch (ClassifyMovie(movie.head, movie.head_length)) {
    case MovieKind::kNotSwf:
      return Fail(out, kProgram, Quoted(path) + " is not an SWF movie.\n");
    case MovieKind::kIncomplete:
      return Fail(out, kProgram, NotComplete(path));
    case MovieKind::kZlib:
    case MovieKind::kLzma:
      Say(out, kProgram, Quoted(path) + " is already compressed; it is left as it is.\n");
      return 0;
    case MovieKind::kUncompressed:
      break;
  }
  // A movie too short for its frame fields is no complete movie, for every program: packed, it
  // would be a compressed movie that Kestrune-unpack and Kestrune-info refuse.
  if (CheckMovieHeader(movie.head, movie.head_length, movie.open.facts.size) !=
      HeaderCheck::kComplete) {
    return Fail(out, kProgram, NotComplete(path));
  }
  const std::string refusal = CheckPackable(movie, compression);
  if (!refusal.empty()) {
    return Fail(out, kProgram, refusal);
  }
  const std::uint8_t version = MovieVersion(movie.head);
  const std::uint32_t file_length = MovieFileLength(movie.head);
  CodecResult encoded = CodecResult::kOk;
  TerminalProgress progress(kProgram);
  return ReplaceWholeMovie(
      out, kProgram, movie,
      [&](MovieStreams& streams) {
        encoded = compression == Compression::kLzma
                      ? PackLzma(streams, version, file_length, progress.OnRead())
                      : PackZlib(streams, version, file_length, progress.OnRead(), threads);
        progress.End();  // before any message
        return ToWriteResult(encoded);
      },
      [&] { return EncodeFailure(encoded, path); });
}

// ---- --threads N: how many threads deflate the movie (zlib only; LZMA packs on one).

constexpr char kThreadsOption[] = "--threads";

// Takes the first "--threads N" among the options before the movie's name out of the arguments
// and sets threads from it; false when N is missing or out of range. Without the option,
// threads is left alone.
bool TakeThreadsOption(std::vector<const char*>& args, unsigned& threads) {
  for (std::size_t i = 1; i < args.size() && LooksLikeAnOption(args[i]); ++i) {
    if (std::strcmp(args[i], kThreadsOption) == 0) {
      if (i + 1 == args.size() || !ParseThreadCount(args[i + 1], kMostDeflateThreads, threads)) {
        return false;
      }
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                 args.begin() + static_cast<std::ptrdiff_t>(i + 2));
      return true;
    }
  }
  return true;
}

unsigned DefaultThreads() {
  return std::min(UsableProcessors(), kMostDeflateThreads);
}

}  // namespace

int RunPack(int argc, const char* const argv[], std::ostream& out, FileSystem& fs) {
  fs.process().PrepareProcess();
  int answered = 0;
  if (AnswerCommonOption(PackProgram(), argc, argv, out, answered)) {
    return answered;
  }
  // --threads N is taken out first, and the rest is read as if it had not been given.
  std::vector<const char*> args(argv, argv + argc);
  unsigned threads = DefaultThreads();
  if (!TakeThreadsOption(args, threads)) {
    return Fail(out, kProgram, kThreadsRefused);
  }
  argc = static_cast<int>(args.size());
  argv = args.data();

  Compression compression = Compression::kZlib;
  const char* path = nullptr;
  if (argc == 2) {
    path = argv[1];
  } else if (argc == 3 && std::strcmp(argv[1], "--lzma") == 0) {
    compression = Compression::kLzma;
    path = argv[2];
  }
  if (path == nullptr || LooksLikeAnOption(path)) {
    return Fail(out, kProgram, SyntaxLine(PackProgram()));
  }
  return RunOnMovie(out, kProgram, path, fs,
                    [&](MovieFile& movie) { return Pack(path, compression, threads, movie, out); });
}
