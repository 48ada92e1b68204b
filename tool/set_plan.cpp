/*
 * Reads the fields of an old movie that a change depends on, then plans the new header values and
 * the splices that make the change, without writing anything. ReadMovieFields comes first and
 * needs fields.kind already set: an uncompressed movie is read straight from its bytes, a
 * compressed one through a decoder whose output BodyReading watches. PlanChange compares the
 * result with the settings and chooses between nothing, an in-place write and a rewrite. Splice
 * offsets count from the start of the old movie in its uncompressed form, whatever its form on
 * disk. Functions that return a string give an empty one for success and a message otherwise.
 */
#include "tool/set_plan.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>

#include "swf/compression.h"
#include "swf/movie_header.h"
#include "tool/codec_streams.h"
#include "tool/messages.h"
#include "tool/movie_checks.h"

namespace {

// The longest body a FileLength can announce.
constexpr std::uint64_t kLongestBody =
    std::numeric_limits<std::uint32_t>::max() - kMovieHeaderLength;
// How much of an uncompressed movie's tags the search reads at a time.
constexpr std::size_t kSearchReadLength = 512;

// Where the first tag begins in the uncompressed movie: with a 9-byte frame size, 8 + (9 + 2) + 2
// = 21.
std::uint64_t TagsStart(const MovieFields& fields) {
  return kMovieHeaderLength + fields.frame_fields_length + kFrameCountLength;
}

// Feeds the search from an uncompressed movie's own bytes, reading only the tags' headers.
bool SearchInFile(const WriterFiles& files, BackgroundSearch& search) {
  std::uint8_t buffer[kSearchReadLength];
  while (search.state() == BackgroundSearchState::kSearching) {
    search.Skip(search.skippable());  // within the movie: a tag's length was checked
    // The subtraction is unsigned, so the search's position must not be past old_size.
    const std::uint64_t left = files.old_size - search.position();
    // With no bytes left to feed, End is what concludes the search; the caller reads the resulting
    // state.
    if (left == 0) {
      search.End();
      break;
    }
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buffer));
    if (!ReadOldBytes(files, buffer, length, search.position())) {
      return false;
    }
    search.Feed(buffer, length);
  }
  return true;
}

std::string TagsDamaged(const char* path) {
  return Damaged(path, "a tag of its first frame runs past its end");
}

std::string ReadUncompressed(const Movie& movie, const SetSettings& settings, MovieFields& fields) {
  const char* path = movie.path();
  // The size must also cover the frame count, since the tags start right after it.
  if (CheckMovieHeader(movie.head(), movie.head_length(), movie.size()) != HeaderCheck::kComplete ||
      movie.size() < BodyOffset(movie.head()) + kFrameCountLength) {
    return NotComplete(path);
  }
  const WriterFiles files = movie.OldContent();
  std::uint8_t bytes[kLongestFrameFields];
  // A small movie can end before the longest possible frame fields would, so the read is capped at
  // what the file holds.
  const auto length = static_cast<std::size_t>(
      std::min<std::uint64_t>(movie.size() - kFrameSizeOffset, sizeof bytes));
  if (!ReadOldBytes(files, bytes, length, kFrameSizeOffset) ||
      !ReadFrameFields(bytes, length, fields.frame)) {
    return CouldNotRead(path);
  }
  // The first byte is enough to size the rectangle, as its top five bits give the width of each
  // edge: 15 bits make 5 + 4 x 15 = 65 bits, or 9 bytes.
  fields.frame_fields_length = FrameSizeLength(bytes[0]) + kFrameRateLength;
  // The file's own size, not its FileLength, so that --fix-length can correct a wrong one.
  fields.real_length = movie.size();
  if (settings.set_background) {
    BackgroundSearch search(TagsStart(fields), movie.size());
    if (!SearchInFile(files, search)) {
      return CouldNotRead(path);
    }
    fields.background = search.state();
    fields.background_offset = search.offset();
    fields.background_colour = search.colour();
  }
  return "";
}

