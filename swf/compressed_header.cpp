#include "swf/compressed_header.h"

#include <algorithm>

#include "swf/little_endian.h"
#include "swf/movie_header.h"

namespace {

constexpr std::uint8_t kUncompressedSignature[kSignatureLength] = {'F', 'W', 'S'};
constexpr std::uint8_t kZlibSignature[kSignatureLength] = {'C', 'W', 'S'};
constexpr std::uint8_t kLzmaSignature[kSignatureLength] = {'Z', 'W', 'S'};

constexpr unsigned kLiteralContextStates = 9;   // lc 0 to 8
constexpr unsigned kLiteralPositionStates = 5;  // lp 0 to 4

const std::uint8_t* SignatureOf(Compression compression) {
  switch (compression) {
    case Compression::kZlib:
      return kZlibSignature;
    case Compression::kLzma:
      return kLzmaSignature;
    case Compression::kNone:
      break;
  }
  return kUncompressedSignature;
}

// Whether the available bytes (at most the signature's length) match the start of signature.
bool BeginsSignature(const std::uint8_t* head, std::size_t head_length,
                     const std::uint8_t* signature) {
  const std::size_t count = std::min(head_length, kSignatureLength);
  return std::equal(head, head + count, signature);
}

}  // namespace

bool HasSignature(const std::uint8_t* head, std::size_t head_length, Compression compression) {
  return head_length >= kSignatureLength &&
         BeginsSignature(head, kSignatureLength, SignatureOf(compression));
}

MovieKind ClassifyMovie(const std::uint8_t* head, std::size_t head_length) {
  struct Form {
    Compression compression;
    MovieKind kind;
    std::size_t header_length;
  };
  const Form forms[] = {
      {Compression::kNone, MovieKind::kUncompressed, kMovieHeaderLength},
      {Compression::kZlib, MovieKind::kZlib, kMovieHeaderLength},
      {Compression::kLzma, MovieKind::kLzma, kZwsHeaderLength},
  };
  bool begins_any = false;
  for (const Form& form : forms) {
    if (!BeginsSignature(head, head_length, SignatureOf(form.compression))) {
      continue;
    }
    if (head_length >= form.header_length) {
      return form.kind;
    }
    begins_any = true;
  }
  return begins_any ? MovieKind::kIncomplete : MovieKind::kNotSwf;
}

std::uint8_t MovieVersion(const std::uint8_t* head) {
  return head[kVersionOffset];
}

std::uint32_t MovieFileLength(const std::uint8_t* head) {
  return ReadLittleEndian32(head + kFileLengthOffset);
}

bool BodyLength(const std::uint8_t* head, std::uint32_t& length) {
  const std::uint32_t file_length = MovieFileLength(head);
  if (file_length < kMovieHeaderLength) {
    return false;
  }
  length = file_length - static_cast<std::uint32_t>(kMovieHeaderLength);
  return true;
}

std::uint8_t FirstVersionFor(Compression compression) {
  switch (compression) {
    case Compression::kZlib:
      return kFirstZlibVersion;
    case Compression::kLzma:
      return kFirstLzmaVersion;
    case Compression::kNone:
      break;
  }
  return 1;
}

bool VersionAllows(Compression compression, std::uint8_t version) {
  return version >= FirstVersionFor(compression);
}

MovieHeader BuildMovieHeader(Compression compression, std::uint8_t version,
                             std::uint32_t file_length) {
  MovieHeader header{};
  const std::uint8_t* signature = SignatureOf(compression);
  std::copy(signature, signature + kSignatureLength, header.begin());
  header[kVersionOffset] = version;
  WriteLittleEndian32(file_length, header.data() + kFileLengthOffset);
  return header;
}

ZwsHeader BuildZwsHeader(std::uint8_t version, std::uint32_t file_length,
                         std::uint32_t compressed_length, const LzmaProperties& properties) {
  ZwsHeader header{};
  const MovieHeader start = BuildMovieHeader(Compression::kLzma, version, file_length);
  std::copy(start.begin(), start.end(), header.begin());
  WriteLittleEndian32(compressed_length, header.data() + kZwsCompressedLengthOffset);
  std::copy(properties.begin(), properties.end(), header.begin() + kZwsPropertiesOffset);
  return header;
}

ZwsCheck ReadZwsFields(const std::uint8_t* head, ZwsFields& fields) {
  fields.compressed_length = ReadLittleEndian32(head + kZwsCompressedLengthOffset);
  std::copy(head + kZwsPropertiesOffset, head + kZwsHeaderLength, fields.properties.begin());
  const unsigned mode = fields.properties[0];
  fields.literal_context_bits = mode % kLiteralContextStates;
  fields.literal_position_bits = mode / kLiteralContextStates % kLiteralPositionStates;
  fields.position_bits = mode / kLiteralContextStates / kLiteralPositionStates;
  fields.dictionary_size = ReadLittleEndian32(fields.properties.data() + 1);
  return CheckLzmaProperties(fields.properties);
}

ZwsCheck CheckLzmaProperties(const LzmaProperties& properties) {
  if (properties[0] > kLargestLzmaModeByte) {
    return ZwsCheck::kBadModeByte;
  }
  if (ReadLittleEndian32(properties.data() + 1) > kLargestLzmaDictionary) {
    return ZwsCheck::kDictionaryTooLarge;
  }
  return ZwsCheck::kValid;
}
