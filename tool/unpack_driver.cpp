#include "tool/unpack_driver.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "file/movie_file.h"
#include "swf/compressed_header.h"
#include "swf/compression.h"
#include "tool/codec_streams.h"
#include "tool/companion_options.h"
#include "tool/messages.h"
#include "tool/movie_checks.h"
#include "tool/movie_run.h"
#include "tool/terminal_progress.h"

namespace {

constexpr char kProgram[] = "Kestrune-unpack";

constexpr char kRecoverOption[] = "--recover";

CompanionProgram UnpackProgram() {
  return {kProgram,
          "[--recover] filename.swf",
          "Turns the compressed (CWS or ZWS) SWF movie filename.swf, in place, into the\n"
          "uncompressed (FWS) movie it holds. Kestrune-pack compresses it again.\n"
          "On a terminal, a run longer than a second shows its progress on standard error.\n",
          {{kRecoverOption,
            "only put back what an interrupted run left half rewritten; change nothing else"}}};
}

// Every writing run puts back what an interrupted one left half rewritten before its own work;
// this run does nothing else.
int Recover(const char* path, const MovieFile& movie, std::ostream& out) {
  if (!movie.interrupted_run_undone) {
    Say(out, kProgram, Quoted(path) + " has no interrupted run to undo; it is left as it is.\n");
  }
  return 0;
}

int Unpack(const char* path, MovieFile& movie, std::ostream& out) {
  const MovieKind kind = ClassifyMovie(movie.head, movie.head_length);
  switch (kind) {
    case MovieKind::kNotSwf:
      return Fail(out, kProgram, Quoted(path) + " is not an SWF movie.\n");
    case MovieKind::kIncomplete:
      return Fail(out, kProgram, NotComplete(path));
    case MovieKind::kUncompressed:
      Say(out, kProgram, Quoted(path) + " is already uncompressed; it is left as it is.\n");
      return 0;
    case MovieKind::kZlib:
    case MovieKind::kLzma:
      break;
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
  return ReplaceWholeMovie(
      out, kProgram, movie,
      [&](MovieStreams& streams) {
        const MovieHeader header = BuildMovieHeader(Compression::kNone, version, file_length);
        // A movie that cannot fit fails before anything is decoded.
        if (!ReserveNewMovie(streams, file_length) ||
            !PutBytes(streams, header.data(), header.size())) {
          return WriteResult::kWriteFailed;
        }
        const ByteWriter write = NewMovieWriter(streams);
        decoded = kind == MovieKind::kZlib
                      ? InflateZlib(OldMovieReader(streams, kMovieHeaderLength, progress.OnRead()),
                                    write, body_length)
                      : DecodeLzma(OldMovieReader(streams, kZwsHeaderLength, progress.OnRead()),
                                   write, zws.properties, zws.compressed_length, body_length);
        progress.End();  // before any message
        return ToWriteResult(decoded);
      },
      [&] { return DecodeFailure(decoded, path, file_length); });
}

}  // namespace

int RunUnpack(int argc, const char* const argv[], std::ostream& out, FileSystem& fs) {
  fs.process().PrepareProcess();
  int answered = 0;
  if (AnswerCommonOption(UnpackProgram(), argc, argv, out, answered)) {
    return answered;
  }

  if (argc == 3 && std::strcmp(argv[1], kRecoverOption) == 0 && !LooksLikeAnOption(argv[2])) {
    const char* path = argv[2];
    return RunOnMovie(out, kProgram, path, fs,
                      [&](const MovieFile& movie) { return Recover(path, movie, out); });
  }
  if (argc != 2 || LooksLikeAnOption(argv[1])) {
    return Fail(out, kProgram, SyntaxLine(UnpackProgram()));
  }
  const char* path = argv[1];
  return RunOnMovie(out, kProgram, path, fs,
                    [&](MovieFile& movie) { return Unpack(path, movie, out); });
}
