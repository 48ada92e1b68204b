// The movies the tests start from, the changes they ask Kestrune for, and what Kestrune prints
// for a change.
#ifndef KESTRUNE_TESTS_MOVIES_H
#define KESTRUNE_TESTS_MOVIES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "splice_oracle.h"

using Bytes = std::vector<std::uint8_t>;

// Version 10, FileLength 100, 550 x 400 pixels (Nbits 15, a RECT of 9 bytes), 24 fps,
// FrameCount 1.
extern const Bytes kHead550x400;
// The same movie at 2000 x 1500 pixels (Nbits 17, a RECT of 10 bytes), 25 fps.
extern const Bytes kHead2000x1500;

// New FrameSize and FrameRate fields, as the encoder must build them.
extern const Bytes k1x1At1;         // a RECT of 4 bytes
extern const Bytes k550x400At24;    // 9 bytes
extern const Bytes k800x600At30;    // 9 bytes
extern const Bytes k2000x1500At25;  // 10 bytes

// A change asked of a movie that begins with kHead550x400: the size argument, and the new
// fields that it gives.
struct Change {
  const char* name;
  std::string argument;
  Bytes fields;
};
extern const Change kShorter;     // 1:1:1, the header 5 bytes shorter
extern const Change kSameLength;  // 800:600:30, the header as long
extern const Change kLonger;      // 2000:1500:25, the header 1 byte longer

// A movie of total_size bytes that begins with head; the rest is a recognisable pattern.
Bytes MakeMovie(const Bytes& head, std::size_t total_size);

// "Kestrune: Generated" and the new fields in upper-case hexadecimal.
std::string GeneratedLine(const Bytes& fields);
extern const std::string kDone;  // "Kestrune: Done.\n"

#endif
