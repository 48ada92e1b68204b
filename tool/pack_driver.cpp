#include "tool/pack_driver.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>

#include "file/movie.h"
#include "file/movie_change.h"
#include "file/new_movie.h"
#include "swf/compressed_header.h"
#include "swf/compression.h"
#include "swf/frame_fields.h"
#include "swf/movie_header.h"
#include "swf/parallel_deflate.h"
#include "tool/codec_streams.h"
#include "tool/messages.h"
#include "tool/movie_checks.h"
#include "tool/movie_run.h"
#include "tool/terminal_progress.h"
#include "tool/usable_processors.h"
#include "tool/worker_threads.h"

namespace {

constexpr char kProgram[] = "Kestrune-pack";

// Why the movie cannot be packed as it is; an empty message when it can.
std::string CheckPackable(const Movie& movie, Compression compression) {
  const std::uint32_t file_length = MovieFileLength(movie.head());
  if (file_length != movie.size()) {
    // A player unpacks exactly FileLength bytes: the movie would come back cut or padded.
    return Quoted(movie.path()) + " has a FileLength of " + std::to_string(file_length) +
           " bytes but is " + std::to_string(movie.size()) + " bytes long; it is left as it is.\n";
  }
  const unsigned version = MovieVersion(movie.head());
  if (!VersionAllows(compression, MovieVersion(movie.head()))) {
    const MovieForm& form = FormOf(compression);
    return std::string("Sorry. A ") + form.signature + " movie needs SWF version " +
           std::to_string(form.first_version) + " or later; " + Quoted(movie.path()) +
           " is version " + std::to_string(version) + ".\n";
  }
  return "";
}

CodecResult PackZlib(WriterFiles& files, std::uint8_t version, std::uint32_t file_length,
                     const ReadProgress& progress, unsigned threads) {
  const MovieHeader header = BuildMovieHeader(Compression::kZlib, version, file_length);
  if (!AppendBytes(files, header.data(), header.size())) {
    return CodecResult::kWriteFailed;
  }
  return DeflateZlibParallel(OldMovieReader(files, kMovieHeaderLength, progress),
                             NewMovieWriter(files), file_length - kMovieHeaderLength, threads,
                             SystemThreads());
}

// The ZWS header holds the length of the LZMA data, known only at its end: room is made for the
// header first, and it is written once the data is.
CodecResult PackLzma(WriterFiles& files, std::uint8_t version, std::uint32_t file_length,
                     const ReadProgress& progress) {
  const ZwsHeader room{};
  if (!AppendBytes(files, room.data(), room.size())) {
    return CodecResult::kWriteFailed;
  }
  LzmaEncoded encoded;
  const CodecResult result =
      EncodeLzma(OldMovieReader(files, kMovieHeaderLength, progress), NewMovieWriter(files),
                 file_length - kMovieHeaderLength, encoded);
  if (result != CodecResult::kOk) {
    return result;
  }
  const ZwsHeader header =
      BuildZwsHeader(version, file_length, static_cast<std::uint32_t>(encoded.compressed_length),
                     encoded.properties);
  return OverwriteAppended(files, header.data(), header.size(), 0) ? CodecResult::kOk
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

// The writer of the packed movie: the new header, then the body, compressed.
WriterResult PackMovie(WriterFiles& files, const char* path, Compression compression,
                       unsigned threads, std::uint8_t version, std::uint32_t file_length) {
  TerminalProgress progress(kProgram);
  const CodecResult encoded =
      compression == Compression::kLzma
          ? PackLzma(files, version, file_length, progress.OnRead())
          : PackZlib(files, version, file_length, progress.OnRead(), threads);
  progress.End();  // before any message
  WriterResult written{ToWriteResult(encoded), ""};
  if (written.result == WriteResult::kContentRefused) {
    written.refusal = EncodeFailure(encoded, path);
  }
  return written;
}

// Open, check, change the movie and report.
int Pack(std::ostream& out, FileSystem& fs, const char* path, Compression compression,
         unsigned threads) {
  Movie movie;
  if (!OpenToChange(out, kProgram, fs, path, movie)) {
    return 1;
  }
  const Classified classified = ClassifyOpenedMovie(movie, path);
  if (!classified.refusal.empty()) {
    return Fail(out, kProgram, classified.refusal);
  }
  if (classified.kind != MovieKind::kUncompressed) {
    Say(out, kProgram, Quoted(path) + " is already compressed; it is left as it is.\n");
    return 0;
  }
  // A movie too short for its frame fields, the FrameCount included, is no complete movie, for
  // every program: packed, it would be a compressed movie that Kestrune-unpack and Kestrune-info
  // refuse.
  if (CheckMovieHeader(movie.head(), movie.head_length(), movie.size()) != HeaderCheck::kComplete ||
      movie.size() < BodyOffset(movie.head()) + kFrameCountLength) {
    return Fail(out, kProgram, NotComplete(path));
  }
  const std::string refusal = CheckPackable(movie, compression);
  if (!refusal.empty()) {
    return Fail(out, kProgram, refusal);
  }
  const std::uint8_t version = MovieVersion(movie.head());
  const std::uint32_t file_length = MovieFileLength(movie.head());
  if (!MayWrite(out, kProgram, movie)) {
    return 1;
  }
  const WriteResult written = Replace(movie, [&](WriterFiles& files) {
    return PackMovie(files, path, compression, threads, version, file_length);
  });
  return ReportChange(out, kProgram, movie, written);
}

// How many threads deflate the movie (zlib only; LZMA packs on one): as many as asked, by default
// one per processor.
unsigned DeflateThreads(const PackSettings& settings) {
  return settings.threads != 0 ? settings.threads
                               : std::min(UsableProcessors(), kMostDeflateThreads);
}

}  // namespace

int RunPack(const PackSettings& settings, std::ostream& out, FileSystem& fs) {
  try {
    return Pack(out, fs, settings.path, settings.compression, DeflateThreads(settings));
  } catch (const std::bad_alloc&) {
    return OutOfMemory(out, kProgram, settings.path);
  }
}
