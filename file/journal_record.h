// The journal of a rewrite over itself, as bytes: what it records, how its names are made, and
// the mark on the movie that ties the movie to it. No file is touched here.
//
// A journal is one file, a rollback journal: the old movie and what the next run needs to put it
// back, never the new movie.
//   offset 0     the record, kJournalRecordLength bytes, little-endian:
//                  0  8  magic "KSTRJRNL"
//                  8  4  format version, 2
//                 12  4  state: 1 while it is being written, 2 once it is whole
//                 16 16  the transaction's ID, drawn at random for this one rewrite
//                 32  8  the movie's file system (device or volume serial number), a hint
//                 40  8  the movie's file ID (inode or file index), a hint
//                 48  8  the movie's size before the run
//                 56  8  its modification time before the run, in the platform's unit
//                 64  8  the checksum of the old movie (Checksum below)
//                 72  4  the movie's permission and set-ID bits before the run
//                 76  4  1 when the movie carries the transaction's mark, else 0
//                 80  4  the length of the movie's file capability, at most 256
//                 84 256 the file capability (security.capability), then zeros
//                340  4  1 once the new movie is synced over the movie, else 0; only for a movie
//                        that carries no mark, which then records it here
//                344  8  the length of the new movie, where byte 340 says so
//                352  8  the checksum of the new movie, likewise
//                360  2  the length of the movie's full name as the run had it, at most 3072
//                362 3072 that name, then zeros: what `Kestrune-unpack --recover` lists
//               3434  8  the checksum of bytes 0 to 3433
//                 the rest of the first 4096 bytes is zeros
//   kJournalDataOffset   the old movie, whole
//
// Version 1, which earlier builds wrote, held the new movie too, after the old one, and no ID;
// its record is read still, so that such a journal is put back.
//
// The mark, an extended attribute of the movie, little-endian:
//    0  8  magic "KSTRMARK"
//    8  4  format version, 2
//   12  4  1 once the new movie is synced over the movie, else 0
//   16 16  the transaction's ID
//   32  8  the old movie's length, and 40 8 its checksum; both 0 until the journal is whole
//   48  8  the new movie's length, and 56 8 its checksum, where byte 12 says so
//   64  2  the length of the hint, then the hint: the journal's full name where it was made,
//          left out where it is longer than kLongestMarkHint
//   ...  8  the checksum of all the bytes before it
// A version 1 mark was the journal's folder path, a zero byte and its name.
#ifndef KESTRUNE_FILE_JOURNAL_RECORD_H
#define KESTRUNE_FILE_JOURNAL_RECORD_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr std::size_t kJournalRecordLength = 3442;
constexpr std::size_t kLongestRecordedName = 3072;
constexpr std::size_t kLongestCapability = 256;
// Where the old movie begins: a whole block, so that a file system that shares blocks between
// files can share the movie's.
constexpr std::uint64_t kJournalDataOffset = 4096;
// The longest hint a mark carries: the mark stays well within one block of any file system's
// extended attributes, whatever the depth of the folder.
constexpr std::size_t kLongestMarkHint = 512;

constexpr std::size_t kTransactionIdLength = 16;
using TransactionId = std::array<std::uint8_t, kTransactionIdLength>;

enum class JournalState : std::uint32_t { kBeingWritten = 1, kWhole = 2 };

// A movie's length and checksum: what a journal or a mark knows of the old or the new movie.
struct MovieSum {
  std::uint64_t length = 0;
  std::uint64_t checksum = 0;
  bool operator==(const MovieSum& other) const {
    return length == other.length && checksum == other.checksum;
  }
};

struct JournalRecord {
  std::uint32_t version = 2;
  JournalState state = JournalState::kBeingWritten;
  TransactionId id = {};
  std::uint64_t device = 0;
  std::uint64_t file_id = 0;
  MovieSum old_movie;
  std::int64_t old_modified = 0;
  std::uint32_t old_mode = 0;
  bool marked = false;
  std::string capability;  // what a write removes and the put-back gives back
  // The new movie, once it is synced over the movie (always, in a version 1 journal).
  bool new_known = false;
  MovieSum new_movie;
  std::string movie_name;  // the movie's full name as the run had it, cut to its longest
};

struct JournalMark {
  TransactionId id = {};
  MovieSum old_movie;
  bool new_known = false;
  MovieSum new_movie;
  std::string hint;  // the journal's full name where it was made; empty where it was too long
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

// Writes a version 2 record.
std::vector<std::uint8_t> EncodeJournalRecord(const JournalRecord& record);
// False unless the bytes hold a whole record of version 2 or 1 whose own checksum holds. A
// version 1 record comes back with new_known set and a zero ID.
bool DecodeJournalRecord(const std::uint8_t* data, std::size_t length, JournalRecord& record);

std::string EncodeJournalMark(const JournalMark& mark);
// False unless the mark is a whole version 2 mark.
bool DecodeJournalMark(const std::string& mark, JournalMark& decoded);
// A version 1 mark: the journal's folder path and name.
bool DecodeJournalMarkVersion1(const std::string& mark, std::string& folder_path,
                               std::string& name);

// The journal's name by its transaction, beside the movie: ".kestrune-<ID>.journal", which every
// name of the movie in that folder finds through the mark; and in the runner's state folder:
// "<ID>.journal".
std::string JournalNameBesideById(const TransactionId& id);
std::string JournalNameInStateFolderById(const TransactionId& id);
// For a movie whose file system keeps no mark, and so no ID: the journal's name beside it,
// "<name>.kestrune-journal" (".kestrune-i<file ID>.journal" where the folder takes no name that
// long, or for a movie with several names, which each find); and in the state folder,
// "i<file ID>.journal". No name carries the device, which a remount changes.
std::string JournalNameBesideUnmarked(const std::string& name, std::size_t longest,
                                      std::uint64_t file_id, bool several_names);
std::string JournalNameInStateFolderUnmarked(std::uint64_t file_id);
// The names an earlier build gave a journal, which carried the device: beside the movie
// ".kestrune-<file system>-<file ID>.journal", and "<file system>-<file ID>.journal" in the state
// folder ("<name>.kestrune-journal" is still a name of its own).
std::string JournalNameBesideVersion1(std::uint64_t device, std::uint64_t file_id);
std::string JournalNameInStateFolderVersion1(std::uint64_t device, std::uint64_t file_id);
// Whether a name in the state folder is one a journal of any version gets there.
bool IsStateFolderJournalName(const std::string& name);

// The new movie's name beside the old one while it takes its place, where it needs one:
// "<name>.kestrune-new", or ".kestrune-<file system>-<file ID>.new".
std::string NewMovieNameBeside(const std::string& name, std::size_t longest, std::uint64_t device,
                               std::uint64_t file_id);

// The old movie's name beside the new one, where it is kept because the new name could not be
// made durable: "<name>.kestrune-old", or ".kestrune-<file system>-<file ID>.old".
std::string OldMovieNameBeside(const std::string& name, std::size_t longest, std::uint64_t device,
                               std::uint64_t file_id);

#endif
