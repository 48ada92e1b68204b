/*
 * Runs the fed bytes through one of three modes: gathering a tag header, passing over a body, or
 * collecting colour bytes. TagHeaderRead picks the next mode or ends the search, and position_
 * moves with every byte taken or skipped. Progress lives in the members, so a header or colour may
 * be split across calls of Feed.
 */
#include "swf/first_frame.h"

#include <algorithm>

BackgroundSearch::BackgroundSearch(std::uint64_t tags_start, std::uint64_t movie_length)
    : movie_length_(movie_length), position_(tags_start), offset_(tags_start) {}

std::size_t BackgroundSearch::Feed(const std::uint8_t* data, std::size_t length) {
  std::size_t taken = 0;
  while (taken < length && state_ == BackgroundSearchState::kSearching) {
    if (in_colour_) {
      colour_[colour_got_++] = data[taken++];
      ++position_;
      if (colour_got_ == colour_.size()) {
        state_ = BackgroundSearchState::kFound;
      }
    } else if (skip_ > 0) {
      const std::uint64_t passed = std::min<std::uint64_t>(skip_, length - taken);
      Skip(passed);
      taken += static_cast<std::size_t>(passed);
    } else {
      header_[header_got_++] = data[taken++];
      ++position_;
      TagHeader header;
      if (ReadTagHeader(header_, header_got_, 0, header) && header.header_length == header_got_) {
        TagHeaderRead();
      }
    }
  }
  return taken;
}

// length must not exceed skip_, or the unsigned subtraction wraps around.
void BackgroundSearch::Skip(std::uint64_t length) {
  skip_ -= length;
  position_ += length;
}

void BackgroundSearch::TagHeaderRead() {
  TagHeader header;
  ReadTagHeader(header_, header_got_, 0, header);
  const std::uint64_t tag_start = position_ - header_got_;
  header_got_ = 0;
  const bool was_first = first_tag_;
  first_tag_ = false;
  // offset_ is left alone here: when this is the very first tag, it still holds the constructor's
  // tags_start.
  if (header.code == tag_code::kShowFrame || header.code == tag_code::kEnd) {
    state_ = BackgroundSearchState::kMissing;
    return;
  }
  // A body ending exactly at movie_length_ passes. position_ is already past the header here.
  if (position_ + header.body_length > movie_length_) {
    state_ = BackgroundSearchState::kDamaged;
    return;
  }
  if (header.code == tag_code::kSetBackgroundColor) {
    if (header.body_length < colour_.size()) {
      state_ = BackgroundSearchState::kDamaged;
      return;
    }
    offset_ = position_;
    in_colour_ = true;
    return;
  }
  // With an empty body skip_ stays 0, so the next byte fed starts a new header.
  skip_ = header.body_length;
  // A new SetBackgroundColor goes after a FileAttributes that comes first, which must stay first.
  if (was_first && header.code == tag_code::kFileAttributes) {
    // For a header that ends at 23 and a 4-byte body, offset_ becomes 27.
    offset_ = position_ + header.body_length;
  } else if (was_first) {
    offset_ = tag_start;
  }
}

void BackgroundSearch::End() {
  if (state_ != BackgroundSearchState::kSearching) {
    return;
  }
  // A movie that ends before any tag byte also counts as between tags.
  const bool between_tags = header_got_ == 0 && skip_ == 0 && !in_colour_;
  state_ = between_tags ? BackgroundSearchState::kMissing : BackgroundSearchState::kDamaged;
}

ByteBuffer SetBackgroundColorTag(const RgbColour& colour) {
  // The short form: the code in the top 10 bits of the u16, the length in the low 6.
  constexpr unsigned kTagCodeShift = 6;
  // 9 << 6 | 3 is 0x0243, stored low byte first as 43 02.
  const unsigned header = unsigned{tag_code::kSetBackgroundColor} << kTagCodeShift | colour.size();
  return {static_cast<std::uint8_t>(header & 0xFF), static_cast<std::uint8_t>(header >> 8),
          colour[0], colour[1], colour[2]};
}
