#include "tool/info_reader.h"

#include <algorithm>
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

// The result is always false, so a caller can set the message and leave in one statement.
bool Fails(std::string& error, const std::string& message) {
  error = message;
  return false;
}

// An empty reason adds no line, so problems and reasons do not match up by index.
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
    case CodecResult::kLengthMismatch:
      return Problem::kCompressedLengthMismatch;
    default:
      return Problem::kDamaged;
  }
}

// The body's bytes, as they are read or decoded, for the first frame's tags and, with check, for
// the whole tag stream. The first frame sees only the first min(body, kFirstFrameBound) bytes, so
// that every form of a movie shows the same first frame.
class BodyTags {
 public:
  BodyTags(std::uint64_t first_tag, std::uint64_t body_length, bool check)
      : first_tag_(first_tag),
        first_frame_(first_tag),
        first_frame_limit_(std::min(body_length, kFirstFrameBound)) {
    if (check) {
      code_.emplace(first_tag);
    }
  }

  void Take(const std::uint8_t* data, std::size_t length) {
    if (!first_frame_.done() && taken_ < first_frame_limit_) {
      first_frame_.Take(data, static_cast<std::size_t>(
                                  std::min<std::uint64_t>(length, first_frame_limit_ - taken_)));
    }
    if (code_) {
      code_->Take(data, length);
    }
    taken_ += length;
  }
  // Whether the first frame has had all the bytes it may look at.
  bool FirstFrameRead() const { return first_frame_.done() || taken_ >= first_frame_limit_; }
  // Whether any more bytes would tell anything.
  bool WantsMore() const { return !FirstFrameRead() || (code_ && !code_->done()); }
  // What a decoder needs to make, at most, for the first frame to have all its bytes: a piece
  // more than it looks at, so that the decoders stop at the writer's refusal and never for
  // having made more than they were told.
  std::uint64_t FirstFrameDecodeLength() const { return first_frame_limit_ + kCodecBufferLength; }
  std::uint64_t first_tag() const { return first_tag_; }
  const FirstFrame& first_frame() const { return first_frame_.first_frame(); }
  std::optional<CodeTags> code() const {
    return code_ ? std::optional<CodeTags>(code_->Finish()) : std::nullopt;
  }

 private:
  std::uint64_t first_tag_;
  FirstFrameReader first_frame_;
  std::uint64_t first_frame_limit_;
  std::optional<CodeTagReader> code_;
  std::uint64_t taken_ = 0;
};

// An FWS movie's stored body: up to length bytes from byte 8 on, read until the tags want no more.
bool FeedStoredBody(const WriterFiles& files, std::uint64_t length, BodyTags& tags) {
  constexpr std::size_t kPieceLength = 16 << 10;
  const ByteReader read = OldMovieReader(files, kMovieHeaderLength);
  std::uint8_t piece[kPieceLength];
  std::uint64_t fed = 0;
  while (fed < length && tags.WantsMore()) {
    std::size_t got = 0;
    if (!read(piece, static_cast<std::size_t>(std::min<std::uint64_t>(kPieceLength, length - fed)),
              got)) {
      return false;
    }
    if (got == 0) {
      break;
    }
    tags.Take(piece, got);
    fed += got;
  }
  return true;
}

// Decodes a CWS or ZWS body no further than its first frame needs. The decoder's verdict on the
// stream is not this read's to give (--check gives it); only a failed read or a lack of memory
// is told.
CodecResult DecodeFirstFrame(const WriterFiles& files, MovieKind kind, const ZwsFields& zws,
                             BodyTags& tags) {
  const bool zlib = kind == MovieKind::kZlib;
  const ByteReader body = OldMovieReader(files, zlib ? kMovieHeaderLength : kZwsHeaderLength);
  const ByteWriter write = [&tags](const std::uint8_t* data, std::size_t length) {
    tags.Take(data, length);
    return !tags.FirstFrameRead();
  };
  const std::uint64_t expected = tags.FirstFrameDecodeLength();
  const CodecResult result =
      zlib ? InflateZlib(body, write, expected)
           : DecodeLzma(body, write, zws.properties, zws.compressed_length, expected);
  return result == CodecResult::kReadFailed || result == CodecResult::kOutOfMemory
             ? result
             : CodecResult::kOk;
}

std::string ByteOffsetText(std::uint64_t body_offset) {
  return std::to_string(kMovieHeaderLength + body_offset);
}

