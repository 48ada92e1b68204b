/*
 * Checks the size argument, then rewrites the frame size and rate in the header of one
 * uncompressed movie. RunKestrune refuses bad arguments before a file is opened and passes the
 * rest to SetHeader, which opens and checks the movie, encodes the new fields and prints them
 * before anything is written. ChangeHeaderFields then picks between a rewrite in place and a
 * replacement of the whole movie. A step that fails ends the run with status 1.
 */
#include "tool/driver.h"

#include <cstdint>
#include <new>
#include <string>

#include "file/movie.h"
#include "file/movie_change.h"
#include "file/new_movie.h"
#include "swf/frame_header.h"
#include "swf/movie_header.h"
#include "tool/header_argument.h"
#include "tool/messages.h"
#include "tool/movie_run.h"

namespace {

constexpr char kProgram[] = "Kestrune";

bool PrintGenerated(std::ostream& out, const ByteBuffer& bytes) {
  return Say(out, kProgram, "Generated" + HexBytes(bytes.data(), bytes.size()) + '\n');
}

// The new header fields keep their length: only they are rewritten, in place. Otherwise the
// movie is replaced by its first eight bytes with FileLength adjusted, the new fields, and
// everything after the old fields.
WriteResult ChangeHeaderFields(Movie& movie, const ByteBuffer& new_header,
                               std::uint64_t body_offset) {
  // Equal lengths mean that the body stays where it is and the movie keeps its size, so the bytes
  // before kFrameSizeOffset need no change and are skipped.
  if (new_header.size() == body_offset) {
    return RewriteInPlace(movie, new_header.data() + kFrameSizeOffset,
                          new_header.size() - kFrameSizeOffset, kFrameSizeOffset);
  }
  return Replace(movie, [&](WriterFiles& files) {
    if (!AppendBytes(files, new_header.data(), new_header.size())) {
      return WriterResult{WriteResult::kWriteFailed, ""};
    }
    // The body follows the new header at once: for a movie of 1000 bytes with its body at 21 and a
    // new header of 22 bytes, 979 bytes are copied and the new movie has 1001.
    return WriterResult{AppendOldBytes(files, body_offset, files.old_size - body_offset), ""};
  });
}

// Open, check, build the new header, print it, change the movie and report.
int SetHeader(std::ostream& out, FileSystem& fs, const char* path, std::int32_t xres,
              std::int32_t yres, std::int32_t fps) {
  Movie movie;
  if (!OpenToChange(out, kProgram, fs, path, movie)) {
    return 1;
  }
  // Must precede BuildNewHeader and BodyOffset, which work from the movie's head and are reached
  // only when it is complete.
  switch (CheckMovieHeader(movie.head(), movie.head_length(), movie.size())) {
    case HeaderCheck::kNotUncompressedSwf:
      return Fail(out, kProgram, "Sorry. Kestrune only supports uncompressed SWFs.\n");
    case HeaderCheck::kIncomplete:
      return Fail(out, kProgram, NotComplete(path));
    case HeaderCheck::kComplete:
      break;
  }
  const ByteBuffer frame_header = EncodeFrameHeader(xres, yres, fps);
  if (!PrintGenerated(out, frame_header)) {
    return 1;  // nobody would learn what was written: leave the movie alone
  }
  const ByteBuffer new_header = BuildNewHeader(movie.head(), frame_header);
  // Asked after the new fields are printed, so a movie that may not be written still gets its
  // "Generated" line.
  if (!MayWrite(out, kProgram, movie)) {
    return 1;
  }
  const WriteResult written = ChangeHeaderFields(movie, new_header, BodyOffset(movie.head()));
  return ReportChange(out, kProgram, movie, written);
}

}  // namespace

int RunKestrune(int argc, const char* const argv[], std::ostream& out, FileSystem& fs) {
  fs.process().PrepareProcess();
  std::int32_t xres = 0;
  std::int32_t yres = 0;
  std::int32_t fps = 0;
  // Arguments after the movie's name are ignored.
  if (argc < 3 || !ParseHeaderArgument(argv[1], xres, yres, fps)) {
    return Fail(out, kProgram, "Syntax: Kestrune xres:yres:fps filename.swf\n");
  }
  // Only the upper limits are tested here, before the encoder is given the numbers.
  if (xres > kMaxFramePixels || yres > kMaxFramePixels) {
    return Fail(
        out, kProgram,
        "Sorry. The frame size can be at most " + std::to_string(kMaxFramePixels) + " pixels.\n");
  }
  if (fps > kMaxFrameRate) {
    return Fail(out, kProgram,
                "Sorry. The frame rate can be at most " + std::to_string(kMaxFrameRate) +
                    " frames per second.\n");
  }

  const char* path = argv[2];
  // SetHeader's movie and buffers are already destroyed by the unwinding when the handler reports
  // the failure.
  try {
    return SetHeader(out, fs, path, xres, yres, fps);
  } catch (const std::bad_alloc&) {
    return OutOfMemory(out, kProgram, path);
  }
}
