// The journal of a rewrite over itself, as bytes: what it records, how its names are made, and
// the mark that names it on the movie. No file is touched here.
//
// A journal is one file:
//   offset 0     the record, kJournalRecordLength bytes, little-endian:
//                  0  8  magic "KSTRJRNL"
//                  8  4  format version, 1
//                 12  4  state: 1 while it is being written, 2 once it is whole
//                 16  8  the movie's file system (device or volume serial number)
//                 24  8  the movie's file ID (inode or file index)
//                 32  8  the movie's size before the run
//                 40  8  its modification time before the run, in the platform's unit
//                 48  8  the length of the new movie
//                 56  8  the checksum of the old movie (Checksum below)
//                 64  8  the checksum of the new movie
//                 72  4  the movie's permission and set-ID bits before the run
//                 76  4  1 when the movie was marked before it was written over, else 0
//                 80  4  the length of the movie's file capability, at most 256
//                 84 256 the file capability (security.capability), then zeros
//                340  8  the checksum of bytes 0 to 339
//                 the rest of the first 4096 bytes is zeros
//   kJournalDataOffset             the old movie, whole
//   kJournalDataOffset + old size  the new movie, whole
#ifndef KESTRUNE_FILE_JOURNAL_RECORD_H
#define KESTRUNE_FILE_JOURNAL_RECORD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr std::size_t kJournalRecordLength = 348;
constexpr std::size_t kLongestCapability = 256;
// Where the old movie begins: a whole block, so that a file system that shares blocks between
// files can share the movie's.
constexpr std::uint64_t kJournalDataOffset = 4096;

enum class JournalState : std::uint32_t { kBeingWritten = 1, kWhole = 2 };

struct JournalRecord {
  JournalState state = JournalState::kBeingWritten;
  std::uint64_t device = 0;
  std::uint64_t file_id = 0;
  std::uint64_t old_size = 0;
  std::int64_t old_modified = 0;
  std::uint64_t new_length = 0;
  std::uint64_t old_checksum = 0;
  std::uint64_t new_checksum = 0;
  std::uint32_t old_mode = 0;
  bool marked = false;
  std::string capability;  // what a write removes and the put-back gives back
};

// The journal's 64-bit checksum, taken piece by piece: the same value however the bytes are cut
// into pieces. Four lanes take 8 bytes each at a time, each a multiply and a rotation, so that
// it keeps up with the disk; the lanes, the length and the last bytes are mixed at the end.
class Checksum {
 public:
  static constexpr std::size_t kStripe = 32;  // the bytes the four lanes take in one round

  void Add(const std::uint8_t* data, std::size_t length);
  std::uint64_t value() const;

 private:
  void TakeStripe(const std::uint8_t* stripe);

  std::uint64_t lanes_[4] = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull,
                             0x85EBCA77C2B2AE63ull};
  std::uint8_t pending_[kStripe] = {};  // the bytes of a stripe not yet whole
  std::size_t pending_length_ = 0;
  std::uint64_t total_ = 0;
};

std::vector<std::uint8_t> EncodeJournalRecord(const JournalRecord& record);
// False unless the bytes hold a whole record of this format whose own checksum holds.
bool DecodeJournalRecord(const std::uint8_t* data, std::size_t length, JournalRecord& record);

// The journal's name beside the movie: "<name>.kestrune-journal", or, where the folder takes no
// name that long, ".kestrune-<file system>-<file ID>.journal", which no movie's name gives.
std::string JournalNameBeside(const std::string& name, std::size_t longest, std::uint64_t device,
                              std::uint64_t file_id);
// The journal's name by the movie's identity alone: ".kestrune-<file system>-<file ID>.journal",
// which every name of the movie in one folder gives.
std::string JournalNameById(std::uint64_t device, std::uint64_t file_id);
// The journal's name in the runner's state folder: "<file system>-<file ID>.journal".
std::string JournalNameInStateFolder(std::uint64_t device, std::uint64_t file_id);
// The new movie's name beside the old one while it takes its place, where it needs one:
// "<name>.kestrune-new", or ".kestrune-<file system>-<file ID>.new".
std::string NewMovieNameBeside(const std::string& name, std::size_t longest, std::uint64_t device,
                               std::uint64_t file_id);

// The old movie's name beside the new one, where it is kept because the new name could not be
// made durable: "<name>.kestrune-old", or ".kestrune-<file system>-<file ID>.old".
std::string OldMovieNameBeside(const std::string& name, std::size_t longest, std::uint64_t device,
                               std::uint64_t file_id);

// The mark names the journal by its folder's absolute path and its name.
std::string EncodeJournalMark(const std::string& folder_path, const std::string& name);
bool DecodeJournalMark(const std::string& mark, std::string& folder_path, std::string& name);

#endif