// What the tags say, into info. whole: the body's bytes were all there, up to FileLength, so
// that its end is the tag stream's end.
void JudgeTags(const char* path, const FirstFrame& first_frame, const BodyTags& tags, bool whole,
               MovieInfo& info) {
  info.first_frame = first_frame;
  info.code = tags.code();
  if (!info.code) {
    return;
  }
  const CodeTags& code = *info.code;
  if (whole && code.end == TagStreamEnd::kCutTag) {
    Report(info, Problem::kTagPastEnd,
           Quoted(path) + " ends inside the tag that begins at byte " +
               ByteOffsetText(code.cut_offset) + ".\n");
  } else if (whole && code.end == TagStreamEnd::kNoEndTag) {
    Report(info, Problem::kNoEndTag, Quoted(path) + " ends with no End tag.\n");
  }
  const std::optional<std::uint32_t>& flags = info.first_frame.file_attributes;
  const bool as3_flag = flags && (*flags & file_attribute::kActionScript3) != 0;
  if (as3_flag && code.abc_tags == 0 && whole) {
    Report(info, Problem::kAs3FlagWithoutAbc,
           Quoted(path) +
               " sets the ActionScript 3 flag of its FileAttributes but holds no DoABC tag.\n");
  } else if (!as3_flag && code.abc_tags > 0) {
    Report(info, Problem::kAbcWithoutAs3Flag,
           Quoted(path) +
               " holds DoABC tags but does not set the ActionScript 3 flag of FileAttributes.\n");
  }
}

// An uncompressed movie: its fields are stored as they are, mostly within the head already read,
// and its tags after them, read as far as the first frame or, with check, the End tag.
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
  // The tags end where FileLength says, or where the file does before that.
  const std::uint64_t movie_end = std::min<std::uint64_t>(info.file_length, info.file_size);
  const std::uint64_t body_length =
      movie_end > kMovieHeaderLength ? movie_end - kMovieHeaderLength : 0;
  // The frame fields were read, so the head holds the RECT's first byte.
  BodyTags tags(FirstTagOffset(movie.head()[kFrameSizeOffset]), body_length, check);
  if (!FeedStoredBody(files, body_length, tags)) {
    return Fails(error, CouldNotRead(path));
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
  const bool whole = info.file_size >= info.file_length && body_length >= tags.first_tag();
  JudgeTags(path, tags.first_frame(), tags, whole, info);
  return true;
}

// A read that failed, or too little memory: the movie cannot be shown.
bool FailsToDecode(CodecResult result, const char* path, std::string& error) {
  return Fails(error, result == CodecResult::kOutOfMemory ? NotEnoughMemoryToRead(path)
                                                          : CouldNotRead(path));
}

// A compressed movie: the first bytes of its body are decoded for the fields, then as much as its
// first frame takes; with check the whole body, into the tag readers, as Kestrune-unpack would
// decode it.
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
  const std::uint64_t first_tag = FirstTagOffset(fields[0]);
  BodyTags tags(first_tag, body_length, check);
  if (!check) {
    const CodecResult scanned = DecodeFirstFrame(files, kind, zws, tags);
    if (scanned != CodecResult::kOk) {
      return FailsToDecode(scanned, path, error);
    }
    JudgeTags(path, tags.first_frame(), tags, false, info);
    return true;
  }
  const ByteReader body = OldMovieReader(files, body_offset);
  const ByteWriter write = [&tags](const std::uint8_t* data, std::size_t length) {
    tags.Take(data, length);
    return true;
  };
  const CodecResult whole =
      zlib ? InflateZlib(body, write, body_length)
           : DecodeLzma(body, write, zws.properties, zws.compressed_length, body_length);
  switch (whole) {
    case CodecResult::kOk:
      break;
    case CodecResult::kReadFailed:
    case CodecResult::kOutOfMemory:
      return FailsToDecode(whole, path, error);
    default:
      Report(info, ProblemOf(whole), DecodeFailure(whole, path, info.file_length));
  }
  // Where the whole decoder stopped early, the first frame is read as it is without --check.
  BodyTags first_frame(first_tag, body_length, false);
  if (!tags.FirstFrameRead()) {
    const CodecResult scanned = DecodeFirstFrame(files, kind, zws, first_frame);
    if (scanned != CodecResult::kOk) {
      return FailsToDecode(scanned, path, error);
    }
  }
  const bool stream_whole = whole == CodecResult::kOk || whole == CodecResult::kTrailingData ||
                            whole == CodecResult::kLengthMismatch;
  JudgeTags(path, tags.FirstFrameRead() ? tags.first_frame() : first_frame.first_frame(), tags,
            stream_whole, info);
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
