// The tags of a movie's first frame, read as far as the first SetBackgroundColor or, where there
// is none, to where a new one goes: before the first tag, or after FileAttributes where that is
// first. The bytes come in order, from any source (the movie itself, or a decoder of its body),
// and only the tags' headers are looked at: a body the search does not need it lets the caller
// skip. A tag length is never trusted: one that runs past the end of the movie is damage. And
// the bytes of a new SetBackgroundColor tag.
//
//   RECORDHEADER  u16: the tag code in the top 10 bits, the length in the low 6; a length of
//                 0x3F means a u32 length follows (the long form)
#ifndef KESTRUNE_SWF_FIRST_FRAME_H
#define KESTRUNE_SWF_FIRST_FRAME_H

#include <cstddef>
#include <cstdint>

#include "swf/header_fields.h"
#include "swf/tag_reader.h"

// The whole SetBackgroundColor tag of colour: its short header (code 9, length 3), then the
// colour.
ByteBuffer SetBackgroundColorTag(const RgbColour& colour);

enum class BackgroundSearchState {
  kSearching,
  kFound,    // the first frame's SetBackgroundColor: its colour is at offset()
  kMissing,  // the first frame has none: a new one goes at offset()
  kDamaged,  // a tag runs past the end, or a SetBackgroundColor is too short for its colour
};

class BackgroundSearch {
 public:
  // tags_start: where the first tag begins, in the movie's uncompressed bytes; movie_length: where
  // they end.
  BackgroundSearch(std::uint64_t tags_start, std::uint64_t movie_length);

  // Takes the bytes that begin at position(), in order; returns how many it took: all of them
  // while it searches, fewer once it is done.
  std::size_t Feed(const std::uint8_t* data, std::size_t length);
  // The bytes of the current tag's body that the search does not need: the caller may move
  // position() past them with Skip instead of feeding them.
  std::uint64_t skippable() const {
    return state_ == BackgroundSearchState::kSearching ? skip_ : 0;
  }
  void Skip(std::uint64_t length);
  // The bytes ended at position(): between two tags, the frame has no SetBackgroundColor; inside
  // one, the movie is damaged.
  void End();

  BackgroundSearchState state() const { return state_; }
  std::uint64_t position() const { return position_; }
  std::uint64_t offset() const { return offset_; }
  // kFound: the colour it holds.
  const RgbColour& colour() const { return colour_; }

 private:
  void TagHeaderRead();

  std::uint64_t movie_length_;
  std::uint64_t position_;
  std::uint64_t offset_;
  BackgroundSearchState state_ = BackgroundSearchState::kSearching;
  bool first_tag_ = true;
  std::uint8_t header_[kLongTagHeaderLength] = {};
  std::size_t header_got_ = 0;
  std::uint64_t skip_ = 0;      // body bytes of the current tag still to pass
  std::size_t colour_got_ = 0;  // of a SetBackgroundColor's colour, once its header is read
  bool in_colour_ = false;
  RgbColour colour_{};
};

#endif
