/*
 * Recognises a movie by its first bytes, and reads and builds the headers of its three stored
 * forms. One table ties each form's signature, first version and header length together, and the
 * lookups, classification and builders draw on it. The readers take a bare pointer and check no
 * length, so a caller first makes sure, for instance through ClassifyMovie, that the whole header
 * is there. Multi-byte fields are little-endian.
 */
#include "swf/compressed_header.h"

#include <algorithm>
#include <iterator>

#include "swf/little_endian.h"

namespace {

// The uncompressed row must stay first, because both FormOf lookups fall back to it.
constexpr MovieForm kForms[] = {
    {Compression::kNone, MovieKind::kUncompressed, "FWS", 1, kMovieHeaderLength},
    {Compression::kZlib, MovieKind::kZlib, "CWS", kFirstZlibVersion, kMovieHeaderLength},
    {Compression::kLzma, MovieKind::kLzma, "ZWS", kFirstLzmaVersion, kZwsHeaderLength},
};

constexpr unsigned kLiteralContextStates = 9;   // lc 0 to 8
constexpr unsigned kLiteralPositionStates = 5;  // lp 0 to 4

// Whether the available bytes (at most the signature's length) match the start of signature.
bool BeginsSignature(const std::uint8_t* head, std::size_t head_length, const char* signature) {
  // Fewer bytes than a signature are compared as a prefix, so "F" matches "FWS" and zero bytes
  // match every signature.
  const std::size_t count = std::min(head_length, kSignatureLength);
  return std::equal(head, head + count, signature, [](std::uint8_t byte, char letter) {
    return byte == static_cast<std::uint8_t>(letter);
  });
}

}  // namespace

const MovieForm& FormOf(Compression compression) {
  const auto* form =
      std::find_if(std::begin(kForms), std::end(kForms),
                   [compression](const MovieForm& f) { return f.compression == compression; });
  return form == std::end(kForms) ? kForms[0] : *form;
}

const MovieForm& FormOf(MovieKind kind) {
  // kIncomplete and kNotSwf have no row and so get the FWS one; the result alone does not show
  // that the movie was recognised.
  const auto* form = std::find_if(std::begin(kForms), std::end(kForms),
                                  [kind](const MovieForm& f) { return f.kind == kind; });
  return form == std::end(kForms) ? kForms[0] : *form;
}

bool HasSignature(const std::uint8_t* head, std::size_t head_length, Compression compression) {
  // The length is tested first because BeginsSignature would accept a mere prefix.
  return head_length >= kSignatureLength &&
         BeginsSignature(head, kSignatureLength, FormOf(compression).signature);
}

MovieKind ClassifyMovie(const std::uint8_t* head, std::size_t head_length) {
  bool begins_any = false;
  for (const MovieForm& form : kForms) {
    if (!BeginsSignature(head, head_length, form.signature)) {
      continue;
    }
    if (head_length >= form.header_length) {
      return form.kind;
    }
    // Too short for this form's header, but perhaps a movie cut off, so an empty input ends as
    // kIncomplete and not as kNotSwf.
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
  // Without this test the unsigned subtraction would wrap: a FileLength of 7 would give a body of
  // 4294967295 bytes. On false, length keeps its old value; a FileLength of 8 gives an empty body.
  if (file_length < kMovieHeaderLength) {
    return false;
  }
  length = file_length - static_cast<std::uint32_t>(kMovieHeaderLength);
  return true;
}

std::uint8_t FirstVersionFor(Compression compression) {
  return FormOf(compression).first_version;
}

bool VersionAllows(Compression compression, std::uint8_t version) {
  // Version 0 fails even for an uncompressed movie, whose row begins at 1.
  return version >= FirstVersionFor(compression);
}

MovieHeader BuildMovieHeader(Compression compression, std::uint8_t version,
                             std::uint32_t file_length) {
  MovieHeader header{};
  const char* signature = FormOf(compression).signature;
  std::transform(signature, signature + kSignatureLength, header.begin(),
                 [](char letter) { return static_cast<std::uint8_t>(letter); });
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
  LzmaProperties properties{};
  std::copy(head + kZwsPropertiesOffset, head + kZwsHeaderLength, properties.begin());
  // The fields are filled in even when the verdict is not kValid, so the caller must look at it
  // before using them.
  return ReadLzmaProperties(properties, fields);
}

ZwsCheck ReadLzmaProperties(const LzmaProperties& properties, ZwsFields& fields) {
  fields.properties = properties;
  // The mode byte packs three numbers as (position bits * 5 + lp) * 9 + lc. For 93, 93 % 9 gives
  // lc 3, 93 / 9 = 10 gives lp 10 % 5 = 0, and 10 / 5 gives 2 position bits.
  const unsigned mode = properties[0];
  fields.literal_context_bits = mode % kLiteralContextStates;
  fields.literal_position_bits = mode / kLiteralContextStates % kLiteralPositionStates;
  fields.position_bits = mode / kLiteralContextStates / kLiteralPositionStates;
  fields.dictionary_size = ReadLittleEndian32(properties.data() + 1);
  return CheckLzmaProperties(properties);
}

ZwsCheck CheckLzmaProperties(const LzmaProperties& properties) {
  // Tested before the dictionary size, so properties wrong in both report kBadModeByte.
  if (properties[0] > kLargestLzmaModeByte) {
    return ZwsCheck::kBadModeByte;
  }
  if (ReadLittleEndian32(properties.data() + 1) > kLargestLzmaDictionary) {
    return ZwsCheck::kDictionaryTooLarge;
  }
  return ZwsCheck::kValid;
}
