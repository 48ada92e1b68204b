// The header fields Kestrune-set writes, the search of the first frame's tags, and the splices of
// a movie's bytes, as pure functions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "swf/first_frame.h"
#include "swf/header_fields.h"
#include "swf/movie_splice.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The stored rate is in 256ths of a frame per second, so 29.97 becomes 7672.32, is rounded to 7672
// (0x1DF8) and reads back as 29.96875. Rounding comes before the range check: 255.998 gives
// 65535.488 and still fits in 16 bits, while 255.999 gives 65535.744, rounds to 65536 and is
// refused.
TEST(FrameRateText, ParsesToTheNearest256thAndSaysTheStoredValue) {
  struct Case {
    const char* text;
    bool accepted;
    std::uint16_t rate;
    const char* stored;
  };
  const Case cases[] = {
      {"30", true, 0x1E00, "30"},
      {"29.97", true, 0x1DF8, "29.96875"},
      {"0", true, 0, "0"},
      {"0.001953125", true, 1, "0.00390625"},  // half up
      {"0.0019", true, 0, "0"},
      {"255.99", true, 0xFFFD, "255.98828125"},
      {"255.998", true, 0xFFFF, "255.99609375"},
      {"256", false, 0, ""},
      {"255.999", false, 0, ""},
      {"", false, 0, ""},
      {".5", false, 0, ""},
      {"5.", false, 0, ""},
      {"-1", false, 0, ""},
      {"1e2", false, 0, ""},
      {"1.0000000001", false, 0, ""},
      {"1000", false, 0, ""},
  };
  for (const Case& c : cases) {
    std::uint16_t rate = 0;
    ASSERT_EQ(ParseFrameRate(c.text, rate), c.accepted) << c.text;
    // For refused text the table's rate and stored are only fillers, so they are not compared.
    if (c.accepted) {
      EXPECT_EQ(rate, c.rate) << c.text;
      EXPECT_EQ(FrameRateText(rate), c.stored) << c.text;
    }
  }
}

// A RECT is five bits of Nbits, then x_min, x_max, y_min and y_max as signed fields of Nbits each,
// padded to a whole byte. For 800 x 600 the largest value, 16000, needs 14 bits and a sign bit, so
// Nbits is 15 and 5 + 4 * 15 = 65 bits fill 9 bytes. All zeros still take one bit a field: 9 bits,
// 2 bytes.
TEST(FrameRect, IsWrittenInTheFewestBitsAtAnyOrigin) {
  struct Case {
    const char* name;
    FrameRect rect;
    Bytes bytes;
  };
  const Case cases[] = {
      // As Kestrune writes 800 x 600 and 1 x 1 from the origin 0.
      {"800 x 600", {0, 16000, 0, 12000}, {0x78, 0x00, 0x07, 0xD0, 0x00, 0x00, 0x17, 0x70, 0x00}},
      {"1 x 1", {0, 20, 0, 20}, {0x30, 0x0A, 0x00, 0xA0}},
      {"all zero", {0, 0, 0, 0}, {0x08, 0x00}},
      // Nbits 2: -1 is 11, 1 is 01.
      {"a negative origin", {-1, 1, -1, 1}, {0x16, 0xE8}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeFrameRect(c.rect), c.bytes) << c.name;
    FrameFields read;
    Bytes fields = c.bytes;
    // In the header a RECT is followed by two bytes of FrameRate and two of FrameCount; these
    // zeros fill their place for the reader.
    fields.insert(fields.end(), {0, 0, 0, 0});
    ASSERT_TRUE(ReadFrameFields(fields.data(), fields.size(), read)) << c.name;
    // The first and the last field suffice here: y_max comes out right only if the three fields
    // before it were passed over at the right width.
    EXPECT_EQ(read.frame_size.x_min, c.rect.x_min) << c.name;
    EXPECT_EQ(read.frame_size.y_max, c.rect.y_max) << c.name;
  }
  FrameRect rect;
  // The size is in pixels of 20 twips and the origin stays: -100 + 10 * 20 = 100 and 40 + 20 * 20
  // = 440.
  ASSERT_TRUE(ResizedRect({-100, 0, 40, 0}, 10, 20, rect));
  EXPECT_EQ(rect.x_max, 100);
  EXPECT_EQ(rect.y_max, 440);
  // The width is added to x_min, so from 10 the right edge lies 10 twips further out than from 0,
  // and the size is refused.
  EXPECT_FALSE(ResizedRect({10, 0, 0, 0}, kMaxFramePixels, 1, rect));
  EXPECT_EQ(TwipsAsPixels(551), "27.55");
  // The sign must survive although the whole part is 0.
  EXPECT_EQ(TwipsAsPixels(-1), "-0.05");
}

TEST(RgbColour, TakesSixHexDigitsWithOrWithoutTheHash) {
  RgbColour colour{};
  ASSERT_TRUE(ParseRgbColour("#0aFf10", colour));
  EXPECT_EQ(RgbText(colour), "#0AFF10");
  // The first two bytes are the tag's header, low byte first: 0x0243 is code 9 << 6 with a body
  // length of 3.
  EXPECT_EQ(SetBackgroundColorTag(colour), (Bytes{0x43, 0x02, 0x0A, 0xFF, 0x10}));
  for (const char* bad : {"", "#", "12345", "1234567", "12345g", "##123456", "xyz"}) {
    EXPECT_FALSE(ParseRgbColour(bad, colour)) << bad;
  }
}

