// The first bytes of an SWF movie in any of its three forms, and the fields that say how the
// rest of it is stored.
//
//   offset 0   3  Signature: "FWS" uncompressed, "CWS" zlib, "ZWS" LZMA
//   offset 3   1  Version
//   offset 4   4  FileLength, unsigned, little-endian: the length of the whole movie
//                 uncompressed, these 8 bytes included
//
// CWS: from offset 8 on, one zlib stream that inflates to FileLength - 8 bytes.
// ZWS: the fields below, then from offset 17 on a raw LZMA stream that decodes to
// FileLength - 8 bytes, with or without an end marker.
//
//   offset 8   4  length of the LZMA data after the properties, unsigned, little-endian
//   offset 12  1  lc, lp, pb as (pb * 5 + lp) * 9 + lc
//   offset 13  4  dictionary size, unsigned, little-endian
#ifndef KESTRUNE_SWF_COMPRESSED_HEADER_H
#define KESTRUNE_SWF_COMPRESSED_HEADER_H

#include <array>
#include <cstddef>
#include <cstdint>

constexpr std::size_t kSignatureLength = 3;
constexpr std::size_t kVersionOffset = 3;
constexpr std::size_t kFileLengthOffset = 4;
constexpr std::size_t kMovieHeaderLength = 8;  // signature, Version, FileLength
constexpr std::size_t kZwsCompressedLengthOffset = 8;
constexpr std::size_t kZwsPropertiesOffset = 12;
constexpr std::size_t kLzmaPropertiesLength = 5;
constexpr std::size_t kZwsHeaderLength = kZwsPropertiesOffset + kLzmaPropertiesLength;  // 17

// The first Version in which each form of compression exists.
constexpr std::uint8_t kFirstZlibVersion = 6;
constexpr std::uint8_t kFirstLzmaVersion = 13;

// lc, lp and pb run to 8, 4 and 4: the largest byte they make is (4 * 5 + 4) * 9 + 8.
constexpr std::uint8_t kLargestLzmaModeByte = 224;

// A larger LZMA dictionary is taken for damage: a decoder holds the whole dictionary in memory.
constexpr std::uint32_t kLargestLzmaDictionary = std::uint32_t{256} << 20;

enum class Compression {
  kNone,  // FWS
  kZlib,  // CWS
  kLzma,  // ZWS
};

enum class MovieKind {
  kUncompressed,  // FWS and at least the 8 bytes up to the end of FileLength
  kZlib,          // CWS and at least 8 bytes
  kLzma,          // ZWS and at least the 17 bytes up to the end of the LZMA properties
  kIncomplete,    // the file ends inside the header of a movie: its bytes (none, for an empty
                  // file) begin one of the three signatures, but there are too few of them
  kNotSwf,        // the first bytes are not, and do not begin, any of the three signatures
};

// The five LZMA property bytes as the ZWS header holds them: the lc/lp/pb byte, then the
// dictionary size, little-endian.
using LzmaProperties = std::array<std::uint8_t, kLzmaPropertiesLength>;

using MovieHeader = std::array<std::uint8_t, kMovieHeaderLength>;
using ZwsHeader = std::array<std::uint8_t, kZwsHeaderLength>;

struct ZwsFields {
  std::uint32_t compressed_length = 0;  // of the LZMA data from offset 17 on
  LzmaProperties properties{};
  unsigned literal_context_bits = 0;   // lc
  unsigned literal_position_bits = 0;  // lp
  unsigned position_bits = 0;          // pb
  std::uint32_t dictionary_size = 0;
};

enum class ZwsCheck {
  kValid,
  kBadModeByte,         // the lc/lp/pb byte is above kLargestLzmaModeByte
  kDictionaryTooLarge,  // above kLargestLzmaDictionary
};

// What the format says of each form of a movie, in one row: its signature, the first Version
// that may use it, and the length of the header before its body's data.
struct MovieForm {
  Compression compression;
  MovieKind kind;
  const char* signature;  // "FWS", "CWS", "ZWS"
  std::uint8_t first_version;
  std::size_t header_length;
};

// The row of a compression; and of a kind, for kUncompressed, kZlib and kLzma (the row of FWS
// for any other kind).
const MovieForm& FormOf(Compression compression);
const MovieForm& FormOf(MovieKind kind);

// Whether head (head_length bytes) begins with the whole signature of that form.
bool HasSignature(const std::uint8_t* head, std::size_t head_length, Compression compression);

// Sorts a file by its first bytes. head holds the first head_length bytes of the file; when
// head_length is below kZwsHeaderLength, they are the whole file.
MovieKind ClassifyMovie(const std::uint8_t* head, std::size_t head_length);

// The fields every form shares; head holds at least kMovieHeaderLength bytes.
std::uint8_t MovieVersion(const std::uint8_t* head);
std::uint32_t MovieFileLength(const std::uint8_t* head);

// The length the body after the 8 header bytes must decode to: FileLength - 8. False when
// FileLength is below 8, which no movie can have.
bool BodyLength(const std::uint8_t* head, std::uint32_t& length);

// The first Version that may hold a movie stored with this compression (1 for none).
std::uint8_t FirstVersionFor(Compression compression);
bool VersionAllows(Compression compression, std::uint8_t version);

// The 8 bytes that begin every movie: the signature for compression, version, file_length.
MovieHeader BuildMovieHeader(Compression compression, std::uint8_t version,
                             std::uint32_t file_length);

// The 17 bytes that begin a ZWS movie.
ZwsHeader BuildZwsHeader(std::uint8_t version, std::uint32_t file_length,
                         std::uint32_t compressed_length, const LzmaProperties& properties);

// Reads and checks the ZWS fields from head, which holds at least kZwsHeaderLength bytes.
// fields is filled in whatever the result, so that a message can name the bad value.
ZwsCheck ReadZwsFields(const std::uint8_t* head, ZwsFields& fields);

// Reads and checks the five property bytes alone: every field of fields but compressed_length.
ZwsCheck ReadLzmaProperties(const LzmaProperties& properties, ZwsFields& fields);

// The same checks on the properties alone.
ZwsCheck CheckLzmaProperties(const LzmaProperties& properties);

#endif
