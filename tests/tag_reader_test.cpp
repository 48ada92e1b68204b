// The tag reader over bytes made here: headers of both forms, bodies kept across pieces of any
// size, the tags inside a DefineSprite, the bound, and each way a stream can end.
#include "swf/tag_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes code << 6 with the length in the low six bits, low byte first: code 9 with length 3 is
// 0x0243, written 43 02. The long form puts the mark in those bits and the length in four more
// bytes. The short form is not checked, so a caller must keep its length below 63, or it reads as
// the mark or spills into the code. No body is written, which lets a test promise bytes that never
// come.
void PutHeader(Bytes& stream, std::uint16_t code, std::uint32_t length, bool long_form = false) {
  const auto field =
      static_cast<std::uint16_t>(code << 6 | (long_form ? kLongTagLengthMark : length));
  stream.push_back(static_cast<std::uint8_t>(field));
  stream.push_back(static_cast<std::uint8_t>(field >> 8));
  if (long_form) {
    for (int i = 0; i < 4; ++i) {
      stream.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    }
  }
}

void PutTag(Bytes& stream, std::uint16_t code, const Bytes& body, bool long_form = false) {
  PutHeader(stream, code, static_cast<std::uint32_t>(body.size()), long_form);
  stream.insert(stream.end(), body.begin(), body.end());
}

// Bytes that differ from their neighbours; the values repeat only after 256, as 13 is odd.
Bytes Pattern(std::size_t length) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 13 + 1);
  }
  return bytes;
}

// Writes down every call, keeps every body whole (or its first `keep` bytes), enters sprites,
// and stops at a tag of stop_code.
struct Recorder : TagVisitor {
  // The event is written before the action is chosen, so a tag that stops the reading is still in
  // the list. An entered sprite gets no body event of its own; its inner tags come with depth 1
  // instead.
  TagAction Tag(const TagHeader& tag, unsigned depth) override {
    events.push_back("tag " + std::to_string(tag.code) + " at " + std::to_string(tag.offset) +
                     " header " + std::to_string(tag.header_length) + " body " +
                     std::to_string(tag.body_offset()) + "+" + std::to_string(tag.body_length) +
                     " depth " + std::to_string(depth));
    if (tag.code == stop_code) {
      return {TagAction::kStop, 0};
    }
    if (tag.code == 39 && enter) {
      return {TagAction::kEnter, 0};
    }
    return {TagAction::kHandOver, keep};
  }
  bool Body(const TagHeader& tag, const std::uint8_t* body, std::size_t length) override {
    // The length is passed on, so zero bytes inside a body are kept in the event.
    events.push_back("body " + std::to_string(tag.code) + " " +
                     std::string(reinterpret_cast<const char*>(body), length));
    return true;
  }
  std::vector<std::string> events;
  std::size_t keep = 1 << 20;
  // A tag's code has ten bits, at most 1023, so this default matches no tag.
  std::uint16_t stop_code = 0xFFFF;
  bool enter = true;
};

struct Read {
  std::vector<std::string> events;
  TagStreamEnd end;
  // Compared only where the end is kCutTag.
  std::uint64_t cut_offset;
};

// Feeds the stream in pieces of the given size, the last one shorter where it doesn't divide
// evenly. The recorder is a copy, so each run starts from the settings it was given.
Read ReadInPieces(const Bytes& stream, std::size_t piece, std::uint64_t first_tag = 0,
                  std::uint64_t bound = TagStream::kNoBound, Recorder recorder = Recorder()) {
  TagStream tags(recorder, first_tag, bound);
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    // The result of Take is ignored on purpose of the loop: pieces go on coming after an End tag,
    // a stop or the bound, and the reader must not report more tags from them.
    tags.Take(stream.data() + at, std::min(piece, stream.size() - at));
  }
  // The braces are evaluated from left to right: Finish is called before the cut tag is asked for,
  // and the events are those recorded before Finish.
  return {recorder.events, tags.Finish(), tags.cut_tag().offset};
}

TEST(TagReader, HeadersOfBothForms) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool read;
    std::uint16_t code;
    std::size_t header_length;
    std::uint32_t body_length;
  };
  // The low six bits tell the forms apart: 0x027E is code 9 with 62, the longest short body, while
  // 0x137F is code 77 with 63, the mark for a length in the next four bytes. A length of 2^31 must
  // not turn negative.
  const Case cases[] = {
      {"short form", {0x43, 0x02}, true, 9, 2, 3},
      {"short form, the longest", {0x7E, 0x02}, true, 9, 2, 62},
      {"long form", {0x7F, 0x13, 0x10, 0x00, 0x00, 0x00}, true, 77, 6, 16},
      {"long form for a short body", {0x7F, 0x02, 0x03, 0, 0, 0}, true, 9, 6, 3},
      {"long form of 2^31", {0xBF, 0x15, 0, 0, 0, 0x80}, true, 86, 6, 0x80000000u},
      {"one byte", {0x43}, false, 0, 0, 0},
      {"long form with 5 bytes", {0x7F, 0x13, 0x10, 0, 0}, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    TagHeader tag;
    // The header is read as if it stood at offset 100, so that body_offset is seen to count from
    // the stream's start and not from the buffer's.
    ASSERT_EQ(ReadTagHeader(c.bytes.data(), c.bytes.size(), 100, tag), c.read) << c.name;
    if (c.read) {
      EXPECT_EQ(tag.code, c.code) << c.name;
      EXPECT_EQ(tag.header_length, c.header_length) << c.name;
      EXPECT_EQ(tag.body_length, c.body_length) << c.name;
      EXPECT_EQ(tag.body_offset(), 100 + c.header_length) << c.name;
    }
  }
}

