// What Kestrune-info reads from one movie: the fields of its header, the tags of its first frame
// and, when asked, whether its whole body decodes to the movie its header announces and which
// ActionScript its tags hold. Only the start of the movie is read, up to its first ShowFrame
// (and no further than kFirstFrameBound), unless the body is checked; nothing is ever written.
#ifndef KESTRUNE_TOOL_INFO_READER_H
#define KESTRUNE_TOOL_INFO_READER_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "file/file_system.h"
#include "swf/frame_fields.h"
#include "tool/info_tags.h"

enum class Problem {
  kFileLengthMismatch,  // FWS: FileLength is not the file's size
  kDamaged,             // the compressed data cannot be decoded, or does not match its header
  kTruncated,           // the data ends before FileLength bytes
  kTooLong,             // it decodes to more than FileLength bytes
  kTrailingBytes,       // bytes follow the end of the movie
  // ZWS: the LZMA data is whole, but the header's compressed length is not its length.
  kCompressedLengthMismatch,
  kTagPastEnd,         // the body ends inside a tag: its header, or its body
  kNoEndTag,           // the body ends after a whole tag, with no End tag
  kAs3FlagWithoutAbc,  // FileAttributes sets ActionScript3, but there is no DoABC tag
  kAbcWithoutAs3Flag,  // DoABC tags, but FileAttributes is missing or does not set ActionScript3
  // A journal holds the movie's old content: it is being rewritten over itself, or such a
  // rewrite was cut short. What is read is the old content.
  kRewritePending,
};

struct MovieInfo {
  std::string signature;  // "FWS", "CWS" or "ZWS"
  std::uint8_t version = 0;
  std::uint32_t file_length = 0;
  std::uint64_t file_size = 0;
  FrameFields frame;
  FirstFrame first_frame;
  std::optional<CodeTags> code;  // with check: the whole tag stream
  std::vector<Problem> problems;
  // For people, the messages that say what the problems are, each ending in a line feed.
  std::vector<std::string> reasons;
};

struct InfoResult {
  bool read = false;  // the header was read; otherwise error says why
  std::string error;  // a message, ending in a line feed
  MovieInfo info;
};

// Reads the movie at path on fs; with check, decodes its whole body into nothing as well. Never
// waits for another program: a movie replaced or changed while it is read is read once more.
InfoResult ReadMovieInfo(FileSystem& fs, const char* path, bool check);

#endif
