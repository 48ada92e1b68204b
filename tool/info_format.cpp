/*
 * Turns what was read of one movie into text, as lines for people or as one JSON object.
 * PeopleLines and JsonLine both branch first on whether the movie was read, since its info may be
 * filled only in part otherwise. Sizes and rates stay integer fractions until they are written, by
 * ExactDecimal for people and by Quotient for JSON. The path and the error pass through
 * JsonString, because they need not be valid UTF-8, on which the JSON library would throw.
 */
#include "tool/info_format.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

#include "tool/messages.h"

namespace {

using Json = nlohmann::ordered_json;

std::int64_t Width(const FrameRect& rect) {
  // Widened before the subtraction: two far-apart coordinates of opposite sign can differ by more
  // than their own type holds.
  return std::int64_t{rect.x_max} - rect.x_min;
}

std::int64_t Height(const FrameRect& rect) {
  return std::int64_t{rect.y_max} - rect.y_min;
}

// A whole number as a JSON integer, any other as the nearest double, whose shortest form is
// the exact decimal for the values of a header (at most 10 significant digits).
Json Quotient(std::int64_t numerator, std::int64_t denominator) {
  // With 256 below, 7680 gives the integer 30 and 7672 the double 29.96875. Without this branch
  // the library would write the first as 30.0.
  if (numerator % denominator == 0) {
    return numerator / denominator;
  }
  return static_cast<double>(numerator) / static_cast<double>(denominator);
}

// These names are the values of the "problems" key, so a changed name changes the output that
// programs read.
const char* ProblemName(Problem problem) {
  switch (problem) {
    case Problem::kFileLengthMismatch:
      return "file_length_mismatch";
    case Problem::kDamaged:
      return "damaged";
    case Problem::kTruncated:
      return "truncated";
    case Problem::kTooLong:
      return "too_long";
    case Problem::kRewritePending:
      return "rewrite_pending";
    case Problem::kTrailingBytes:
      break;
  }
  return "trailing_bytes";
}

// The length of the valid UTF-8 sequence that begins at text[at], or 0 when there is none
// (a stray continuation byte, an overlong form, a surrogate, a value above U+10FFFF, an early
// end).
std::size_t Utf8SequenceLength(const std::string& text, std::size_t at) {
  // char may be signed, and a byte such as 0xE0 would then compare as negative.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned lead = byte(at);
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  unsigned low = 0x80;  // the range of the second byte, narrowed where forms would be invalid
  unsigned high = 0xBF;
  // 0xC0 and 0xC1 could only begin overlong forms, so they fall through to the 0 below, as do 0x80
  // to 0xBF and 0xF5 upwards.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 A0 80 is U+0800, the first value that needs three bytes; ED 9F BF is U+D7FF, the last
    // before the surrogates.
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // F0 90 80 80 is U+10000, the first value that needs four bytes; F4 8F BF BF is U+10FFFF, the
    // last there is.
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  // The length is tested first, which keeps the reads of the later bytes inside the text.
  if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) {
      return 0;
    }
  }
  return length;
}

std::string Plural(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string HeaderLine(const char* path, const MovieInfo& info) {
  const FrameRect& rect = info.frame.frame_size;
  std::string line = Quoted(path) + ": " + info.signature + " version " +
                     std::to_string(info.version) + ", " +
                     ExactDecimal(Width(rect), kTwipsPerPixel) + " x " +
                     ExactDecimal(Height(rect), kTwipsPerPixel) + " pixels";
  // The size alone does not show where the frame begins, so an origin other than 0, 0 is told as
  // well.
  if (rect.x_min != 0 || rect.y_min != 0) {
    line += " from Xmin " + std::to_string(rect.x_min) + ", Ymin " + std::to_string(rect.y_min) +
            " twips";
  }
  line += ", " + ExactDecimal(info.frame.frame_rate, kFrameRateUnit) + " fps, " +
          Plural(info.frame.frame_count, "frame", "frames") + ", FileLength " +
          std::to_string(info.file_length) + ", size " + Plural(info.file_size, "byte", "bytes") +
          ".\n";
  return line;
}

std::string WithoutLineFeed(const std::string& message) {
  return !message.empty() && message.back() == '\n' ? message.substr(0, message.size() - 1)
                                                    : message;
}

}  // namespace