TEST(TagReader, AnyPiecesGiveTheSameTags) {
  Bytes stream = {'x', 'y', 'z'};  // before the first tag: passed over
  PutTag(stream, 9, {'r', 'g', 'b'});
  PutTag(stream, 77, {'<', 'x', '/', '>', 0}, true);
  PutTag(stream, 24, {});
  // A sprite's body opens with two bytes of id and two of frame count, so its first tag stands
  // four bytes in: the body starts at 23, the tag at 27.
  Bytes sprite = {1, 0, 1, 0};
  PutTag(sprite, 12, {'a'});
  PutTag(sprite, 1, {});
  PutTag(sprite, 0, {});
  PutTag(sprite, 12, {'b'});  // after the sprite's End: not read
  PutTag(stream, 39, sprite);
  PutTag(stream, 82, {'c', 'd'});
  PutTag(stream, 1, {});
  PutTag(stream, 0, {});
  stream.push_back('!');  // after the End tag: not read
  // End tags, the stream's and the sprite's, give no event. After the sprite the offsets go on at
  // 23 + 14 = 37, whatever was left unread behind its End.
  const std::vector<std::string> expected = {
      "tag 9 at 3 header 2 body 5+3 depth 0",
      "body 9 rgb",
      "tag 77 at 8 header 6 body 14+5 depth 0",
      std::string("body 77 <x/>") + '\0',
      "tag 24 at 19 header 2 body 21+0 depth 0",
      "body 24 ",
      "tag 39 at 21 header 2 body 23+14 depth 0",
      "tag 12 at 27 header 2 body 29+1 depth 1",
      "body 12 a",
      "tag 1 at 30 header 2 body 32+0 depth 1",
      "body 1 ",
      "tag 82 at 37 header 2 body 39+2 depth 0",
      "body 82 cd",
      "tag 1 at 41 header 2 body 43+0 depth 0",
      "body 1 ",
  };
  // Pieces of 1 cut every header and body, 2 and 5 cut them at shifting places, and the whole
  // stream comes in one call.
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, stream.size()}) {
    const Read read = ReadInPieces(stream, piece, 3);
    EXPECT_EQ(read.events, expected) << "pieces of " << piece;
    EXPECT_EQ(read.end, TagStreamEnd::kEndTag) << "pieces of " << piece;
  }
}

TEST(TagReader, EachWayAStreamEnds) {
  Bytes whole;
  PutTag(whole, 9, {1, 2, 3});
  Bytes long_tag = whole;
  PutHeader(long_tag, 87, 0x80000000u, true);  // 2^31 bytes that never come
  // 100 zero bytes of the promised 2^31 arrive. The tag is announced, but its body never is, so
  // there are 3 events.
  long_tag.resize(long_tag.size() + 100);
  Bytes cut_header = whole;
  cut_header.insert(cut_header.end(), {0x7F, 0x13, 0x10});
  Bytes odd_byte = whole;
  odd_byte.push_back(0x40);
  // The events are the first tag, its body and the ShowFrame that stops the reading; the last tag
  // must not show.
  Bytes stopped = whole;
  PutTag(stopped, 1, {});
  PutTag(stopped, 9, {4, 5, 6});
  Bytes sprite_cut = whole;
  // The header promises 20 bytes and 7 come. The inner tag is whole and is given with its body,
  // yet the cut tag is the sprite, at offset 5.
  PutHeader(sprite_cut, 39, 20);
  sprite_cut.insert(sprite_cut.end(), {1, 0, 1, 0});
  PutTag(sprite_cut, 12, {'a'});
  struct Case {
    const char* name;
    Bytes stream;
    TagStreamEnd end;
    std::uint64_t cut_offset;
    std::size_t events;
  };
  const Case cases[] = {
      {"no End tag", whole, TagStreamEnd::kNoEndTag, 0, 2},
      {"a body of 2^31 bytes cut short", long_tag, TagStreamEnd::kCutTag, 5, 3},
      {"a long header cut short", cut_header, TagStreamEnd::kCutTag, 5, 2},
      {"one byte of a header", odd_byte, TagStreamEnd::kCutTag, 5, 2},
      {"the visitor stops at ShowFrame", stopped, TagStreamEnd::kStopped, 0, 3},
      {"a sprite cut short among its tags", sprite_cut, TagStreamEnd::kCutTag, 5, 5},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    // Set for every case, though only one stream holds a tag of code 1.
    recorder.stop_code = 1;
    recorder.keep = 1u << 31;  // asked of the 2^31 tag: kept only as its bytes come
    const Read read = ReadInPieces(c.stream, 7, 0, TagStream::kNoBound, recorder);
    EXPECT_EQ(read.end, c.end) << c.name;
    EXPECT_EQ(read.events.size(), c.events) << c.name;
    if (c.end == TagStreamEnd::kCutTag) {
      EXPECT_EQ(read.cut_offset, c.cut_offset) << c.name;
    }
  }
}

