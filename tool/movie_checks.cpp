/*
 * Turns what the header parsers and the decoders report into messages about the movie at a path.
 * The calls build on each other: the kind comes from ClassifyOpenedMovie, CheckFields takes it and
 * fills in zws, and DecodeBodyHead needs both to find and decode the body. An empty message means
 * that no problem was found.
 */
#include "tool/movie_checks.h"

#include "swf/frame_fields.h"
#include "tool/codec_streams.h"
#include "tool/messages.h"

Classified ClassifyOpenedMovie(const Movie& movie, const char* path) {
  const MovieKind kind = ClassifyMovie(movie.head(), movie.head_length());
  switch (kind) {
    case MovieKind::kNotSwf:
      return {kind, Quoted(path) + " is not an SWF movie.\n"};
    case MovieKind::kIncomplete:
      return {kind, NotComplete(path)};
    default:
      return {kind, ""};
  }
}

std::string Damaged(const char* path, const std::string& why) {
  return Quoted(path) + " is damaged: " + why + ".\n";
}

std::string DecodeFailure(CodecResult result, const char* path, std::uint32_t file_length) {
  const std::string length = std::to_string(file_length);
  switch (result) {
    case CodecResult::kTruncated:
      return Damaged(path, "its compressed data ends early");
    case CodecResult::kTooLong:
      return Damaged(path, "it unpacks to more than the " + length + " bytes its FileLength gives");
    case CodecResult::kTooShort:
      return Damaged(path,
                     "it unpacks to fewer than the " + length + " bytes its FileLength gives");
    case CodecResult::kTrailingData:
      return Damaged(path, "bytes follow the end of its compressed data");
    case CodecResult::kLengthMismatch:
      return Damaged(path, "its LZMA data is not as long as its header says");
    // Too little memory says nothing about the movie, so it is not called damaged.
    case CodecResult::kOutOfMemory:
      return NotEnoughMemory(path);
    // kOk would end here too, so ask only after a decode has failed.
    default:
      return Damaged(path, "its compressed data cannot be decoded");
  }
}

std::string CheckFields(const Movie& movie, MovieKind kind, ZwsFields& zws,
                        std::uint32_t& body_length) {
  // Checked first, for both forms: the body length is what FileLength leaves after the header, so
  // a smaller FileLength has none to give.
  if (!BodyLength(movie.head(), body_length)) {
    return Damaged(movie.path(), "its FileLength of " +
                                     std::to_string(MovieFileLength(movie.head())) +
                                     " bytes is shorter than its header");
  }
  // For a CWS movie zws stays as the caller passed it.
  if (kind != MovieKind::kLzma) {
    return "";
  }
  switch (ReadZwsFields(movie.head(), zws)) {
    case ZwsCheck::kBadModeByte:
      return Damaged(movie.path(), "its LZMA properties are not valid");
    case ZwsCheck::kDictionaryTooLarge:
      // The shift turns bytes into whole MiB: 1048576 >> 20 is 1.
      return Damaged(movie.path(), "its LZMA dictionary of " + std::to_string(zws.dictionary_size) +
                                       " bytes is larger than " +
                                       std::to_string(kLargestLzmaDictionary >> 20) + " MiB");
    case ZwsCheck::kValid:
      break;
  }
  return "";
}

CodecResult DecodeBodyHead(const WriterFiles& files, MovieKind kind, const ZwsFields& zws,
                           std::uint8_t* fields, std::size_t room, std::size_t& got) {
  // The zlib data starts right after the common header, the LZMA data only after the longer ZWS
  // header. Every kind but kZlib is taken for LZMA, so an uncompressed movie must not come here.
  if (kind == MovieKind::kZlib) {
    return InflateZlibHead(OldMovieReader(files, kMovieHeaderLength), fields, room, got);
  }
  return DecodeLzmaHead(OldMovieReader(files, kZwsHeaderLength), zws.properties, fields, room, got);
}

bool BodyHoldsNoFrameFields(const Movie& movie, MovieKind kind, const ZwsFields& zws) {
  const WriterFiles files = movie.OldContent();
  std::uint8_t fields[kLongestFrameFields];
  std::size_t got = 0;
  FrameFields frame;
  // Both halves are needed: a decode that fails gives false, as that is damage for DecodeFailure
  // to word, not a short body. Only the first got bytes of fields are set, so ReadFrameFields is
  // given got and not the size of the array.
  return DecodeBodyHead(files, kind, zws, fields, sizeof fields, got) == CodecResult::kOk &&
         !ReadFrameFields(fields, got, frame);
}
