/*
 * Walks the tags of a movie that arrives in chunks of any size, and asks a visitor what to do with
 * each one. Take moves the bytes through three phases: skip to an offset, gather a header, gather
 * the body bytes to hand over. position_ counts the bytes used, and a nonzero sprite_end_ means
 * that the tags being read lie inside a sprite. Once the state leaves kReading no more bytes are
 * used, and Finish tells why the walk ended.
 */
#include "swf/tag_reader.h"

#include <algorithm>

#include "swf/little_endian.h"

// False means that more bytes are needed, and tag is then left unchanged, so the caller can retry
// with a longer prefix.
bool ReadTagHeader(const std::uint8_t* bytes, std::size_t available, std::uint64_t offset,
                   TagHeader& tag) {
  if (available < kShortTagHeaderLength) {
    return false;
  }
  // The code is the high ten bits and the length the low six: bytes 43 02 (hex) give 0x0243, which
  // is code 9 with a body of 3 bytes.
  const auto field = static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
  const std::uint32_t short_length = field & kLongTagLengthMark;
  const bool long_form = short_length == kLongTagLengthMark;
  if (long_form && available < kLongTagHeaderLength) {
    return false;
  }
  tag.code = static_cast<std::uint16_t>(field >> 6);
  tag.offset = offset;
  tag.header_length = long_form ? kLongTagHeaderLength : kShortTagHeaderLength;
  tag.body_length = long_form ? ReadLittleEndian32(bytes + kShortTagHeaderLength) : short_length;
  return true;
}

TagStream::TagStream(TagVisitor& visitor, std::uint64_t first_tag, std::uint64_t bound)
    : visitor_(visitor), bound_(bound) {
  SkipTo(first_tag);
}

bool TagStream::Take(const std::uint8_t* data, std::size_t length) {
  while (length > 0 && state_ == State::kReading) {
    std::size_t used = 0;
    switch (phase_) {
      case Phase::kSkip:
        used = static_cast<std::size_t>(std::min<std::uint64_t>(length, skip_end_ - position_));
        position_ += used;
        if (position_ == skip_end_) {
          StartTag();
        }
        break;
      case Phase::kHeader:
        used = TakeHeader(data, length);
        break;
      case Phase::kHandOver:
        used = TakeKept(data, length);
        break;
    }
    data += used;
    length -= used;
  }
  return state_ == State::kReading;
}

TagStreamEnd TagStream::Finish() const {
  switch (state_) {
    case State::kEnded:
      return TagStreamEnd::kEndTag;
    case State::kStopped:
      return TagStreamEnd::kStopped;
    case State::kBound:
      return TagStreamEnd::kBound;
    case State::kReading:
      break;
  }
  // Input that ends inside a sprite counts as cut even between two of its tags, because the
  // sprite's own body is unfinished.
  const bool between_tags = phase_ == Phase::kHeader && header_got_ == 0 && sprite_end_ == 0;
  return between_tags ? TagStreamEnd::kNoEndTag : TagStreamEnd::kCutTag;
}

void TagStream::StartTag() {
  // This must come before Limit() is used below, so that the next header is measured against the
  // movie's bound.
  if (sprite_end_ != 0 && position_ >= sprite_end_) {
    sprite_end_ = 0;  // the sprite's tags are over; the movie's go on
  }
  tag_ = TagHeader();
  tag_.offset = position_;
  header_got_ = 0;
  phase_ = Phase::kHeader;
  if (position_ + kShortTagHeaderLength > Limit()) {
    // No header fits before the bound; before a sprite's end, its last bytes are passed over.
    if (sprite_end_ == 0) {
      state_ = State::kBound;
    } else {
      SkipTo(sprite_end_);
    }
  }
}

