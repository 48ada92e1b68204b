// How Kestrune-info reads, and Kestrune-set changes, many movies on several threads and still
// write what each gave in the order given: each thread takes the next movie not yet taken, and
// the calling thread writes the outputs one after another, each as soon as it and all before it
// are done.
#ifndef KESTRUNE_TOOL_INFO_POOL_H
#define KESTRUNE_TOOL_INFO_POOL_H

#include <cstddef>
#include <functional>
#include <string>

// What one movie adds to the run: its text, and whether it makes the run fail.
struct InfoOutput {
  std::string text;
  bool fails = false;
};

// How many outputs each thread may have done ahead of the one to be written next. A thread that
// finds the window full waits for the writing thread, and that thread, woken by the output it
// waits for, may start only milliseconds later on a busy machine: the window holds what the
// threads read meanwhile (a movie's head takes some 25 microseconds). An output is a few hundred
// bytes, so that memory goes with the threads, never with the movies.
constexpr std::size_t kOutputsAheadPerThread = 64;

// Calls read(i) for each i from 0 to count - 1, on `threads` threads of its own (on the calling
// thread alone where threads is 1 or no thread can be started), and write(output) on the
// calling thread for each output, in the order of i. At most kOutputsAheadPerThread outputs per
// thread are read ahead of the one written next. When write returns false no further read
// starts, the reads under way are finished and dropped, and it returns. An exception that read
// throws is thrown again here, in its turn, once the threads have stopped.
// read must be safe to call from several threads at once. Where the C library gives memory back to
// the system as soon as it is freed (glibc), it is told to keep it for the next movie first.
void ReadInOrder(std::size_t count, unsigned threads,
                 const std::function<InfoOutput(std::size_t)>& read,
                 const std::function<bool(InfoOutput& output)>& write);

#endif