// What a decode of a compressed movie's body gathers: its frame fields and, where asked, its
// first frame's SetBackgroundColor; and how long it is, where it must be decoded whole.
class BodyReading {
 public:
  // search_background keeps the decoder going until the search has its answer; whole keeps it
  // going to the end of the body, even when everything else is known.
  BodyReading(bool search_background, bool whole)
      : search_background_(search_background), whole_(whole) {}

  // Takes the decoded bytes; false to stop the decoder once it has all it needs.
  bool Take(const std::uint8_t* data, std::size_t length) {
    // The chunk's offset in the body, taken before decoded_ grows; FeedSearch needs it to place
    // the bytes.
    const std::uint64_t start = decoded_;
    decoded_ += length;
    // The frame fields may be split over several chunks, so their bytes are gathered until the
    // array is full.
    if (got_ < sizeof fields_) {
      const std::size_t used = std::min(length, sizeof fields_ - got_);
      std::copy(data, data + used, fields_ + got_);
      got_ += used;
    }
    if (search_background_) {
      FeedSearch(data, length, start);
    }
    // The array must fill up even if the rectangle is short. A body too small for that simply
    // decodes to its end, with stopped_ still false.
    const bool needs_more = got_ < sizeof fields_ || (search_background_ && Searching());
    stopped_ = !whole_ && !needs_more;
    return !stopped_;
  }

  // Once the decode has ended: the frame fields, and the search ended where the body did.
  bool Finish(MovieFields& fields) {
    // Fails when the body ended before its frame fields were complete.
    if (!ReadFrameFields(fields_, got_, fields.frame)) {
      return false;
    }
    fields.frame_fields_length = FrameSizeLength(fields_[0]) + kFrameRateLength;
    // An early stop means the search already has its answer; only a decode that was not stopped
    // may leave it waiting for more bytes.
    if (search_ && !stopped_) {
      search_->End();
    }
    if (search_) {
      fields.background = search_->state();
      fields.background_offset = search_->offset();
      fields.background_colour = search_->colour();
    }
    return true;
  }

  // A stop requested by Take comes back from the decoder as kWriteFailed; this tells it from a
  // real failure.
  bool stopped() const { return stopped_; }
  std::uint64_t decoded() const { return decoded_; }
  // Must be set before decoding starts: FeedSearch passes it on when it creates the search, and
  // later changes have no effect.
  std::uint64_t movie_length = 0;  // where a tag may end, in the uncompressed movie

 private:
  bool Searching() const {
    // A search not yet created counts as searching, or the decoder could be stopped before the
    // first tag.
    return !search_ || search_->state() == BackgroundSearchState::kSearching;
  }

  // The search begins at the first tag, once the frame fields say where that is.
  void FeedSearch(const std::uint8_t* data, std::size_t length, std::uint64_t start) {
    if (!search_) {
      FrameFields frame;
      // Too few bytes for this rectangle yet, so the next chunk tries again. No tag byte is lost,
      // as the tags start after the fields still being gathered.
      if (!ReadFrameFields(fields_, got_, frame)) {
        return;
      }
      const std::uint64_t tags =
          kMovieHeaderLength + FrameSizeLength(fields_[0]) + kFrameRateLength + kFrameCountLength;
      search_.reset(new BackgroundSearch(tags, movie_length));
    }
    // Adding the header length turns body offsets into movie offsets. A first chunk of 100 bytes
    // covers 8 to 108; with the first tag at 21, its first 13 bytes are skipped and 87 are fed.
    const std::uint64_t at = kMovieHeaderLength + start;
    const std::uint64_t end = at + length;
    if (search_->state() != BackgroundSearchState::kSearching || end <= search_->position()) {
      return;
    }
    const std::uint64_t skip = search_->position() - at;
    search_->Feed(data + skip, static_cast<std::size_t>(length - skip));
  }