std::size_t TagStream::TakeHeader(const std::uint8_t* data, std::size_t length) {
  // The usual case: the whole header lies in these bytes, before the limit.
  if (header_got_ == 0 && position_ + kLongTagHeaderLength <= Limit() &&
      ReadTagHeader(data, length, position_, tag_)) {
    const std::size_t used = tag_.header_length;  // HeaderRead may start the next tag
    // The position must be past the header before HeaderRead, which may skip to the body's end and
    // compares that with position_.
    position_ += used;
    HeaderRead();
    return used;
  }
  std::size_t used = 0;
  while (used < length) {
    // Two bytes are gathered first, and six only if those show the long form, so no body byte is
    // swallowed. If a long header's first byte came alone and nine bytes follow, this takes one,
    // then four, and leaves four for the body.
    const std::size_t wanted =
        header_got_ < kShortTagHeaderLength ? kShortTagHeaderLength : kLongTagHeaderLength;
    const auto room = static_cast<std::size_t>(
        std::min<std::uint64_t>({wanted - header_got_, length - used, Limit() - position_}));
    std::copy_n(data + used, room, header_ + header_got_);
    header_got_ += room;
    used += room;
    position_ += room;
    if (ReadTagHeader(header_, header_got_, tag_.offset, tag_)) {
      HeaderRead();
      break;
    }
    if (position_ == Limit()) {
      // A long header cut by the bound, or by the end of its sprite.
      if (sprite_end_ == 0) {
        state_ = State::kBound;
      } else {
        StartTag();
      }
      break;
    }
  }
  return used;
}

void TagStream::HeaderRead() {
  const unsigned depth = sprite_end_ != 0 ? 1 : 0;
  // The visitor never sees a tag that ends past the bound, nor an end tag.
  if (depth == 0 && tag_.body_end() > bound_) {
    state_ = State::kBound;
    return;
  }
  if (tag_.code == tag_code::kEnd) {
    if (depth == 0) {
      state_ = State::kEnded;
    } else {
      SkipTo(sprite_end_);
    }
    return;
  }
  // A sprite's tag that runs past the sprite's end is read no further than that end.
  if (depth == 1 && tag_.body_end() > sprite_end_) {
    SkipTo(sprite_end_);
    return;
  }
  Act(visitor_.Tag(tag_, depth), depth);
}

void TagStream::Act(const TagAction& action, unsigned depth) {
  switch (action.kind) {
    case TagAction::kStop:
      state_ = State::kStopped;
      return;
    case TagAction::kHandOver:
      keep_ = static_cast<std::size_t>(std::min<std::uint64_t>(action.keep, tag_.body_length));
      kept_.clear();
      // Set before TakeKept, which may already start the next tag and choose its phase.
      phase_ = Phase::kHandOver;
      // With nothing to gather, Body is called now, since Take may get no further bytes to trigger
      // it.
      if (keep_ == 0) {
        TakeKept(nullptr, 0);
      }
      return;
    case TagAction::kEnter:
      // A sprite inside a sprite, or one too short for its fields, is skipped whole.
      if (depth == 0 && tag_.body_length >= kSpriteFieldsLength) {
        sprite_ = tag_;
        sprite_end_ = tag_.body_end();
        SkipTo(tag_.body_offset() + kSpriteFieldsLength);
        return;
      }
      break;
    case TagAction::kSkip:
      break;
  }
  SkipTo(tag_.body_end());
}

std::size_t TagStream::TakeKept(const std::uint8_t* data, std::size_t length) {
  const std::size_t room = std::min(length, keep_ - kept_.size());
  if (room > 0) {
    kept_.append(reinterpret_cast<const char*>(data), room);
    position_ += room;
  }
  if (kept_.size() == keep_) {
    if (visitor_.Body(tag_, reinterpret_cast<const std::uint8_t*>(kept_.data()), keep_)) {
      SkipTo(tag_.body_end());
    } else {
      state_ = State::kStopped;
    }
  }
  return room;
}

// end must not lie before position_. An empty skip starts the next tag at once, because Take's
// skip phase runs only when bytes remain; otherwise input ending right after a tag would look cut
// to Finish.
void TagStream::SkipTo(std::uint64_t end) {
  if (end == position_) {
    StartTag();
    return;
  }
  phase_ = Phase::kSkip;
  skip_end_ = end;
}
