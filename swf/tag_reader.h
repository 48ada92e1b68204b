// The tags of an SWF movie, read from its bytes as they come: each tag's code, the form and
// length of its header and where its body lies, without ever holding more of the movie than a
// tag's header and the first bytes of a body its reader asks for.
//
//   RECORDHEADER  u16: the code in its top 10 bits, the body's length in its low 6 bits
//   long form     the low 6 bits all set (0x3f): a u32 length follows
//   body          that many bytes; a length that runs past the end of the movie is damage, and
//                 is never taken as the size of anything held
//
// The tags follow the FrameSize, FrameRate and FrameCount, up to an End tag. A DefineSprite's
// body holds a u16 sprite ID, a u16 frame count and a tag stream of its own, ended by its own End.
// No files, no operating system: bytes in, tags out.
#ifndef KESTRUNE_SWF_TAG_READER_H
#define KESTRUNE_SWF_TAG_READER_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

// The codes of the tags that say what a movie is and which code it runs.
namespace tag_code {
constexpr std::uint16_t kEnd = 0;
constexpr std::uint16_t kShowFrame = 1;
constexpr std::uint16_t kSetBackgroundColor = 9;
constexpr std::uint16_t kDoAction = 12;
constexpr std::uint16_t kProtect = 24;
constexpr std::uint16_t kDefineSprite = 39;
constexpr std::uint16_t kDoInitAction = 59;
constexpr std::uint16_t kScriptLimits = 65;
constexpr std::uint16_t kFileAttributes = 69;
constexpr std::uint16_t kDoAbcEarly = 72;  // the form Flex 2 wrote: the bytecode alone
constexpr std::uint16_t kMetadata = 77;
constexpr std::uint16_t kDoAbc = 82;  // flags and a name before the bytecode
}  // namespace tag_code

constexpr std::size_t kShortTagHeaderLength = 2;
constexpr std::size_t kLongTagHeaderLength = 6;
// The 6-bit length that says a u32 length follows.
constexpr std::uint32_t kLongTagLengthMark = 0x3f;
// A DefineSprite's u16 sprite ID and u16 frame count, before its tags.
constexpr std::size_t kSpriteFieldsLength = 4;

struct TagHeader {
  std::uint16_t code = 0;
  std::size_t header_length = 0;  // kShortTagHeaderLength or kLongTagHeaderLength
  std::uint64_t offset = 0;       // of the header, in the stream the reader was given
  std::uint32_t body_length = 0;
  std::uint64_t body_offset() const { return offset + header_length; }
  std::uint64_t body_end() const { return body_offset() + body_length; }
};

// Reads the header that begins at bytes[0], of which available bytes are there; offset is where
// bytes[0] lies in the stream. False when they are too few for the whole header: fewer than 2,
// or the long form with fewer than 6.
bool ReadTagHeader(const std::uint8_t* bytes, std::size_t available, std::uint64_t offset,
                   TagHeader& tag);

// What the reader does with a tag once its header is read.
struct TagAction {
  enum Kind {
    kSkip,      // pass over its body
    kHandOver,  // hand its first `keep` bytes (all of a shorter body) to TagVisitor::Body
    kEnter,     // read the tags inside it, as a DefineSprite holds them; at the movie's level only
    kStop,      // read nothing more
  };
  Kind kind = kSkip;
  std::size_t keep = 0;
};

class TagVisitor {
 public:
  virtual ~TagVisitor() = default;
  // A tag whose header and body lie within the bound; depth is 0 for the movie's own tags and 1
  // for those inside a DefineSprite. End tags are not given: each ends its own stream.
  virtual TagAction Tag(const TagHeader& tag, unsigned depth) = 0;
  // The first bytes of a body that Tag asked to keep, once they have all come. False stops the
  // reading.
  virtual bool Body(const TagHeader& tag, const std::uint8_t* body, std::size_t length) = 0;
};

// How a tag stream ended.
enum class TagStreamEnd {
  kEndTag,    // an End tag at the movie's level
  kStopped,   // the visitor stopped it
  kBound,     // the next tag does not lie wholly before the bound
  kNoEndTag,  // the bytes ended between two tags, with no End tag
  kCutTag,    // the bytes ended inside a tag: its header, or its body (cut_tag says which)
};

// Reads a tag stream from bytes given in pieces of any size. The stream's offsets count from the
// first byte given; the tags begin at first_tag (the bytes before it are passed over), and none
// is read that does not end before bound. Memory: a header, and the bodies the visitor keeps.
class TagStream {
 public:
  static constexpr std::uint64_t kNoBound = std::numeric_limits<std::uint64_t>::max();

  TagStream(TagVisitor& visitor, std::uint64_t first_tag, std::uint64_t bound = kNoBound);

  // Takes the next length bytes of the stream. False once it reads no more: an End tag, the
  // visitor's stop, or the bound; the bytes then given are not looked at.
  bool Take(const std::uint8_t* data, std::size_t length);

  // Whether it reads no more.
  bool done() const { return state_ != State::kReading; }

  // How the stream ended, once its bytes have all been given (or it is done).
  TagStreamEnd Finish() const;

  // How many bytes of the stream it has taken.
  std::uint64_t position() const { return position_; }

  // The tag that the bytes ended inside (for kCutTag), the DefineSprite where they ended among
  // its tags: its offset always, its code and lengths once its header was whole.
  const TagHeader& cut_tag() const { return sprite_end_ != 0 ? sprite_ : tag_; }

 private:
  enum class State { kReading, kEnded, kStopped, kBound };
  enum class Phase { kHeader, kSkip, kHandOver };

  std::size_t TakeHeader(const std::uint8_t* data, std::size_t length);
  std::size_t TakeKept(const std::uint8_t* data, std::size_t length);
  void StartTag();
  void HeaderRead();
  void Act(const TagAction& action, unsigned depth);
  void SkipTo(std::uint64_t end);
  // Where the tag being read must end: the end of the sprite it is in, or the bound.
  std::uint64_t Limit() const { return sprite_end_ != 0 ? sprite_end_ : bound_; }

  TagVisitor& visitor_;
  std::uint64_t bound_;
  State state_ = State::kReading;
  Phase phase_ = Phase::kSkip;
  std::uint64_t position_ = 0;
  std::uint64_t skip_end_ = 0;    // kSkip: where the bytes passed over end
  std::uint64_t sprite_end_ = 0;  // inside a DefineSprite: where its body ends; 0 outside
  std::uint8_t header_[kLongTagHeaderLength] = {};
  std::size_t header_got_ = 0;
  TagHeader tag_;
  TagHeader sprite_;  // the DefineSprite whose tags are read
  std::size_t keep_ = 0;
  std::string kept_;
};

#endif
