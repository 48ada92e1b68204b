/*
 * Turns what was read of one movie into text: prefixed lines for people through PeopleLines, or
 * one JSON object through JsonLine. Both take the same InfoResult and give only its error when the
 * movie could not be read. They share the helpers for sizes, colours, flags and code tags, so the
 * two forms agree on what a movie holds. Nothing here keeps state that changes between calls: each
 * function builds and returns its own string, which lets several reading threads format movies at
 * once.
 */
#include "tool/info_format.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "tool/messages.h"

namespace {

using Json = nlohmann::ordered_json;

// In twips. Widened to 64 bits before the subtraction, so that edges far apart cannot overflow;
// negative when x_max lies below x_min.
std::int64_t Width(const FrameRect& rect) {
  return std::int64_t{rect.x_max} - rect.x_min;
}

std::int64_t Height(const FrameRect& rect) {
  return std::int64_t{rect.y_max} - rect.y_min;
}

// A whole number as a JSON integer, any other as the nearest double, whose shortest form is
// the exact decimal for the values of a header (at most 10 significant digits).
Json Quotient(std::int64_t numerator, std::int64_t denominator) {
  // The two returns give the library different number types: 11000 over 20 is written as 550, 551
  // over 20 as 27.55. The denominator must not be 0.
  if (numerator % denominator == 0) {
    return numerator / denominator;
  }
  return static_cast<double>(numerator) / static_cast<double>(denominator);
}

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
    case Problem::kCompressedLengthMismatch:
      return "compressed_length_mismatch";
    case Problem::kTagPastEnd:
      return "tag_past_end";
    case Problem::kNoEndTag:
      return "no_end_tag";
    case Problem::kAs3FlagWithoutAbc:
      return "as3_flag_without_abc";
    case Problem::kAbcWithoutAs3Flag:
      return "abc_without_as3_flag";
    // Leaves the switch for the return below, so that every path returns a name. Without a
    // default, a compiler can warn when a new Problem has no case here.
    case Problem::kTrailingBytes:
      break;
  }
  return "trailing_bytes";
}

// The flags of FileAttributes, in the order both outputs give them: the JSON key and the name
// the format gives the flag.
struct FlagName {
  std::uint32_t flag;
  const char* key;
  const char* name;
};
// TagMembers writes the keys between quotes without escaping them, so they must stay free of
// quotes, backslashes and control characters.
constexpr FlagName kFileAttributeFlags[] = {
    {file_attribute::kActionScript3, "actionscript3", "ActionScript3"},
    {file_attribute::kUseNetwork, "use_network", "UseNetwork"},
    {file_attribute::kHasMetadata, "has_metadata", "HasMetadata"},
    {file_attribute::kUseGpu, "use_gpu", "UseGPU"},
    {file_attribute::kUseDirectBlit, "use_direct_blit", "UseDirectBlit"},
};

// "#rrggbb"
std::string ColourText(std::uint32_t rgb) {
  static const char kHexDigits[] = "0123456789abcdef";
  std::string text = "#";
  // Six hex digits from bit 23 down, so 0xff8000 gives "#ff8000"; bits above the low 24 are
  // ignored.
  for (int shift = 20; shift >= 0; shift -= 4) {
    text += kHexDigits[(rgb >> shift) & 0xF];
  }
  return text;
}

// Which ActionScript the tags hold: "3" for any DoABC, "1/2" for DoAction or DoInitAction alone.
const char* ActionScriptOf(const CodeTags& code) {
  // DoABC decides even where action tags stand beside it. Without either kind the result is
  // nullptr, which callers must test before making a string of it.
  if (code.abc_tags > 0) {
    return "3";
  }
  return code.action_tags > 0 ? "1/2" : nullptr;
}

