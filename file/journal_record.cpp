#include "file/journal_record.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <numeric>

namespace {

constexpr std::uint8_t kMagic[8] = {'K', 'S', 'T', 'R', 'J', 'R', 'N', 'L'};
constexpr std::uint8_t kMarkMagic[8] = {'K', 'S', 'T', 'R', 'M', 'A', 'R', 'K'};
constexpr std::uint32_t kFormatVersion = 2;
constexpr std::size_t kCapabilityOffset = 84;
constexpr std::size_t kNameOffset = 360;
constexpr std::size_t kChecksumOffset = kNameOffset + 2 + kLongestRecordedName;
constexpr std::size_t kMarkHintOffset = 66;
constexpr char kJournalSuffix[] = ".kestrune-journal";
constexpr char kShortJournalSuffix[] = ".journal";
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

std::string HexOf(const TransactionId& id) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t byte : id) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
  }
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
  std::copy(record.id.begin(), record.id.end(), out.begin() + 16);
  Put(out, 32, record.device, 8);
  Put(out, 40, record.file_id, 8);
  Put(out, 48, record.old_movie.length, 8);
  Put(out, 56, static_cast<std::uint64_t>(record.old_modified), 8);
  Put(out, 64, record.old_movie.checksum, 8);
  Put(out, 72, record.old_mode, 4);
  Put(out, 76, record.marked ? 1 : 0, 4);
  const std::size_t capability = std::min(record.capability.size(), kLongestCapability);
  Put(out, 80, capability, 4);
  std::copy_n(record.capability.begin(), capability, out.begin() + kCapabilityOffset);
  Put(out, 340, record.new_known ? 1 : 0, 4);
  Put(out, 344, record.new_known ? record.new_movie.length : 0, 8);
  Put(out, 352, record.new_known ? record.new_movie.checksum : 0, 8);
  const std::size_t name = std::min(record.movie_name.size(), kLongestRecordedName);
  Put(out, kNameOffset, name, 2);
  std::copy_n(record.movie_name.begin(), name, out.begin() + kNameOffset + 2);
  Put(out, kChecksumOffset, ChecksumOf(out.data(), kChecksumOffset), 8);
  return out;
}

namespace {

bool ValidState(std::uint64_t state) {
  return state == static_cast<std::uint32_t>(JournalState::kBeingWritten) ||
         state == static_cast<std::uint32_t>(JournalState::kWhole);
}

// A record of the first format, which held the old and the new movie and named the movie by its
// file system and file ID alone.
bool DecodeVersion1(const std::uint8_t* data, JournalRecord& record) {
  constexpr std::size_t kVersion1ChecksumOffset = 340;
  if (Get(data, kVersion1ChecksumOffset, 8) != ChecksumOf(data, kVersion1ChecksumOffset)) {
    return false;
  }
  const std::uint64_t state = Get(data, 12, 4);
  const std::uint64_t marked = Get(data, 76, 4);
  const std::uint64_t capability = Get(data, 80, 4);
  if (!ValidState(state) || marked > 1 || capability > kLongestCapability) {
    return false;
  }
  record = JournalRecord();
  record.version = 1;
  record.state = static_cast<JournalState>(state);
  record.device = Get(data, 16, 8);
  record.file_id = Get(data, 24, 8);
  record.old_movie = {Get(data, 32, 8), Get(data, 56, 8)};
  record.old_modified = static_cast<std::int64_t>(Get(data, 40, 8));
  record.new_known = true;
  record.new_movie = {Get(data, 48, 8), Get(data, 64, 8)};
  record.old_mode = static_cast<std::uint32_t>(Get(data, 72, 4));
  record.marked = marked == 1;
  record.capability.assign(data + kCapabilityOffset, data + kCapabilityOffset + capability);
  return true;
}

}  // namespace

bool DecodeJournalRecord(const std::uint8_t* data, std::size_t length, JournalRecord& record) {
  constexpr std::size_t kVersion1Length = 348;
  if (length < kVersion1Length || !std::equal(std::begin(kMagic), std::end(kMagic), data)) {
    return false;
  }
  const std::uint64_t version = Get(data, 8, 4);
  if (version == 1) {
    return DecodeVersion1(data, record);
  }
  if (version != kFormatVersion || length < kJournalRecordLength ||
      Get(data, kChecksumOffset, 8) != ChecksumOf(data, kChecksumOffset)) {
    return false;
  }
  const std::uint64_t state = Get(data, 12, 4);
  const std::uint64_t marked = Get(data, 76, 4);
  const std::uint64_t capability = Get(data, 80, 4);
  const std::uint64_t new_known = Get(data, 340, 4);
  const std::uint64_t name = Get(data, kNameOffset, 2);
  if (!ValidState(state) || marked > 1 || capability > kLongestCapability || new_known > 1 ||
      name > kLongestRecordedName) {
    return false;
  }
  record = JournalRecord();
  record.state = static_cast<JournalState>(state);
  std::copy_n(data + 16, kTransactionIdLength, record.id.begin());
  record.device = Get(data, 32, 8);
  record.file_id = Get(data, 40, 8);
  record.old_movie = {Get(data, 48, 8), Get(data, 64, 8)};
  record.old_modified = static_cast<std::int64_t>(Get(data, 56, 8));
  record.old_mode = static_cast<std::uint32_t>(Get(data, 72, 4));
  record.marked = marked == 1;
  record.capability.assign(data + kCapabilityOffset, data + kCapabilityOffset + capability);
  record.new_known = new_known == 1;
  record.new_movie = {Get(data, 344, 8), Get(data, 352, 8)};
  record.movie_name.assign(data + kNameOffset + 2, data + kNameOffset + 2 + name);
  return true;
}

