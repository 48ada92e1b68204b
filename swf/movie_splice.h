// A change of a movie's uncompressed bytes as a few splices: at an offset, some old bytes
// dropped and new ones put in their place. The same splices are applied to an uncompressed movie
// read from its file and to a compressed movie's body as it is decoded, so that every byte they
// do not name passes as it was.
#ifndef KESTRUNE_SWF_MOVIE_SPLICE_H
#define KESTRUNE_SWF_MOVIE_SPLICE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "swf/compression.h"
#include "swf/frame_header.h"

struct Splice {
  std::uint64_t offset = 0;   // in the old movie's uncompressed bytes
  std::uint64_t removed = 0;  // old bytes dropped from offset on
  ByteBuffer inserted;        // what takes their place
};

// In the order of their offsets, none overlapping the next.
using Splices = std::vector<Splice>;

// How many bytes longer the movie becomes (negative: shorter).
std::int64_t LengthChange(const Splices& splices);

// Whether every splice puts in as many bytes as it drops.
bool EveryLengthStays(const Splices& splices);

// Passes the old movie's bytes from start on, fed in order, to write, with the splices made.
class SpliceStream {
 public:
  SpliceStream(const Splices& splices, std::uint64_t start, ByteWriter write);

  // False when write failed.
  bool Put(const std::uint8_t* data, std::size_t length);

 private:
  // Writes the inserts due at position_ that have not been written.
  bool InsertDue();

  const Splices& splices_;
  ByteWriter write_;
  std::uint64_t position_;
  std::size_t next_ = 0;   // the first splice not yet begun
  bool inserted_ = false;  // whether the next splice's bytes have been written
};

#endif
