/*
 * Runs a movie's tags through a TagStream, which reports to a Visitor: Tag answers a header with
 * stop, skip, enter or hand over, and Body receives what was asked for. The first-frame visitor
 * asks only for bodies whose field is still empty and stores what it decodes in frame. The
 * counting visitor needs headers alone, and its Finish joins the counts to the stream's own
 * verdict on how the body ended.
 */
#include "tool/info_tags.h"

#include "swf/frame_fields.h"
#include "swf/little_endian.h"
#include "swf/movie_header.h"

namespace {

constexpr std::size_t kRgbLength = 3;
constexpr std::size_t kFileAttributesLength = 4;
constexpr std::size_t kScriptLimitsLength = 4;

// The low byte comes first: 34 12 reads as 0x1234. The caller must have checked that two bytes are
// there.
std::uint16_t ReadLittleEndian16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

// How much of a first-frame tag's body is kept: what its field takes, or all of Metadata's (it
// lies within the bound, so it is at most that long); 0 for a tag not looked at.
std::size_t KeptLength(const TagHeader& tag, const FirstFrame& frame) {
  switch (tag.code) {
    case tag_code::kSetBackgroundColor:
      return frame.background ? 0 : kRgbLength;
    case tag_code::kFileAttributes:
      return frame.file_attributes ? 0 : kFileAttributesLength;
    case tag_code::kScriptLimits:
      return frame.script_limits ? 0 : kScriptLimitsLength;
    case tag_code::kMetadata:
      return frame.metadata ? 0 : tag.body_length;
    default:
      return 0;
  }
}

}  // namespace

std::uint64_t FirstTagOffset(std::uint8_t first_byte) {
  return FrameSizeLength(first_byte) + kFrameRateLength + kFrameCountLength;
}

// visitor_ is declared before stream_, so it is already constructed when it is passed here; keep
// that order.
FirstFrameReader::FirstFrameReader(std::uint64_t first_tag)
    : stream_(visitor_, first_tag, kFirstFrameBound) {}

TagAction FirstFrameReader::Visitor::Tag(const TagHeader& tag, unsigned /*depth*/) {
  if (tag.code == tag_code::kShowFrame) {
    return {TagAction::kStop, 0};
  }
  // The header alone settles this one: KeptLength gives 0 for it, and the body is skipped.
  if (tag.code == tag_code::kProtect) {
    frame.protect = true;
  }
  const std::size_t keep = KeptLength(tag, frame);
  return keep > 0 ? TagAction{TagAction::kHandOver, keep} : TagAction{TagAction::kSkip, 0};
}

bool FirstFrameReader::Visitor::Body(const TagHeader& tag, const std::uint8_t* body,
                                     std::size_t length) {
  switch (tag.code) {
    case tag_code::kSetBackgroundColor:
      // A body that is too short sets nothing, so a later tag of the same kind can still fill the
      // field.
      if (length >= kRgbLength) {
        // The bytes FF 80 00 become 0xFF8000.
        frame.background = std::uint32_t{body[0]} << 16 | std::uint32_t{body[1]} << 8 | body[2];
      }
      break;
    case tag_code::kFileAttributes:
      if (length >= kFileAttributesLength) {
        frame.file_attributes = ReadLittleEndian32(body);
      }
      break;
    case tag_code::kScriptLimits:
      if (length >= kScriptLimitsLength) {
        frame.script_limits = ScriptLimits{ReadLittleEndian16(body), ReadLittleEndian16(body + 2)};
      }
      break;
    case tag_code::kMetadata: {
      const auto* text = reinterpret_cast<const char*>(body);
      std::size_t end = 0;
      // The length is tested first, so text without a null ends with the body and nothing past it
      // is read.
      while (end < length && text[end] != '\0') {
        ++end;
      }
      frame.metadata = std::string(text, end);
      break;
    }
    default:
      break;
  }
  return true;
}

CodeTagReader::CodeTagReader(std::uint64_t first_tag) : stream_(visitor_, first_tag) {}

TagAction CodeTagReader::Visitor::Tag(const TagHeader& tag, unsigned /*depth*/) {
  switch (tag.code) {
    case tag_code::kDoAbc:
    case tag_code::kDoAbcEarly:
      ++abc_tags;
      break;
    case tag_code::kDoAction:
    case tag_code::kDoInitAction:
      ++action_tags;
      break;
    case tag_code::kDefineSprite:
      // Entering brings the sprite's inner tags to this same method, so their scripts join the
      // same two counts.
      return {TagAction::kEnter, 0};
    default:
      break;
  }
  return {TagAction::kSkip, 0};
}

bool CodeTagReader::Visitor::Body(const TagHeader& /*tag*/, const std::uint8_t* /*body*/,
                                  std::size_t /*length*/) {
  return true;
}

CodeTags CodeTagReader::Finish() const {
  CodeTags tags;
  tags.abc_tags = visitor_.abc_tags;
  tags.action_tags = visitor_.action_tags;
  tags.end = stream_.Finish();
  tags.cut_offset = stream_.cut_tag().offset;
  return tags;
}
