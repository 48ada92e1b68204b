// What Kestrune-info reads from a movie's tags: the first frame's (the background, FileAttributes,
// Metadata, ScriptLimits, Protect), and with --check which ActionScript the whole movie holds and
// whether its tag stream is whole. Fed the body's bytes as a decoder writes them, from the first
// byte after the 8 header bytes; it holds none of them but the bodies of the first frame's tags.
#ifndef KESTRUNE_TOOL_INFO_TAGS_H
#define KESTRUNE_TOOL_INFO_TAGS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "swf/tag_reader.h"

// The first frame is looked for in the body's first MiB and no further: a frame that goes on past
// it, or a tag that ends after it, costs no more than that MiB of decoding, and what lies beyond
// is not shown.
constexpr std::uint64_t kFirstFrameBound = std::uint64_t{1} << 20;

// The flags of FileAttributes, in its first byte.
namespace file_attribute {
constexpr std::uint32_t kUseDirectBlit = 0x40;
constexpr std::uint32_t kUseGpu = 0x20;
constexpr std::uint32_t kHasMetadata = 0x10;
constexpr std::uint32_t kActionScript3 = 0x08;
constexpr std::uint32_t kUseNetwork = 0x01;
}  // namespace file_attribute

struct ScriptLimits {
  std::uint16_t max_recursion_depth = 0;
  std::uint16_t script_timeout_seconds = 0;
};

// The tags before the first ShowFrame. Each field comes from the first tag of its kind whose body
// is long enough for it, and is empty where there is none.
struct FirstFrame {
  std::optional<std::uint32_t> background;       // 0xRRGGBB, from SetBackgroundColor
  std::optional<std::uint32_t> file_attributes;  // the u32 of flags
  std::optional<std::string> metadata;           // the XML, up to its terminating null
  std::optional<ScriptLimits> script_limits;
  bool protect = false;  // a Protect tag
  bool Empty() const {
    return !background && !file_attributes && !metadata && !script_limits && !protect;
  }
};

// The whole tag stream, with the tags inside each DefineSprite.
struct CodeTags {
  std::uint64_t abc_tags = 0;     // DoABC, either form
  std::uint64_t action_tags = 0;  // DoAction and DoInitAction
  TagStreamEnd end = TagStreamEnd::kNoEndTag;
  std::uint64_t cut_offset = 0;  // kCutTag: where the tag the body ends inside begins, in the body
};

// Where the tags begin in a body that begins with these bytes: after the FrameSize, FrameRate and
// FrameCount. first_byte is the RECT's first byte.
std::uint64_t FirstTagOffset(std::uint8_t first_byte);

// The first frame's tags, read from the body's bytes as they come.
class FirstFrameReader {
 public:
  explicit FirstFrameReader(std::uint64_t first_tag);
  FirstFrameReader(const FirstFrameReader&) = delete;
  FirstFrameReader& operator=(const FirstFrameReader&) = delete;
  // False once it wants no more bytes: the first frame ended, or the bound was reached.
  bool Take(const std::uint8_t* data, std::size_t length) { return stream_.Take(data, length); }
  bool done() const { return stream_.done(); }
  const FirstFrame& first_frame() const { return visitor_.frame; }

 private:
  struct Visitor : TagVisitor {
    TagAction Tag(const TagHeader& tag, unsigned depth) override;
    bool Body(const TagHeader& tag, const std::uint8_t* body, std::size_t length) override;
    FirstFrame frame;
  };
  Visitor visitor_;
  TagStream stream_;
};

// Every tag of the body, and those inside its sprites, counted as they come.
class CodeTagReader {
 public:
  explicit CodeTagReader(std::uint64_t first_tag);
  CodeTagReader(const CodeTagReader&) = delete;
  CodeTagReader& operator=(const CodeTagReader&) = delete;
  bool Take(const std::uint8_t* data, std::size_t length) { return stream_.Take(data, length); }
  bool done() const { return stream_.done(); }
  // Once the whole body has been given.
  CodeTags Finish() const;

 private:
  struct Visitor : TagVisitor {
    TagAction Tag(const TagHeader& tag, unsigned depth) override;
    bool Body(const TagHeader& tag, const std::uint8_t* body, std::size_t length) override;
    std::uint64_t abc_tags = 0;
    std::uint64_t action_tags = 0;
  };
  Visitor visitor_;
  TagStream stream_;
};

#endif
