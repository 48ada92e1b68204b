// What Kestrune-set finds in a movie and what it makes of it: the header fields as read (from the
// file, or from the start of a compressed movie's decoded body), and the plan of the change the
// settings ask for: the new fields, the splices of the uncompressed bytes, and the cheapest way
// to write them.
#ifndef KESTRUNE_TOOL_SET_PLAN_H
#define KESTRUNE_TOOL_SET_PLAN_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "file/movie.h"
#include "swf/compressed_header.h"
#include "swf/first_frame.h"
#include "swf/frame_fields.h"
#include "swf/header_fields.h"
#include "swf/movie_splice.h"
#include "tool/set_settings.h"

// The most bytes a change rewrites in place over an uncompressed movie: a SetBackgroundColor
// further in than this is reached by a rewrite of the whole movie instead.
constexpr std::size_t kLongestInPlaceRange = std::size_t{64} << 10;

// A movie's header, as read.
struct MovieFields {
  MovieKind kind = MovieKind::kUncompressed;
  std::uint8_t version = 0;
  std::uint32_t file_length = 0;
  // The uncompressed movie's real length: the file's size for FWS; for CWS and ZWS, what the body
  // decodes to, plus 8, where it was decoded whole (--fix-length), and FileLength otherwise (which
  // a decode of the whole body checks).
  std::uint64_t real_length = 0;
  FrameFields frame;
  std::size_t frame_fields_length = 0;  // of the RECT and the FrameRate
  ZwsFields zws;
  // ZWS: the length of the LZMA data the decoders take: the header's, or with --fix-length what
  // runs to the end of the file.
  std::uint32_t zws_stream_length = 0;
  // With --background: where the first frame's SetBackgroundColor is, or where one goes.
  BackgroundSearchState background = BackgroundSearchState::kSearching;
  std::uint64_t background_offset = 0;
  RgbColour background_colour{};
};

// Reads the header fields of an opened movie (and, where the settings need them, its first
// frame's tags, and its real length); the refusal, in the companions' words, when it cannot.
std::string ReadMovieFields(const Movie& movie, const SetSettings& settings, MovieFields& fields);

enum class WriteWay {
  kNothing,  // every field is already as asked
  kInPlace,  // bytes that keep their length, over the movie itself
  kRewrite,  // the whole movie, decoded and encoded again where it is compressed
};

struct SetPlan {
  std::uint8_t version = 0;
  std::uint32_t file_length = 0;
  FrameRect rect;
  std::uint16_t rate = 0;
  RgbColour background{};
  std::uint32_t zws_length = 0;  // ZWS in place: the LZMA data's length
  // The splices of the uncompressed bytes from offset 8 on.
  Splices splices;
  WriteWay way = WriteWay::kNothing;
  // Whether the version, FileLength or a ZWS movie's LZMA length change.
  bool header_changed = false;
};

// The plan of what the settings ask of a movie whose fields are as read; the refusal where the
// movie cannot take it.
std::string PlanChange(const SetSettings& settings, const MovieFields& fields, const char* path,
                       SetPlan& plan);

// The first byte and the end of what a change in place rewrites over the movie.
void InPlaceRange(const SetPlan& plan, std::uint64_t& first, std::uint64_t& end);

#endif