// The length of the valid UTF-8 sequence that begins at text[at], or 0 when there is none
// (a stray continuation byte, an overlong form, a surrogate, a value above U+10FFFF, an early
// end).
std::size_t Utf8SequenceLength(const std::string& text, std::size_t at) {
  // char may be signed: without the cast, bytes from 0x80 up could compare as negative numbers.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned lead = byte(at);
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  unsigned low = 0x80;  // the range of the second byte, narrowed where forms would be invalid
  unsigned high = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms; 0x80 to 0xBF are
  // continuation bytes and fall through to the 0 below.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
    // would be a surrogate.
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would pass
    // U+10FFFF.
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  // The length is tested first, so that no byte past the end is looked at: 0xE2 0x82 at the very
  // end needs three bytes, has two, and gives 0.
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
  // The origin is told only when it is not 0, 0, and in twips, unlike the size before it.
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

// The line of the first frame's tags, where it has any of those shown.
std::string FirstFrameLine(const char* path, const FirstFrame& frame) {
  // The parts are gathered first so that "; " stands only between them. PeopleLines calls this
  // only for a first frame that is not Empty().
  std::vector<std::string> parts;
  if (frame.background) {
    parts.push_back("background " + ColourText(*frame.background));
  }
  if (frame.file_attributes) {
    // A tag with none of the known flags set gives "no flags", while a movie without the tag gets
    // no part at all. Bits outside the table are not shown.
    std::string flags;
    for (const FlagName& flag : kFileAttributeFlags) {
      if ((*frame.file_attributes & flag.flag) != 0) {
        flags += (flags.empty() ? " " : ", ") + std::string(flag.name);
      }
    }
    parts.push_back("FileAttributes:" + (flags.empty() ? std::string(" no flags") : flags));
  }
  if (frame.metadata) {
    // Only the length is shown here; the metadata's text appears in the JSON form.
    parts.push_back("Metadata: " + Plural(frame.metadata->size(), "byte", "bytes"));
  }
  if (frame.script_limits) {
    parts.push_back("ScriptLimits: MaxRecursionDepth " +
                    std::to_string(frame.script_limits->max_recursion_depth) +
                    ", ScriptTimeoutSeconds " +
                    std::to_string(frame.script_limits->script_timeout_seconds));
  }
  if (frame.protect) {
    parts.emplace_back("Protect");
  }
  std::string line = Quoted(path) + " first frame: ";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    line += (i == 0 ? "" : "; ") + parts[i];
  }
  return line + ".\n";
}

// With --check, where the movie holds code: which, and the tags that hold it.
std::string CodeLine(const char* path, const CodeTags& code) {
  // The action tags are counted beside DoABC tags too, even when there are 0 of them.
  const std::string actions =
      Plural(code.action_tags, "DoAction or DoInitAction tag", "DoAction or DoInitAction tags");
  if (code.abc_tags > 0) {
    return Quoted(path) +
           " holds ActionScript 3 code: " + Plural(code.abc_tags, "DoABC tag", "DoABC tags") +
           ", " + actions + ".\n";
  }
  return Quoted(path) + " holds ActionScript 1/2 code: " + actions + ".\n";
}

const char* JsonBool(bool value) {
  return value ? "true" : "false";
}