  bool search_background_;
  bool whole_;
  std::uint8_t fields_[kLongestFrameFields] = {};
  std::size_t got_ = 0;
  std::uint64_t decoded_ = 0;
  bool stopped_ = false;
  std::unique_ptr<BackgroundSearch> search_;
};

CodecResult DecodeBody(const WriterFiles& files, const MovieFields& fields, std::uint64_t expected,
                       BodyReading& reading) {
  const ByteWriter take = [&reading](const std::uint8_t* data, std::size_t length) {
    return reading.Take(data, length);
  };
  if (fields.kind == MovieKind::kZlib) {
    // The zlib data follows the common 8-byte header directly, while the LZMA data comes after a
    // longer one that also holds its compressed length and properties. In both cases expected
    // counts decoded bytes without the header.
    return InflateZlib(OldMovieReader(files, kMovieHeaderLength), take, expected);
  }
  return DecodeLzma(OldMovieReader(files, kZwsHeaderLength), take, fields.zws.properties,
                    fields.zws_stream_length, expected);
}

// An LZMA stream without an end marker ends where FileLength says, by definition: when it runs
// on past that, nothing says where the movie really ends.
std::string NoEndMarker(const char* path, std::uint32_t file_length) {
  return "Sorry. " + Quoted(path) + " runs on past the " + std::to_string(file_length) +
         " bytes its FileLength gives, and its LZMA data has no end marker to say where it "
         "ends: its real length cannot be known.\n";
}

std::string ReadCompressed(const Movie& movie, const SetSettings& settings, MovieFields& fields) {
  const char* path = movie.path();
  std::uint32_t body_length = 0;
  std::string refusal = CheckFields(movie, fields.kind, fields.zws, body_length);
  if (!refusal.empty()) {
    return refusal;
  }
  fields.zws_stream_length = fields.zws.compressed_length;
  // The stored LZMA length may be wrong too, so the stream is taken to run to the end of the file,
  // capped at what its 32-bit field can hold. PlanChange writes this value as the new length.
  if (fields.kind == MovieKind::kLzma && settings.fix_length) {
    fields.zws_stream_length = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(movie.size() - kZwsHeaderLength, 0xFFFFFFFFu));
  }
  const WriterFiles files = movie.OldContent();
  // With --fix-length the body is decoded whole, for its length; once more, to its end, where
  // FileLength is wrong.
  BodyReading reading(settings.set_background, settings.fix_length);
  reading.movie_length = fields.file_length;
  CodecResult result = DecodeBody(files, fields, body_length, reading);
  if (settings.fix_length &&
      (result == CodecResult::kTooShort || result == CodecResult::kTooLong)) {
    const CodecResult by_file_length = result;
    // A fresh reading drops the bytes, count and search of the first pass, which would otherwise
    // mix with the second.
    reading = BodyReading(settings.set_background, true);
    reading.movie_length = kMovieHeaderLength + kLongestBody;
    result = DecodeBody(files, fields, kLongestBody, reading);
    // Falling short of the longest possible body is the good outcome here: the stream ended by
    // itself, and decoded() is its length. With a FileLength of 1000 and a body of 1200 bytes, the
    // first pass expects 992 and gives kTooLong, the second gives kTooShort, and the real length
    // is 1208.
    if (result == CodecResult::kTooShort) {
      result = CodecResult::kOk;
      if (settings.set_background) {
        // The first frame's tags must end within the movie, whose length is known only now.
        const std::uint64_t body = reading.decoded();
        // This assignment clears decoded(), which is why the length was copied out first.
        reading = BodyReading(true, true);
        reading.movie_length = kMovieHeaderLength + body;
        result = DecodeBody(files, fields, body, reading);
      }
    } else if (result == CodecResult::kTooLong) {
      return Quoted(path) + " unpacks to more than a FileLength can hold.\n";
    } else if (fields.kind == MovieKind::kLzma && by_file_length == CodecResult::kTooLong &&
               (result == CodecResult::kTruncated || result == CodecResult::kDamaged)) {
      return NoEndMarker(path, fields.file_length);
    }
  }
  // kWriteFailed counts as success only when the reading itself stopped the decoder, having all it
  // needed.
  if (!(result == CodecResult::kOk || (result == CodecResult::kWriteFailed && reading.stopped()))) {
    return DecodeFailure(result, path, fields.file_length);
  }
  if (!reading.Finish(fields)) {
    return NotComplete(path);
  }
  // Without --fix-length the decode may have stopped early, so decoded() does not measure the
  // movie and FileLength is used.
  fields.real_length =
      settings.fix_length ? kMovieHeaderLength + reading.decoded() : fields.file_length;
  return "";
}

