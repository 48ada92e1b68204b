// What the programs that decode a compressed movie say is wrong with it: the checks of its
// header fields before anything is decoded, and why its data cannot become the movie its header
// announces. Kestrune-unpack refuses the movie with these messages; Kestrune-info reports them.
#ifndef KESTRUNE_TOOL_MOVIE_CHECKS_H
#define KESTRUNE_TOOL_MOVIE_CHECKS_H

#include <cstdint>
#include <string>

#include "file/movie_file.h"
#include "swf/compressed_header.h"
#include "swf/compression.h"

// "\"path\" is damaged: why.\n"
std::string Damaged(const char* path, const std::string& why);

// Why the compressed data cannot become the movie its header announces.
std::string DecodeFailure(CodecResult result, const char* path, std::uint32_t file_length);

// The checks of the header fields of a CWS or ZWS movie that can be made before anything is
// decoded; an empty message when they pass. zws is filled in for a ZWS movie, and body_length
// with the length the body must decode to (BodyLength).
std::string CheckFields(const MovieFile& movie, MovieKind kind, ZwsFields& zws,
                        std::uint32_t& body_length);

#endif
