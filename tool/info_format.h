// How Kestrune-info writes what it read: lines for people, or one JSON object per line.
#ifndef KESTRUNE_TOOL_INFO_FORMAT_H
#define KESTRUNE_TOOL_INFO_FORMAT_H

#include <cstdint>
#include <string>

#include "tool/info_reader.h"

// numerator / denominator written out exactly ("27.55", "29.96875", "-3"); denominator must
// divide a power of ten (20 and 256 do).
std::string ExactDecimal(std::int64_t numerator, std::int64_t denominator);

// The text as a JSON string, quotes included. A byte that is not part of valid UTF-8 is written
// as the escape \udcXY (XY its value), as Python's "surrogateescape" reads it, so that nothing
// of a file name is lost; the rest is escaped by the JSON library.
std::string JsonString(const std::string& text);

// The lines for people: the header line, a line of the first frame's tags where it has any of
// them, with --check a line of the movie's ActionScript where it holds any, then a line for each
// problem found; or the message that says why the movie could not be read. Each line begins with
// "<program>: ".
std::string PeopleLines(const char* program, const char* path, const InfoResult& result);

// One JSON object and a line feed: the keys file, signature, version, file_length, file_size,
// x_min, x_max, y_min, y_max, width, height, frame_rate, frame_count, background,
// file_attributes, metadata, script_limits, protected, with --check actionscript, abc_tags and
// action_tags, then problems; or file and error.
std::string JsonLine(const char* path, const InfoResult& result);

#endif