// The bound: no tag is given that does not end before it, whatever lies beyond.
TEST(TagReader, StopsAtTheBound) {
  Bytes stream;
  PutTag(stream, 9, {1, 2, 3});     // 0 to 5
  PutTag(stream, 77, Pattern(20));  // 5 to 27
  PutTag(stream, 24, {});           // 27 to 29
  struct Case {
    const char* name;
    std::uint64_t bound;
    std::size_t tags;
    TagStreamEnd end;
  };
  // A tag must end at or before the bound to be given: with 26 the second tag, which ends at 27,
  // is held back, header and all. A bound at 29 ends the reading as kBound rather than kNoEndTag,
  // although all the tags were given.
  const Case cases[] = {
      {"beyond the stream", 40, 3, TagStreamEnd::kNoEndTag},
      {"at the stream's end: no header fits", 29, 3, TagStreamEnd::kBound},
      {"the last header cut", 28, 2, TagStreamEnd::kBound},
      {"a body cut", 26, 1, TagStreamEnd::kBound},
      {"at the end of a body", 5, 1, TagStreamEnd::kBound},
      {"inside the first header", 1, 0, TagStreamEnd::kBound},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    // With keep at 0 a body is still announced, only empty, so each tag given makes two events.
    recorder.keep = 0;
    const Read read = ReadInPieces(stream, 3, 0, c.bound, recorder);
    EXPECT_EQ(read.events.size(), 2 * c.tags) << c.name;
    EXPECT_EQ(read.end, c.end) << c.name;
  }
}

// Inside a sprite, a tag that runs past the sprite's end, or a DefineSprite, is passed over and
// the movie's tags go on from the sprite's end.
TEST(TagReader, ASpritesTagsStayInsideIt) {
  Bytes sprite = {1, 0, 1, 0};
  PutTag(sprite, 39, {1, 0, 1, 0});  // a sprite in a sprite: not entered
  // It claims 50 bytes where the sprite has one left. Were it followed, it would swallow the two
  // tags after the sprite.
  PutHeader(sprite, 12, 50);         // runs past the sprite's end
  sprite.push_back('a');
  Bytes stream;
  PutTag(stream, 39, sprite);
  PutTag(stream, 59, {'i', 'd'});
  PutTag(stream, 0, {});
  Recorder recorder;
  recorder.keep = 0;
  const Read read = ReadInPieces(stream, 4, 0, TagStream::kNoBound, recorder);
  // The sprite is 4 + 6 + 2 + 1 = 13 bytes and ends at 15, where the next tag is read. The
  // recorder asks to enter the inner sprite too, but no tag at depth 2 may follow, and the
  // overlong tag at 12 is not given.
  EXPECT_EQ(read.events,
            (std::vector<std::string>{"tag 39 at 0 header 2 body 2+13 depth 0",
                                      "tag 39 at 6 header 2 body 8+4 depth 1",
                                      "tag 59 at 15 header 2 body 17+2 depth 0", "body 59 "}));
  EXPECT_EQ(read.end, TagStreamEnd::kEndTag);
}

// All the tags come in a single Take, so a reader that called itself for each tag would go a
// million calls deep.
TEST(TagReader, AMillionEmptyTagsAreReadOneAfterAnother) {
  Bytes stream;
  for (int i = 0; i < 1000000; ++i) {
    PutTag(stream, 43, {});
  }
  struct Counter : TagVisitor {
    TagAction Tag(const TagHeader& /*tag*/, unsigned /*depth*/) override {
      ++tags;
      return {TagAction::kSkip, 0};
    }
    bool Body(const TagHeader&, const std::uint8_t*, std::size_t) override { return true; }
    int tags = 0;
  } counter;
  TagStream tags(counter, 0);
  // Take is still true at the end of the bytes, as no End tag has closed the stream.
  EXPECT_TRUE(tags.Take(stream.data(), stream.size()));
  EXPECT_EQ(counter.tags, 1000000);
  EXPECT_EQ(tags.Finish(), TagStreamEnd::kNoEndTag);
}

}  // namespace
