#include "tool/header_argument.h"

#include <cstring>
#include <limits>

namespace {

// The white space of the default "C" locale.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads the number at the start of a piece. The piece needs no terminator of its own: the digits
// stop at the colon that ends it, and a colon is neither white space nor a sign.
std::int32_t ReadPieceNumber(const char* piece) {
  while (IsBlank(*piece)) {
    ++piece;
  }
  bool negative = false;
  if (*piece == '+' || *piece == '-') {
    negative = *piece == '-';
    ++piece;
  }
  // Accumulated as a magnitude up to 2^31, the largest that either sign can hold.
  constexpr std::int64_t kLimit = std::int64_t{1} << 31;
  std::int64_t magnitude = 0;
  for (; IsDigit(*piece); ++piece) {
    magnitude = magnitude * 10 + (*piece - '0');
    if (magnitude > kLimit) {
      magnitude = kLimit;
    }
  }
  if (negative) {
    return static_cast<std::int32_t>(-magnitude);
  }
  if (magnitude > std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(magnitude);
}

}  // namespace

bool ParseHeaderArgument(const char* text, std::int32_t& xres, std::int32_t& yres,
                         std::int32_t& fps) {
  const char* first_colon = std::strchr(text, ':');
  if (first_colon == nullptr) {
    return false;
  }
  const char* second_colon = std::strchr(first_colon + 1, ':');
  if (second_colon == nullptr) {
    return false;
  }
  xres = ReadPieceNumber(text);
  yres = ReadPieceNumber(first_colon + 1);
  fps = ReadPieceNumber(second_colon + 1);
  return xres > 0 && yres > 0 && fps > 0;
}
