// What the programs that decode a compressed movie say is wrong with it: the checks of its
// header fields before anything is decoded, and why its data cannot become the movie its header
// announces. Kestrune-unpack refuses the movie with these messages; Kestrune-info reports them.
#ifndef KESTRUNE_TOOL_MOVIE_CHECKS_H
#define KESTRUNE_TOOL_MOVIE_CHECKS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "file/movie.h"
#include "file/new_movie.h"
#include "swf/compressed_header.h"
#include "swf/compression.h"

// A movie's kind from its head, and why no program can work on it: it is not an SWF movie, or it
// ends inside its header. refusal is empty for a movie of any of the three forms.
struct Classified {
  MovieKind kind;
  std::string refusal;
};
Classified ClassifyOpenedMovie(const Movie& movie, const char* path);

// "\"path\" is damaged: why.\n"
std::string Damaged(const char* path, const std::string& why);

// Why the compressed data cannot become the movie its header announces.
std::string DecodeFailure(CodecResult result, const char* path, std::uint32_t file_length);

// The checks of the header fields of a CWS or ZWS movie that can be made before anything is
// decoded; an empty message when they pass. zws is filled in for a ZWS movie, and body_length
// with the length the body must decode to (BodyLength).
std::string CheckFields(const Movie& movie, MovieKind kind, ZwsFields& zws,
                        std::uint32_t& body_length);

// Decodes the start of a CWS or ZWS movie's body, as far as its frame fields reach, into fields
// (room bytes at most; got says how many); the head decoder's result. zws as CheckFields filled
// it in.
CodecResult DecodeBodyHead(const WriterFiles& files, MovieKind kind, const ZwsFields& zws,
                           std::uint8_t* fields, std::size_t room, std::size_t& got);

// Whether the body of a CWS or ZWS movie that CheckFields passed is too short to hold the frame
// fields, though its data ends where it may: no complete SWF movie can come of it.
bool BodyHoldsNoFrameFields(const Movie& movie, MovieKind kind, const ZwsFields& zws);

#endif
