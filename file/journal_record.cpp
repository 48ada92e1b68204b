/*
 * Turns a journal record into bytes and back, computes the checksum that guards it, and builds the
 * names and the mark by which a later run finds the journal. Encoding fills a zeroed buffer and
 * checksums it last; decoding verifies that checksum before it reads the remaining fields. Put and
 * Get fix the byte order for the record, and the checksum reads its words through Get too, so
 * neither depends on the host. The names come from the movie's name or its IDs alone, so a later
 * run can build them again without any stored state.
 */
#include "file/journal_record.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <numeric>

namespace {

constexpr std::uint8_t kMagic[8] = {'K', 'S', 'T', 'R', 'J', 'R', 'N', 'L'};
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::size_t kCapabilityOffset = 84;
// 84 + 256 = 340, and the 8 checksum bytes end at 348, which is kJournalRecordLength: the three
// must change together.
constexpr std::size_t kChecksumOffset = kCapabilityOffset + kLongestCapability;
constexpr char kJournalSuffix[] = ".kestrune-journal";
constexpr char kNewMovieSuffix[] = ".kestrune-new";
constexpr char kOldMovieSuffix[] = ".kestrune-old";
// What separates the folder from the name in a mark: no path or name holds it.
constexpr char kMarkSeparator = '\0';

// Writes the low bytes first and drops whatever does not fit: 0x0102 in 4 bytes becomes 02 01 00
// 00. The buffer must already reach past the field.
void Put(std::vector<std::uint8_t>& out, std::size_t offset, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

std::uint64_t Get(const std::uint8_t* data, std::size_t offset, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    value = value << 8 | data[offset + static_cast<std::size_t>(i)];
  }
  return value;
}

std::uint64_t ChecksumOf(const std::uint8_t* data, std::size_t length) {
  Checksum checksum;
  checksum.Add(data, length);
  return checksum.value();
}

std::string Hex(std::uint64_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The body runs once even for zero, which gives "0" and not an empty string.
  do {
    out.insert(out.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return out;
}

std::string IdName(std::uint64_t device, std::uint64_t file_id) {
  // Hex has no leading zeros, so the hyphen is what keeps pairs apart: 1 and 0x23 give "1-23",
  // 0x12 and 3 give "12-3".
  return Hex(device) + "-" + Hex(file_id);
}

std::string NameBeside(const std::string& name, std::size_t longest, std::uint64_t device,
                       std::uint64_t file_id, const char* suffix, const char* short_suffix) {
  // With a limit of 255, a name of 238 bytes still takes the 17 of the journal suffix; one of 239
  // gets the short form. The suffixes differ in length, so one movie may have a short journal name
  // and a long new-movie name.
  if (name.size() + std::strlen(suffix) <= longest) {
    return name + suffix;
  }
  return ".kestrune-" + IdName(device, file_id) + short_suffix;
}

constexpr std::uint64_t kMultiplier = 0x9FB21C651E98DF25ull;
constexpr std::uint64_t kMixer = 0xFF51AFD7ED558CCDull;

std::uint64_t RotateLeft(std::uint64_t value, int bits) {
  // bits must be 1 to 63: a shift by 64 is undefined.
  return value << bits | value >> (64 - bits);
}

std::uint64_t Word(const std::uint8_t* bytes) {
  return Get(bytes, 0, 8);
}

}  // namespace

void Checksum::TakeStripe(const std::uint8_t* stripe) {
  for (std::size_t lane = 0; lane < 4; ++lane) {
    const std::uint64_t word = Word(stripe + 8 * lane);
    lanes_[lane] = RotateLeft(lanes_[lane] ^ (word * kMultiplier), 29) * kMixer;
  }
}

// Cuts the input into the same 32-byte stripes whatever the call sizes. After 20 bytes, a call
// with 50 fills the stripe with 12, takes one more of 32 and leaves 6 pending.
void Checksum::Add(const std::uint8_t* data, std::size_t length) {
  total_ += length;
  if (pending_length_ > 0) {
    const std::size_t taken = std::min(kStripe - pending_length_, length);
    std::copy_n(data, taken, pending_ + pending_length_);
    pending_length_ += taken;
    data += taken;
    length -= taken;
    // Going on here would reset pending_length_ to 0 and lose the bytes gathered so far.
    if (pending_length_ < kStripe) {
      return;
    }
    TakeStripe(pending_);
    pending_length_ = 0;
  }
  for (; length >= kStripe; data += kStripe, length -= kStripe) {
    TakeStripe(data);
  }
  std::copy_n(data, length, pending_);
  pending_length_ = length;
}

// Mixes into a local sum and leaves the lanes alone, so more bytes may be added after a call.
std::uint64_t Checksum::value() const {
  std::uint64_t sum = std::accumulate(std::begin(lanes_), std::end(lanes_), total_ * kMultiplier,
                                      [](std::uint64_t mixed, std::uint64_t lane) {
                                        return RotateLeft(mixed ^ lane, 31) * kMixer + kMultiplier;
                                      });
  // Only the first pending_length_ bytes count; those behind them may be left from an earlier
  // stripe.
  for (std::size_t i = 0; i < pending_length_; ++i) {
    sum = RotateLeft(sum ^ pending_[i], 11) * kMultiplier;
  }
  sum ^= sum >> 33;
  sum *= kMixer;
  sum ^= sum >> 29;
  sum *= kMultiplier;
  sum ^= sum >> 32;
  return sum;
}

std::vector<std::uint8_t> EncodeJournalRecord(const JournalRecord& record) {
  std::vector<std::uint8_t> out(kJournalRecordLength, 0);
  std::copy(std::begin(kMagic), std::end(kMagic), out.begin());
  Put(out, 8, kFormatVersion, 4);
  Put(out, 12, static_cast<std::uint32_t>(record.state), 4);
  Put(out, 16, record.device, 8);
  Put(out, 24, record.file_id, 8);
  Put(out, 32, record.old_size, 8);
  Put(out, 40, static_cast<std::uint64_t>(record.old_modified), 8);
  Put(out, 48, record.new_length, 8);
  Put(out, 56, record.old_checksum, 8);
  Put(out, 64, record.new_checksum, 8);
  Put(out, 72, record.old_mode, 4);
  Put(out, 76, record.marked ? 1 : 0, 4);
  // The cut keeps the copy below from running into the checksum field.
  const std::size_t capability = std::min(record.capability.size(), kLongestCapability);
  Put(out, 80, capability, 4);
  std::copy_n(record.capability.begin(), capability, out.begin() + kCapabilityOffset);
  // Must come last, since it covers every byte before it.
  Put(out, kChecksumOffset, ChecksumOf(out.data(), kChecksumOffset), 8);
  return out;
}

bool DecodeJournalRecord(const std::uint8_t* data, std::size_t length, JournalRecord& record) {
  // The length is tested first because the other tests read up to byte 347. Bytes beyond the
  // record are ignored.
  if (length < kJournalRecordLength || !std::equal(std::begin(kMagic), std::end(kMagic), data) ||
      Get(data, 8, 4) != kFormatVersion ||
      Get(data, kChecksumOffset, 8) != ChecksumOf(data, kChecksumOffset)) {
    return false;
  }
  const std::uint64_t state = Get(data, 12, 4);
  const std::uint64_t marked = Get(data, 76, 4);
  const std::uint64_t capability = Get(data, 80, 4);
  // A matching checksum shows only that the bytes are unchanged, so the values are checked before
  // the cast to the enum and the capability copy. The record is written only after the last test,
  // so a refusal leaves it as it was.
  if ((state != static_cast<std::uint32_t>(JournalState::kBeingWritten) &&
       state != static_cast<std::uint32_t>(JournalState::kWhole)) ||
      marked > 1 || capability > kLongestCapability) {
    return false;
  }
  record.capability.assign(data + kCapabilityOffset, data + kCapabilityOffset + capability);
  record.state = static_cast<JournalState>(state);
  record.device = Get(data, 16, 8);
  record.file_id = Get(data, 24, 8);
  record.old_size = Get(data, 32, 8);
  record.old_modified = static_cast<std::int64_t>(Get(data, 40, 8));
  record.new_length = Get(data, 48, 8);
  record.old_checksum = Get(data, 56, 8);
  record.new_checksum = Get(data, 64, 8);
  record.old_mode = static_cast<std::uint32_t>(Get(data, 72, 4));
  record.marked = marked == 1;
  return true;
}

std::string JournalNameBeside(const std::string& name, std::size_t longest, std::uint64_t device,
                              std::uint64_t file_id) {
  return NameBeside(name, longest, device, file_id, kJournalSuffix, ".journal");
}

std::string JournalNameById(std::uint64_t device, std::uint64_t file_id) {
  // The same string as the short form in NameBeside; the two must stay alike.
  return ".kestrune-" + IdName(device, file_id) + ".journal";
}

std::string JournalNameInStateFolder(std::uint64_t device, std::uint64_t file_id) {
  return IdName(device, file_id) + ".journal";
}

std::string NewMovieNameBeside(const std::string& name, std::size_t longest, std::uint64_t device,
                               std::uint64_t file_id) {
  return NameBeside(name, longest, device, file_id, kNewMovieSuffix, ".new");
}

std::string OldMovieNameBeside(const std::string& name, std::size_t longest, std::uint64_t device,
                               std::uint64_t file_id) {
  return NameBeside(name, longest, device, file_id, kOldMovieSuffix, ".old");
}

std::string EncodeJournalMark(const std::string& folder_path, const std::string& name) {
  // The mark holds a zero byte, so it must be stored and read by its size, not as a C string.
  return folder_path + kMarkSeparator + name;
}

bool DecodeJournalMark(const std::string& mark, std::string& folder_path, std::string& name) {
  const std::size_t separator = mark.rfind(kMarkSeparator);
  // An empty folder or an empty name is refused, as is a mark with no separator.
  if (separator == std::string::npos || separator == 0 || separator + 1 == mark.size()) {
    return false;
  }
  folder_path = mark.substr(0, separator);
  name = mark.substr(separator + 1);
  // A name with a slash or backslash would lead through other folders. Both outputs are already
  // set here, so they count only when the result is true.
  return name.find('/') == std::string::npos && name.find('\\') == std::string::npos;
}