// Long division: 551 / 20 gives 27 and leaves 11; 110 / 20 gives the digit 5 and leaves 10; 100 /
// 20 gives 5 and leaves nothing, hence "27.55".
std::string ExactDecimal(std::int64_t numerator, std::int64_t denominator) {
  const bool negative = numerator < 0;
  // Negated as an unsigned number, since the lowest 64-bit value has no positive counterpart.
  const std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(numerator) : static_cast<std::uint64_t>(numerator);
  const auto divisor = static_cast<std::uint64_t>(denominator);
  // The sign is written apart from the quotient, which is 0 for -1 / 20 and would lose it: the
  // result is "-0.05".
  std::string text = (negative ? "-" : "") + std::to_string(magnitude / divisor);
  // The fraction, one decimal digit at a time: rest / divisor is always below 1.
  std::string fraction;
  // Ends only when nothing is left over, so a denominator such as 3 would loop without end; 256
  // needs at most eight digits.
  for (std::uint64_t rest = magnitude % divisor * 10; rest != 0; rest = rest % divisor * 10) {
    fraction += static_cast<char>('0' + rest / divisor);
  }
  return fraction.empty() ? text : text + "." + fraction;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = at;  // the end of the valid UTF-8 that begins at `at`
    while (end < text.size()) {
      const std::size_t length = Utf8SequenceLength(text, end);
      if (length == 0) {
        break;
      }
      end += length;
    }
    if (end > at) {
      const std::string escaped = Json(text.substr(at, end - at)).dump();
      // dump() puts quotes around the run; they are left out here because the whole string has its
      // own pair.
      out.append(escaped, 1, escaped.size() - 2);
      at = end;
    } else {
      static const char kHexDigits[] = "0123456789abcdef";
      const auto byte = static_cast<unsigned char>(text[at]);
      out += "\\udc";
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 0xF];
      ++at;
    }
  }
  return out + "\"";
}

std::string PeopleLines(const char* program, const char* path, const InfoResult& result) {
  const std::string prefix = std::string(program) + ": ";
  if (!result.read) {
    return prefix + result.error;
  }
  std::string lines = prefix + HeaderLine(path, result.info);
  // There can be fewer lines than problems, as a problem may be recorded without a reason.
  for (const std::string& reason : result.info.reasons) {
    lines += prefix + reason;
  }
  return lines;
}

std::string JsonLine(const char* path, const InfoResult& result) {
  // The object is opened by hand so that JsonString's escapes go out unchanged. The library's own
  // opening brace is cut off below, which joins the two parts into one object.
  const std::string file = "{\"file\":" + JsonString(path) + ",";
  if (!result.read) {
    return file + "\"error\":" + JsonString(WithoutLineFeed(result.error)) + "}\n";
  }
  const MovieInfo& info = result.info;
  const FrameRect& rect = info.frame.frame_size;
  // The ordered type keeps the keys in the order they are assigned, so that order is the output's.
  Json fields;
  fields["signature"] = info.signature;
  fields["version"] = info.version;
  fields["file_length"] = info.file_length;
  fields["file_size"] = info.file_size;
  fields["x_min"] = rect.x_min;
  fields["x_max"] = rect.x_max;
  fields["y_min"] = rect.y_min;
  fields["y_max"] = rect.y_max;
  fields["width"] = Quotient(Width(rect), kTwipsPerPixel);
  fields["height"] = Quotient(Height(rect), kTwipsPerPixel);
  fields["frame_rate"] = Quotient(info.frame.frame_rate, kFrameRateUnit);
  fields["frame_count"] = info.frame.frame_count;
  std::vector<std::string> problems;
  std::transform(info.problems.begin(), info.problems.end(), std::back_inserter(problems),
                 ProblemName);
  fields["problems"] = problems;
  // The file name goes first, written by JsonString; the library writes the rest.
  return file + fields.dump().substr(1) + "\n";
}
