/*
 * Copies the old bytes up to the next splice, writes that splice's insert, then drops the bytes it
 * removes. next_ and inserted_ carry this state between calls of Put, so blocks may break
 * anywhere. The stream keeps a reference to the splices, which must outlive it, and start must not
 * lie past the first offset.
 */
#include "swf/movie_splice.h"

#include <algorithm>
#include <numeric>
#include <utility>

std::int64_t LengthChange(const Splices& splices) {
  return std::accumulate(splices.begin(), splices.end(), std::int64_t{0},
                         [](std::int64_t change, const Splice& splice) {
                           // Both sizes are made signed before subtracting: 3 bytes in for 5 out
                           // gives -2.
                           return change + static_cast<std::int64_t>(splice.inserted.size()) -
                                  static_cast<std::int64_t>(splice.removed);
                         });
}

bool EveryLengthStays(const Splices& splices) {
  return std::all_of(splices.begin(), splices.end(),
                     [](const Splice& splice) { return splice.inserted.size() == splice.removed; });
}

SpliceStream::SpliceStream(const Splices& splices, std::uint64_t start, ByteWriter write)
    : splices_(splices), write_(std::move(write)), position_(start) {}

// Also true when nothing is due; a pure deletion makes no call of write_.
bool SpliceStream::InsertDue() {
  if (next_ < splices_.size() && !inserted_ && splices_[next_].offset == position_) {
    inserted_ = true;
    const ByteBuffer& bytes = splices_[next_].inserted;
    return bytes.empty() || write_(bytes.data(), bytes.size());
  }
  return true;
}

bool SpliceStream::Put(const std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    if (!InsertDue()) {
      return false;
    }
    std::uint64_t run = length;
    if (next_ < splices_.size()) {
      const Splice& splice = splices_[next_];
      if (inserted_) {
        // Inside the splice's dropped bytes: pass over them.
        const std::uint64_t end = splice.offset + splice.removed;
        // With offset 10 and removed 6, a block ending at 12 drops 2 bytes, and the next Put drops
        // the other 4.
        const std::uint64_t dropped = std::min<std::uint64_t>(end - position_, length);
        position_ += dropped;
        data += dropped;
        length -= static_cast<std::size_t>(dropped);
        if (position_ == end) {
          ++next_;
          inserted_ = false;
        }
        continue;
      }
      // Never 0: a splice at position_ would have set inserted_ above, so the loop always
      // advances.
      run = std::min<std::uint64_t>(run, splice.offset - position_);
    }
    if (!write_(data, static_cast<std::size_t>(run))) {
      return false;
    }
    position_ += run;
    data += run;
    length -= static_cast<std::size_t>(run);
  }
  // An insert that drops nothing and is due here is written now: one at the very end of the
  // movie has no later byte to wait for.
  while (next_ < splices_.size() && splices_[next_].offset == position_ &&
         splices_[next_].removed == 0) {
    if (!InsertDue()) {
      return false;
    }
    // Moving on lets several inserts at one offset go out in list order; a splice that drops bytes
    // waits for the next Put.
    ++next_;
    inserted_ = false;
  }
  return true;
}
