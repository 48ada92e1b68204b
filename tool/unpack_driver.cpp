#include "tool/unpack_driver.h"

#include <cstdint>
#include <string>

#include "file/movie_file.h"
#include "swf/compressed_header.h"
#include "swf/compression.h"
#include "tool/codec_streams.h"
#include "tool/messages.h"
#include "tool/movie_checks.h"
#include "tool/movie_run.h"
#include "tool/terminal_progress.h"

namespace {

constexpr char kProgram[] = "Kestrune-unpack";

// Every writing run puts back what an interrupted one left half rewritten before its own work;
// this run does nothing else.
int Recover(const char* path, const MovieFile& movie, std::ostream& out) {
  if (!movie.interrupted_run_undone) {
    Say(out, kProgram, Quoted(path) + " has no interrupted run to undo; it is left as it is.\n");
  }
  return 0;
}

int Unpack(const char* path, MovieFile& movie, std::ostream& out) {
  const Classified classified = ClassifyOpenedMovie(movie, path);
  if (!classified.refusal.empty()) {
    return Fail(out, kProgram, classified.refusal);
  }
  const MovieKind kind = classified.kind;
  if (kind == MovieKind::kUncompressed) {
    Say(out, kProgram, Quoted(path) + " is already uncompressed; it is left as it is.\n");
    return 0;
  }
  ZwsFields zws;
  std::uint32_t body_length = 0;
  const std::string refusal = CheckFields(movie, kind, zws, body_length);
  if (!refusal.empty()) {
    return Fail(out, kProgram, refusal);
  }
  // Its data may be whole and still too short for the frame fields: Kestrune-info calls such a
  // movie incomplete, and so it is refused here too, before anything is written.
  if (BodyHoldsNoFrameFields(movie, kind, zws)) {
    return Fail(out, kProgram, NotComplete(path));
  }
  const std::uint8_t version = MovieVersion(movie.head);
  const std::uint32_t file_length = MovieFileLength(movie.head);
  CodecResult decoded = CodecResult::kOk;
  TerminalProgress progress(kProgram);
  return ChangeWholeMovie(
      out, kProgram, movie,
      [&](WriterFiles& files) {
        const MovieHeader header = BuildMovieHeader(Compression::kNone, version, file_length);
        // A movie that cannot fit fails before anything is decoded.
        if (!ReserveNewMovie(files, file_length) ||
            !PutBytes(files, header.data(), header.size())) {
          return WriteResult::kWriteFailed;
        }
        const ByteWriter write = NewMovieWriter(files);
        decoded = kind == MovieKind::kZlib
                      ? InflateZlib(OldMovieReader(files, kMovieHeaderLength, progress.OnRead()),
                                    write, body_length)
                      : DecodeLzma(OldMovieReader(files, kZwsHeaderLength, progress.OnRead()),
                                   write, zws.properties, zws.compressed_length, body_length);
        progress.End();  // before any message
        return ToWriteResult(decoded);
      },
      [&] { return DecodeFailure(decoded, path, file_length); });
}

}  // namespace

int RunUnpack(const UnpackSettings& settings, std::ostream& out, FileSystem& fs) {
  const char* path = settings.path;
  if (settings.recover) {
    return RunOnMovie(out, kProgram, path, fs,
                      [&](const MovieFile& movie) { return Recover(path, movie, out); });
  }
  return RunOnMovie(out, kProgram, path, fs,
                    [&](MovieFile& movie) { return Unpack(path, movie, out); });
}
