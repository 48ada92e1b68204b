#include "swf/first_frame.h"

#include <algorithm>

bool ReadTagHeader(const std::uint8_t* bytes, std::size_t available, TagHeader& header) {
  if (available < kShortTagHeaderLength) {
    return false;
  }
  const unsigned code_and_length = bytes[0] | unsigned{bytes[1]} << 8;
  header.code = code_and_length >> kTagCodeShift;
  header.body_length = code_and_length & kShortTagLengthMask;
  header.header_length = kShortTagHeaderLength;
  if (header.body_length != kShortTagLengthMask) {
    return true;
  }
  if (available < kLongTagHeaderLength) {
    return false;
  }
  header.body_length = bytes[2] | std::uint32_t{bytes[3]} << 8 | std::uint32_t{bytes[4]} << 16 |
                       std::uint32_t{bytes[5]} << 24;
  header.header_length = kLongTagHeaderLength;
  return true;
}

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
      if (ReadTagHeader(header_, header_got_, header) && header.header_length == header_got_) {
        TagHeaderRead();
      }
    }
  }
  return taken;
}

void BackgroundSearch::Skip(std::uint64_t length) {
  skip_ -= length;
  position_ += length;
}

void BackgroundSearch::TagHeaderRead() {
  TagHeader header;
  ReadTagHeader(header_, header_got_, header);
  const std::uint64_t tag_start = position_ - header_got_;
  header_got_ = 0;
  const bool was_first = first_tag_;
  first_tag_ = false;
  if (header.code == kShowFrameTag || header.code == kEndTag) {
    state_ = BackgroundSearchState::kMissing;
    return;
  }
  if (position_ + header.body_length > movie_length_) {
    state_ = BackgroundSearchState::kDamaged;
    return;
  }
  if (header.code == kSetBackgroundColorTag) {
    if (header.body_length < colour_.size()) {
      state_ = BackgroundSearchState::kDamaged;
      return;
    }
    offset_ = position_;
    in_colour_ = true;
    return;
  }
  skip_ = header.body_length;
  // A new SetBackgroundColor goes after a FileAttributes that comes first, which must stay first.
  if (was_first && header.code == kFileAttributesTag) {
    offset_ = position_ + header.body_length;
  } else if (was_first) {
    offset_ = tag_start;
  }
}

void BackgroundSearch::End() {
  if (state_ != BackgroundSearchState::kSearching) {
    return;
  }
  const bool between_tags = header_got_ == 0 && skip_ == 0 && !in_colour_;
  state_ = between_tags ? BackgroundSearchState::kMissing : BackgroundSearchState::kDamaged;
}

ByteBuffer SetBackgroundColorTag(const RgbColour& colour) {
  const unsigned header = kSetBackgroundColorTag << kTagCodeShift | colour.size();
  return {static_cast<std::uint8_t>(header & 0xFF), static_cast<std::uint8_t>(header >> 8),
          colour[0], colour[1], colour[2]};
}
