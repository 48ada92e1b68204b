#include "tool/driver.h"

#include <cstdint>
#include <new>

#include "swf/frame_header.h"
#include "swf/movie_header.h"
#include "tool/header_argument.h"
#include "tool/movie_file.h"

namespace {

constexpr char kPrefix[] = "Kestrune: ";

// Every message is flushed as it is printed, so that a script reading the output sees each
// line when it happens. False when it could not be written.
bool Say(std::ostream& out, const char* message) {
  out << kPrefix << message;
  return static_cast<bool>(out.flush());
}

int Fail(std::ostream& out, const char* message) {
  Say(out, message);
  return 1;
}

// A failure about the movie: the text around the path as the user gave it.
int FailWithPath(std::ostream& out, const char* before, const char* path, const char* after) {
  out << kPrefix << before << path << after;
  out.flush();
  return 1;
}

bool PrintGenerated(std::ostream& out, const ByteBuffer& bytes) {
  constexpr char kHexDigits[] = "0123456789ABCDEF";
  out << kPrefix << "Generated";
  for (std::uint8_t byte : bytes) {
    out << ' ' << kHexDigits[byte >> 4] << kHexDigits[byte & 0x0F];
  }
  out << '\n';
  return static_cast<bool>(out.flush());
}

// The new header fields keep their length: only they are rewritten, in place. Otherwise the
// movie is replaced by its first eight bytes with FileLength adjusted, the new fields, and
// everything after the old fields.
WriteResult WriteNewMovie(MovieFile& movie, const ByteBuffer& new_header,
                          std::uint64_t body_offset) {
  if (new_header.size() == body_offset) {
    return RewriteInPlace(movie, new_header.data() + kFrameSizeOffset,
                          new_header.size() - kFrameSizeOffset, kFrameSizeOffset);
  }
  return ReplaceMovie(movie, [&](MovieStreams& streams) {
    if (!PutBytes(streams, new_header.data(), new_header.size())) {
      return WriteResult::kWriteFailed;
    }
    switch (PutOldBytes(streams, body_offset, streams.old_size - body_offset)) {
      case CopyResult::kCopied:
        return WriteResult::kWritten;
      case CopyResult::kReadFailed:
        return WriteResult::kReadFailed;
      case CopyResult::kWriteFailed:
      case CopyResult::kNotOffered:
        break;
    }
    return WriteResult::kWriteFailed;
  });
}

int RewriteMovie(const char* path, std::int32_t xres, std::int32_t yres, std::int32_t fps,
                 MovieFile& movie, std::ostream& out) {
  if (!OpenMovie(path, movie)) {
    return FailWithPath(out, "Couldn't open \"", path, "\".\n");
  }
  if (!ReadMovieHead(movie)) {
    return FailWithPath(out, "Couldn't read \"", path, "\".\n");
  }
  switch (CheckMovieHeader(movie.head, movie.head_length, movie.open.facts.size)) {
    case HeaderCheck::kNotUncompressedSwf:
      return Fail(out, "Sorry. Kestrune only supports uncompressed SWFs.\n");
    case HeaderCheck::kIncomplete:
      return FailWithPath(out, "\"", path, "\" is not a complete SWF movie.\n");
    case HeaderCheck::kComplete:
      break;
  }

  const ByteBuffer frame_header = EncodeFrameHeader(xres, yres, fps);
  if (!PrintGenerated(out, frame_header)) {
    return 1;  // nobody would learn what was written: leave the movie alone
  }
  if (!MovieIsWritable(movie)) {
    return FailWithPath(out, "Couldn't open \"", path, "\" for writing.\n");
  }
  const ByteBuffer new_header = BuildNewHeader(movie.head, frame_header);
  switch (WriteNewMovie(movie, new_header, BodyOffset(movie.head))) {
    case WriteResult::kReadFailed:
      return FailWithPath(out, "Couldn't read \"", path, "\".\n");
    case WriteResult::kWriteFailed:
    case WriteResult::kContentRefused:
      return FailWithPath(out, "Couldn't write \"", path, "\".\n");
    case WriteResult::kWritten:
      break;
  }
  // The movie holds the new header whether or not this line reaches anyone.
  Say(out, "Done.\n");
  return 0;
}

}  // namespace

int RunKestrune(int argc, const char* const argv[], std::ostream& out) {
  PrepareMovieRun();
  std::int32_t xres = 0;
  std::int32_t yres = 0;
  std::int32_t fps = 0;
  if (argc < 3 || !ParseHeaderArgument(argv[1], xres, yres, fps)) {
    return Fail(out, "Syntax: Kestrune xres:yres:fps filename.swf\n");
  }
  if (xres > kMaxFramePixels || yres > kMaxFramePixels) {
    return Fail(out, "Sorry. The frame size can be at most 53687091 pixels.\n");
  }
  if (fps > kMaxFrameRate) {
    return Fail(out, "Sorry. The frame rate can be at most 255 frames per second.\n");
  }

  const char* path = argv[2];
  MovieFile movie;
  int status = 1;
  try {
    status = RewriteMovie(path, xres, yres, fps, movie, out);
  } catch (const std::bad_alloc&) {
    status = FailWithPath(out, "Not enough memory to rewrite \"", path, "\".\n");
  }
  CloseMovie(movie);
  return status;
}
