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

namespace {

constexpr char kProgram[] = "Kestrune-unpack";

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
  const std::string refusal = CheckFields(movie, kind, zws);
  if (!refusal.empty()) {
    return Fail(out, kProgram, refusal);
  }
  if (!MovieIsWritable(movie)) {
    return Fail(out, kProgram, CouldNotOpenForWriting(path));
  }

  const std::uint8_t version = MovieVersion(movie.head);
  const std::uint32_t file_length = MovieFileLength(movie.head);
  const std::uint64_t body_length = file_length - kMovieHeaderLength;
  CodecResult decoded = CodecResult::kOk;
  const WriteResult written = ReplaceMovie(movie, [&](MovieStreams& streams) {
    const MovieHeader header = BuildMovieHeader(Compression::kNone, version, file_length);
    if (!PutBytes(streams, header.data(), header.size())) {
      return WriteResult::kWriteFailed;
    }
    const ByteWriter write = NewMovieWriter(streams);
    decoded = kind == MovieKind::kZlib
                  ? InflateZlib(OldMovieReader(streams, kMovieHeaderLength), write, body_length)
                  : DecodeLzma(OldMovieReader(streams, kZwsHeaderLength), write, zws.properties,
                               zws.compressed_length, body_length);
    return ToWriteResult(decoded);
  });
  if (written == WriteResult::kContentRefused) {
    return Fail(out, kProgram, DecodeFailure(decoded, path, file_length));
  }
  if (written != WriteResult::kWritten) {
    return Fail(out, kProgram, WriteFailure(written, path));
  }
  Say(out, kProgram, "Done.\n");
  return 0;
}

}  // namespace

int RunUnpack(int argc, const char* const argv[], std::ostream& out) {
  PrepareMovieRun();
  if (argc != 2 || LooksLikeAnOption(argv[1])) {
    return Fail(out, kProgram, "Syntax: Kestrune-unpack filename.swf\n");
  }
  const char* path = argv[1];
  return RunOnMovie(out, kProgram, path,
                    [&](MovieFile& movie) { return Unpack(path, movie, out); });
}