std::string VersionRefused(Compression compression, std::uint8_t version, const char* path) {
  const MovieForm& form = FormOf(compression);
  return std::string("Sorry. A ") + form.signature + " movie needs SWF version " +
         std::to_string(form.first_version) + " or later; " + Quoted(path) +
         " cannot be made version " + std::to_string(version) + ".\n";
}

// Low byte first, in units of 1/256 frame: 29.97 becomes 7672, or 0x1DF8, stored as F8 1D.
ByteBuffer RateBytes(std::uint16_t rate) {
  return {static_cast<std::uint8_t>(rate & 0xFF), static_cast<std::uint8_t>(rate >> 8)};
}

// Compares edges rather than encoded bytes, so a rectangle stored with more bits than it needs is
// left alone when the size stays the same.
bool SameRect(const FrameRect& a, const FrameRect& b) {
  return a.x_min == b.x_min && a.x_max == b.x_max && a.y_min == b.y_min && a.y_max == b.y_max;
}

}  // namespace

// The plan must hold a header change or at least one splice, as front() has no meaning on an empty
// list. For a new rate alone after a 9-byte rectangle, the range is 17 to 19.
void InPlaceRange(const SetPlan& plan, std::uint64_t& first, std::uint64_t& end) {
  // PlanChange adds splices in the order size, rate, background, which is also their order in the
  // movie, so the front one has the lowest offset.
  first = plan.header_changed ? kVersionOffset : plan.splices.front().offset;
  end = plan.header_changed ? kMovieHeaderLength : 0;
  for (const Splice& splice : plan.splices) {
    end = std::max(end, splice.offset + splice.removed);
  }
  // The stored LZMA length lies between FileLength and the properties, so the range is stretched
  // to take it in.
  if (plan.header_changed && plan.zws_length != 0) {
    end = std::max<std::uint64_t>(end, kZwsPropertiesOffset);
  }
}

std::string ReadMovieFields(const Movie& movie, const SetSettings& settings, MovieFields& fields) {
  fields.version = MovieVersion(movie.head());
  fields.file_length = MovieFileLength(movie.head());
  if (fields.kind == MovieKind::kUncompressed) {
    return ReadUncompressed(movie, settings, fields);
  }
  return ReadCompressed(movie, settings, fields);
}

