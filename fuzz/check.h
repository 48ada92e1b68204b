// What every whole-program fuzz target uses: the bytes of a movie, and a check that ends the run
// as a crash, which libFuzzer reports with the input.
#ifndef KESTRUNE_FUZZ_CHECK_H
#define KESTRUNE_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>
#include <string>

using Bytes = std::string;

// Names the line of the check that failed (clang and GCC give the caller's line).
inline void Check(bool condition, int line = __builtin_LINE()) {
  if (!condition) {
    std::fprintf(stderr, "check failed at line %d\n", line);
    std::abort();
  }
}

#endif