std::string EncodeJournalMark(const JournalMark& mark) {
  const std::size_t hint = mark.hint.size() <= kLongestMarkHint ? mark.hint.size() : 0;
  std::vector<std::uint8_t> out(kMarkHintOffset + hint + 8, 0);
  std::copy(std::begin(kMarkMagic), std::end(kMarkMagic), out.begin());
  Put(out, 8, kFormatVersion, 4);
  Put(out, 12, mark.new_known ? 1 : 0, 4);
  std::copy(mark.id.begin(), mark.id.end(), out.begin() + 16);
  Put(out, 32, mark.old_movie.length, 8);
  Put(out, 40, mark.old_movie.checksum, 8);
  Put(out, 48, mark.new_known ? mark.new_movie.length : 0, 8);
  Put(out, 56, mark.new_known ? mark.new_movie.checksum : 0, 8);
  Put(out, 64, hint, 2);
  std::copy_n(mark.hint.begin(), hint, out.begin() + kMarkHintOffset);
  const std::size_t end = kMarkHintOffset + hint;
  Put(out, end, ChecksumOf(out.data(), end), 8);
  return std::string(out.begin(), out.end());
}

bool DecodeJournalMark(const std::string& mark, JournalMark& decoded) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(mark.data());
  if (mark.size() < kMarkHintOffset + 8 ||
      !std::equal(std::begin(kMarkMagic), std::end(kMarkMagic), data) ||
      Get(data, 8, 4) != kFormatVersion) {
    return false;
  }
  const std::size_t hint = static_cast<std::size_t>(Get(data, 64, 2));
  const std::size_t end = kMarkHintOffset + hint;
  const std::uint64_t new_known = Get(data, 12, 4);
  if (mark.size() != end + 8 || Get(data, end, 8) != ChecksumOf(data, end) || new_known > 1) {
    return false;
  }
  decoded = JournalMark();
  std::copy_n(data + 16, kTransactionIdLength, decoded.id.begin());
  decoded.old_movie = {Get(data, 32, 8), Get(data, 40, 8)};
  decoded.new_known = new_known == 1;
  decoded.new_movie = {Get(data, 48, 8), Get(data, 56, 8)};
  decoded.hint = mark.substr(kMarkHintOffset, hint);
  return true;
}

bool DecodeJournalMarkVersion1(const std::string& mark, std::string& folder_path,
                               std::string& name) {
  const std::size_t separator = mark.rfind(kMarkSeparator);
  if (separator == std::string::npos || separator == 0 || separator + 1 == mark.size()) {
    return false;
  }
  folder_path = mark.substr(0, separator);
  name = mark.substr(separator + 1);
  return name.find('/') == std::string::npos && name.find('\\') == std::string::npos;
}

std::string JournalNameBesideById(const TransactionId& id) {
  return ".kestrune-" + HexOf(id) + kShortJournalSuffix;
}

std::string JournalNameInStateFolderById(const TransactionId& id) {
  return HexOf(id) + kShortJournalSuffix;
}

std::string JournalNameBesideUnmarked(const std::string& name, std::size_t longest,
                                      std::uint64_t file_id, bool several_names) {
  if (!several_names && name.size() + std::strlen(kJournalSuffix) <= longest) {
    return name + kJournalSuffix;
  }
  return ".kestrune-i" + Hex(file_id) + kShortJournalSuffix;
}

std::string JournalNameInStateFolderUnmarked(std::uint64_t file_id) {
  return "i" + Hex(file_id) + kShortJournalSuffix;
}

std::string JournalNameBesideVersion1(std::uint64_t device, std::uint64_t file_id) {
  return ".kestrune-" + IdName(device, file_id) + kShortJournalSuffix;
}

std::string JournalNameInStateFolderVersion1(std::uint64_t device, std::uint64_t file_id) {
  return IdName(device, file_id) + kShortJournalSuffix;
}

bool IsStateFolderJournalName(const std::string& name) {
  const std::size_t suffix = std::strlen(kShortJournalSuffix);
  if (name.size() <= suffix ||
      name.compare(name.size() - suffix, suffix, kShortJournalSuffix) != 0) {
    return false;
  }
  return std::all_of(name.begin(), name.end() - static_cast<std::ptrdiff_t>(suffix), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-' || c == 'i';
  });
}

std::string NewMovieNameBeside(const std::string& name, std::size_t longest, std::uint64_t device,
                               std::uint64_t file_id) {
  return NameBeside(name, longest, device, file_id, kNewMovieSuffix, ".new");
}

std::string OldMovieNameBeside(const std::string& name, std::size_t longest, std::uint64_t device,
                               std::uint64_t file_id) {
  return NameBeside(name, longest, device, file_id, kOldMovieSuffix, ".old");
}
