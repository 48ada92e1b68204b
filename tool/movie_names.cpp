/*
 * Add stores where names lie, and operator[] finds an index's run by binary search.
 */
#include "tool/movie_names.h"

#include <algorithm>

void MovieNames::Add(const char* const* name) {
  if (!runs_.empty() && runs_.back().first + runs_.back().count == name) {
    ++runs_.back().count;
  } else {
    runs_.push_back({size_, name, 1});
  }
  ++size_;
}

const char* MovieNames::operator[](std::size_t index) const {
  // The last run that starts at index or before it.
  const auto after = std::upper_bound(runs_.begin(), runs_.end(), index,
                                      [](std::size_t i, const Run& run) { return i < run.index; });
  // Runs start at 0 and ascend: with starts 0 and 3, index 4 gives first[1] of the second.
  const Run& run = *(after - 1);
  return run.first[index - run.index];
}
