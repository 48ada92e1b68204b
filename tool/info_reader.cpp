#include "tool/info_reader.h"

#include <new>

#include "file/journal.h"
#include "file/movie.h"
#include "file/new_movie.h"
#include "file/write_check.h"
#include "swf/compressed_header.h"
#include "swf/compression.h"
#include "tool/codec_streams.h"
#include "tool/messages.h"
#include "tool/movie_checks.h"

namespace {

// A movie that changes while it is read is read once more, and what that read gives is told.
constexpr int kReadTries = 2;

bool Fails(std::string& error, const std::string& message) {
  error = message;
  return false;
}

void Report(MovieInfo& info, Problem problem, const std::string& reason) {
  info.problems.push_back(problem);
  if (!reason.empty()) {
    info.reasons.push_back(reason);
  }
}

Problem ProblemOf(CodecResult result) {
  switch (result) {
    case CodecResult::kTruncated:
    case CodecResult::kTooShort:
      return Problem::kTruncated;
    case CodecResult::kTooLong:
      return Problem::kTooLong;
    case CodecResult::kTrailingData:
      return Problem::kTrailingBytes;
    default:
      return Problem::kDamaged;
  }
}

// An uncompressed movie: its fields are stored as they are, mostly within the head already read.
bool ReadUncompressed(const Movie& movie, const WriterFiles& files, bool check, MovieInfo& info,
                      std::string& error) {
  const char* path = movie.path();
  bool read = ReadFrameFields(movie.head() + kFrameSizeOffset,
                              movie.head_length() - kFrameSizeOffset, info.frame);
  if (!read && info.file_size > movie.head_length()) {
    std::uint8_t fields[kLongestFrameFields];
    std::size_t got = 0;
    if (!OldMovieReader(files, kFrameSizeOffset)(fields, sizeof fields, got)) {
      return Fails(error, CouldNotRead(path));
    }
    read = ReadFrameFields(fields, got, info.frame);
  }
  if (!read) {
    return Fails(error, NotComplete(path));
  }
  if (info.file_length != info.file_size) {
    Report(info, Problem::kFileLengthMismatch,
           Quoted(path) + " has a FileLength of " + std::to_string(info.file_length) +
               " bytes but is " + std::to_string(info.file_size) + " bytes long.\n");
    if (check) {
      Report(info,
             info.file_size < info.file_length ? Problem::kTruncated : Problem::kTrailingBytes, "");
    }
  }
  return true;
}

ByteWriter DiscardingWriter() {
  return [](const std::uint8_t* /*data*/, std::size_t /*length*/) { return true; };
}

// A compressed movie: only the first bytes of its body are decoded for the fields, and with
// check the whole body, into nothing, as Kestrune-unpack would decode it.
bool ReadCompressed(const Movie& movie, MovieKind kind, const WriterFiles& files, bool check,
                    MovieInfo& info, std::string& error) {
  const char* path = movie.path();
  ZwsFields zws;
  std::uint32_t body_length = 0;
  const std::string refusal = CheckFields(movie, kind, zws, body_length);
  if (!refusal.empty()) {
    return Fails(error, refusal);
  }
  const bool zlib = kind == MovieKind::kZlib;
  const std::uint64_t body_offset = zlib ? kMovieHeaderLength : kZwsHeaderLength;
  std::uint8_t fields[kLongestFrameFields];
  std::size_t got = 0;
  const CodecResult decoded = DecodeBodyHead(files, kind, zws, fields, sizeof fields, got);
  if (!ReadFrameFields(fields, got, info.frame)) {
    switch (decoded) {
      case CodecResult::kOk:
        return Fails(error, NotComplete(path));
      case CodecResult::kReadFailed:
        return Fails(error, CouldNotRead(path));
      default:
        return Fails(error, DecodeFailure(decoded, path, info.file_length));
    }
  }
  if (!check) {
    return true;
  }
  const ByteReader body = OldMovieReader(files, body_offset);
  const CodecResult whole = zlib ? InflateZlib(body, DiscardingWriter(), body_length)
                                 : DecodeLzma(body, DiscardingWriter(), zws.properties,
                                              zws.compressed_length, body_length);
  switch (whole) {
    case CodecResult::kOk:
      break;
    case CodecResult::kReadFailed:
      return Fails(error, CouldNotRead(path));
    case CodecResult::kOutOfMemory:
      return Fails(error, NotEnoughMemoryToRead(path));
    default:
      Report(info, ProblemOf(whole), DecodeFailure(whole, path, info.file_length));
  }
  return true;
}

bool ReadOpened(FileSystem& fs, const char* path, bool check, Movie& movie, MovieInfo& info,
                std::string& error) {
  if (!movie.OpenToRead(fs, path)) {
    return Fails(error, CouldNotOpen(path));
  }
  // A movie half rewritten is read as its old content, which its journal holds whole.
  const bool pending = OpenPendingJournal(movie);
  if (!movie.ReadHead()) {
    return Fails(error, CouldNotRead(path));
  }
  if (pending) {
    Report(info, Problem::kRewritePending,
           Quoted(path) +
               " is being rewritten, or its rewrite was cut short: what is shown is its old "
               "content, which the next run that writes it puts back.\n");
  }
  const Classified classified = ClassifyOpenedMovie(movie, path);
  if (!classified.refusal.empty()) {
    return Fails(error, classified.refusal);
  }
  const MovieKind kind = classified.kind;
  info.signature = FormOf(kind).signature;
  info.version = MovieVersion(movie.head());
  info.file_length = MovieFileLength(movie.head());
  info.file_size = movie.size();
  const WriterFiles files = movie.OldContent();
  return kind == MovieKind::kUncompressed ? ReadUncompressed(movie, files, check, info, error)
                                          : ReadCompressed(movie, kind, files, check, info, error);
}

}  // namespace

InfoResult ReadMovieInfo(FileSystem& fs, const char* path, bool check) {
  // Read without a lock: where another program replaced or wrote to the movie meanwhile, what
  // was read may be of neither movie, and it is read once more.
  InfoResult result;
  for (int attempt = 0; attempt < kReadTries; ++attempt) {
    Movie movie;
    result = InfoResult();
    try {
      result.read = ReadOpened(fs, path, check, movie, result.info, result.error);
    } catch (const std::bad_alloc&) {
      result.read = Fails(result.error, NotEnoughMemoryToRead(path));
    }
    if (StillAsOpened(movie)) {
      break;
    }
  }
  return result;
}