// The search fed one byte at a time and all at once finds the same, in every case.
TEST(BackgroundSearch, FindsTheColourOrWhereOneGoesAndRefusesATagPastTheEnd) {
  const Bytes file_attributes = {0x44, 0x11, 0x08, 0, 0, 0};
  const Bytes colour = {0x43, 0x02, 0x11, 0x22, 0x33};
  const Bytes long_action = {0x3F, 0x03, 3, 0, 0, 0, 1, 2, 3};  // DoAction in the long form
  const Bytes show_frame = {0x40, 0x00};
  const auto join = [](std::vector<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  };
  struct Case {
    const char* name;
    Bytes tags;
    BackgroundSearchState state;
    // Where a colour is found, the offset of its red byte, past the two header bytes: 6 + 2 = 8
    // after FileAttributes. Where none is found, the place for a new tag: behind a leading
    // FileAttributes, else 0. A colour after the first ShowFrame doesn't count.
    std::uint64_t offset;
  };
  const Case cases[] = {
      {"after FileAttributes", join({file_attributes, colour}), BackgroundSearchState::kFound, 8},
      {"after a long tag", join({long_action, colour}), BackgroundSearchState::kFound, 11},
      {"none: after FileAttributes", join({file_attributes, long_action, show_frame}),
       BackgroundSearchState::kMissing, 6},
      {"none: before the first tag", join({long_action, show_frame, colour}),
       BackgroundSearchState::kMissing, 0},
      {"none, and no ShowFrame", long_action, BackgroundSearchState::kMissing, 0},
      {"a tag past the end",
       {0x3F, 0x03, 0xFF, 0xFF, 0xFF, 0xFF},
       BackgroundSearchState::kDamaged,
       0},
      {"a colour cut short", {0x42, 0x02, 0x11, 0x22}, BackgroundSearchState::kDamaged, 0},
      {"ends inside a header", {0x3F}, BackgroundSearchState::kDamaged, 0},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, c.tags.size()}) {
      BackgroundSearch search(0, c.tags.size());
      std::size_t at = 0;
      while (at < c.tags.size() && search.state() == BackgroundSearchState::kSearching) {
        // Feed may take fewer bytes than it is offered, so the loop moves on by what it returns.
        at += search.Feed(c.tags.data() + at, std::min(piece, c.tags.size() - at));
      }
      // End comes before the state is judged, because the bytes can run out with no ShowFrame
      // seen, or inside a header.
      search.End();
      EXPECT_EQ(search.state(), c.state) << c.name << ", pieces of " << piece;
      if (c.state != BackgroundSearchState::kDamaged) {
        EXPECT_EQ(search.offset(), c.offset) << c.name << ", pieces of " << piece;
      }
      if (c.state == BackgroundSearchState::kFound) {
        EXPECT_EQ(RgbText(search.colour()), "#112233") << c.name;
      }
    }
  }
}

TEST(SpliceStream, MakesTheSameBytesWhateverThePiecesTheyComeIn) {
  Bytes old(40);
  for (std::size_t i = 0; i < old.size(); ++i) {
    old[i] = static_cast<std::uint8_t>(i);
  }
  // Offsets from 8, as a body's are: a shorter RECT, an insert, and an insert at the very end.
  const Splices splices = {
      {8, 3, {0xA0}}, {20, 0, {0xB0, 0xB1}}, {30, 2, {0xC0, 0xC1}}, {48, 0, {0xD0}}};
  // old[i] stands at offset 8 + i.
  Bytes expected = {0xA0};
  // The first splice replaces old[0] to old[2], so the old bytes resume at old[3] and run up to
  // the insert at offset 20, which is old[12].
  expected.insert(expected.end(), old.begin() + 3, old.begin() + 12);
  expected.insert(expected.end(), {0xB0, 0xB1});
  expected.insert(expected.end(), old.begin() + 12, old.begin() + 22);
  expected.insert(expected.end(), {0xC0, 0xC1});
  expected.insert(expected.end(), old.begin() + 24, old.end());
  expected.push_back(0xD0);
  // The splices change the length by -2, +2, 0 and +1, so 40 bytes become 41.
  EXPECT_EQ(LengthChange(splices), static_cast<std::int64_t>(expected.size()) - 40);
  for (std::size_t piece = 1; piece <= old.size(); ++piece) {
    Bytes out;
    SpliceStream stream(splices, 8, [&out](const std::uint8_t* data, std::size_t length) {
      out.insert(out.end(), data, data + length);
      return true;
    });
    for (std::size_t at = 0; at < old.size(); at += piece) {
      // Nothing is called after the last Put, so the insert at offset 48, just past the old bytes,
      // must come out with that piece.
      ASSERT_TRUE(stream.Put(old.data() + at, std::min(piece, old.size() - at)));
    }
    EXPECT_EQ(out, expected) << "pieces of " << piece;
  }
}

}  // namespace