// The members that the tags give, and the problems, written here rather than by the library: a
// run writes a hundred thousand of them, and none but the metadata needs escaping.
std::string TagMembers(const MovieInfo& info) {
  // The text begins with a comma and leaves the object open: JsonLine puts it after the header's
  // fields and adds the closing brace.
  const FirstFrame& frame = info.first_frame;
  std::string text = ",\"background\":";
  text += frame.background ? "\"" + ColourText(*frame.background) + "\"" : "null";
  text += ",\"file_attributes\":";
  if (frame.file_attributes) {
    // The first separator opens the object, the later ones are commas. Every flag of the table is
    // written, true or false, where the lines for people name only those set.
    char separator = '{';
    for (const FlagName& flag : kFileAttributeFlags) {
      text += separator + std::string("\"") + flag.key +
              "\":" + JsonBool((*frame.file_attributes & flag.flag) != 0);
      separator = ',';
    }
    text += '}';
  } else {
    text += "null";
  }
  text += ",\"metadata\":" + (frame.metadata ? JsonString(*frame.metadata) : "null");
  text += ",\"script_limits\":";
  text +=
      frame.script_limits
          ? "{\"max_recursion_depth\":" + std::to_string(frame.script_limits->max_recursion_depth) +
                ",\"script_timeout_seconds\":" +
                std::to_string(frame.script_limits->script_timeout_seconds) + "}"
          : "null";
  text += ",\"protected\":" + std::string(JsonBool(frame.protect));
  // Without --check there is no code to tell of, and these three keys are absent rather than null.
  if (info.code) {
    const char* actionscript = ActionScriptOf(*info.code);
    text += ",\"actionscript\":" +
            (actionscript != nullptr ? "\"" + std::string(actionscript) + "\"" : "null") +
            ",\"abc_tags\":" + std::to_string(info.code->abc_tags) +
            ",\"action_tags\":" + std::to_string(info.code->action_tags);
  }
  text += ",\"problems\":[";
  for (std::size_t i = 0; i < info.problems.size(); ++i) {
    text += (i == 0 ? "\"" : ",\"") + std::string(ProblemName(info.problems[i])) + "\"";
  }
  return text + "]";
}

std::string WithoutLineFeed(const std::string& message) {
  // Takes off a single line feed at most: it ends a message for people but has no place inside a
  // JSON value.
  return !message.empty() && message.back() == '\n' ? message.substr(0, message.size() - 1)
                                                    : message;
}

}  // namespace

std::string ExactDecimal(std::int64_t numerator, std::int64_t denominator) {
  const bool negative = numerator < 0;
  // Negated as unsigned, because the lowest std::int64_t has no positive counterpart of its own
  // type.
  const std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(numerator) : static_cast<std::uint64_t>(numerator);
  const auto divisor = static_cast<std::uint64_t>(denominator);
  // The sign is written apart from the digits, or -10 over 20 would lose it: its whole part is 0.
  std::string text = (negative ? "-" : "") + std::to_string(magnitude / divisor);
  // The fraction, one decimal digit at a time: rest / divisor is always below 1.
  std::string fraction;
  // For 551 over 20 the whole part is 27 and rest starts at 110: digit 5, then rest 100, digit 5,
  // then rest 0, giving "27.55". A denominator such as 3 could keep the loop from ever ending.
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
      // The library's dump() throws on invalid UTF-8, so it is handed only runs checked here.
      const std::size_t length = Utf8SequenceLength(text, end);
      if (length == 0) {
        break;
      }
      end += length;
    }
    if (end > at) {
      const std::string escaped = Json(text.substr(at, end - at)).dump();
      // dump() puts quotes around the run; copying from index 1, two characters fewer, drops both.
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
  const MovieInfo& info = result.info;
  std::string lines = prefix + HeaderLine(path, info);
  if (!info.first_frame.Empty()) {
    lines += prefix + FirstFrameLine(path, info.first_frame);
  }
  if (info.code && ActionScriptOf(*info.code) != nullptr) {
    lines += prefix + CodeLine(path, *info.code);
  }
  for (const std::string& reason : result.info.reasons) {
    // Each reason brings its own line feed. There may be fewer reasons than problems, since the
    // reader can report a problem without one; the JSON form lists them all.
    lines += prefix + reason;
  }
  return lines;
}

std::string JsonLine(const char* path, const InfoResult& result) {
  const std::string file = "{\"file\":" + JsonString(path) + ",";
  if (!result.read) {
    return file + "\"error\":" + JsonString(WithoutLineFeed(result.error)) + "}\n";
  }
  const MovieInfo& info = result.info;
  const FrameRect& rect = info.frame.frame_size;
  // An ordered object: the keys come out in the order they are assigned here.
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
  // The file name, which is bytes, is written by JsonString, the header's fields by the library.
  const std::string header = fields.dump();
  // Drops the braces of the dumped header, so that its members join the object that file has
  // opened.
  return file + header.substr(1, header.size() - 2) + TagMembers(info) + "}\n";
}
