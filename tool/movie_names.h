// The names of the movies that a program reads, in the order given, left where the command line
// holds them: runs of consecutive arguments. Only the options between the names add a run, so
// that nothing grows with the number of movies but their count, however many are named.
#ifndef KESTRUNE_TOOL_MOVIE_NAMES_H
#define KESTRUNE_TOOL_MOVIE_NAMES_H

#include <cstddef>
#include <vector>

class MovieNames {
 public:
  // Appends the name at *name, which must outlive this list; a name that follows the last one in
  // its array extends its run.
  void Add(const char* const* name);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The name at index, from 0 to size() - 1. Safe to call from several threads at once.
  const char* operator[](std::size_t index) const;

 private:
  struct Run {
    std::size_t index;         // the index of its first name in the whole list
    const char* const* first;  // its first name
    std::size_t count;
  };
  std::vector<Run> runs_;
  std::size_t size_ = 0;
};

#endif