std::string PlanChange(const SetSettings& settings, const MovieFields& fields, const char* path,
                       SetPlan& plan) {
  const Compression compression = FormOf(fields.kind).compression;
  plan.version = settings.set_version ? settings.version : fields.version;
  // Checked only when a version is asked for; a movie that already has a version too low for its
  // form is not refused for it.
  if (settings.set_version && !VersionAllows(compression, plan.version)) {
    return VersionRefused(compression, plan.version, path);
  }
  const FrameRect& old_rect = fields.frame.frame_size;
  plan.rect = old_rect;
  if (settings.set_size && !ResizedRect(old_rect, settings.width, settings.height, plan.rect)) {
    return Quoted(path) + " cannot hold a stage of " + std::to_string(settings.width) + "x" +
           std::to_string(settings.height) + " pixels from its origin.\n";
  }
  const std::size_t rect_length = fields.frame_fields_length - kFrameRateLength;
  // The new rectangle may take more or fewer bytes than the old. The splices after it are
  // unaffected, as their offsets refer to the old movie.
  if (!SameRect(plan.rect, old_rect)) {
    plan.splices.push_back({kFrameSizeOffset, rect_length, EncodeFrameRect(plan.rect)});
  }
  plan.rate = settings.set_rate ? settings.rate : fields.frame.frame_rate;
  if (plan.rate != fields.frame.frame_rate) {
    plan.splices.push_back(
        {kFrameSizeOffset + rect_length, kFrameRateLength, RateBytes(plan.rate)});
  }
  plan.background = fields.background_colour;
  if (settings.set_background) {
    plan.background = settings.background;
    switch (fields.background) {
      case BackgroundSearchState::kFound:
        // A colour that is already right adds no splice, so the movie may turn out to need
        // nothing.
        if (fields.background_colour != settings.background) {
          plan.splices.push_back(
              {fields.background_offset, settings.background.size(),
               ByteBuffer(settings.background.begin(), settings.background.end())});
        }
        break;
      case BackgroundSearchState::kMissing:
        // Removing 0 bytes makes this a pure insertion at the place the search gave.
        plan.splices.push_back(
            {fields.background_offset, 0, SetBackgroundColorTag(settings.background)});
        break;
      default:
        return TagsDamaged(path);
    }
  }
  // Signed, as a movie can shrink: a rectangle going from 9 bytes to 8 and an inserted 5-byte
  // colour tag give +4. Without --fix-length the change is added modulo 2^32, so -1 takes 1000 to
  // 999.
  const std::int64_t change = LengthChange(plan.splices);
  if (settings.fix_length) {
    // Worked out in 64 bits, so a length beyond 32 bits is noticed before the cast would cut it.
    const std::int64_t length = static_cast<std::int64_t>(fields.real_length) + change;
    if (length > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
      return Quoted(path) + " would be longer than a FileLength can hold.\n";
    }
    plan.file_length = static_cast<std::uint32_t>(length);
  } else {
    // Moved from the stored value, as Kestrune moves it: one that was wrong stays wrong by as much.
    plan.file_length =
        static_cast<std::uint32_t>(fields.file_length + static_cast<std::uint32_t>(change));
  }
  if (fields.kind != MovieKind::kUncompressed && fields.real_length + change < kMovieHeaderLength) {
    return NotComplete(path);
  }
  // Other forms get 0, which has to equal their zws.compressed_length, or header_changed would be
  // true for them every time.
  plan.zws_length =
      fields.kind == MovieKind::kLzma
          ? (settings.fix_length ? fields.zws_stream_length : fields.zws.compressed_length)
          : 0;
  plan.header_changed = plan.version != fields.version || plan.file_length != fields.file_length ||
                        plan.zws_length != fields.zws.compressed_length;
  if (plan.splices.empty() && !plan.header_changed) {
    plan.way = WriteWay::kNothing;
  } else if (plan.splices.empty()) {
    // These header fields are stored uncompressed in every form, so changing them alone needs no
    // new compression.
    plan.way = WriteWay::kInPlace;
  } else if (fields.kind == MovieKind::kUncompressed && EveryLengthStays(plan.splices)) {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    InPlaceRange(plan, first, end);
    // Equal lengths let the bytes be overwritten where they are, but a background colour far from
    // the header can stretch the range past the limit, and the movie is then rewritten.
    plan.way = end - first <= kLongestInPlaceRange ? WriteWay::kInPlace : WriteWay::kRewrite;
  } else {
    // Bytes would move, or lie inside compressed data, so they cannot be replaced on the spot.
    plan.way = WriteWay::kRewrite;
  }
  return "";
}
