// Differential fuzzing of the size-argument parser against a small model of its rules, written
// here with different means: standard string searches and library conversions.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tool/header_argument.h"

namespace {

struct Parsed {
  bool accepted = false;
  std::int64_t values[3] = {0, 0, 0};
};

std::int64_t ModelNumber(const std::string& piece) {
  const std::size_t start = piece.find_first_not_of(" \t\n\v\f\r");
  if (start == std::string::npos) {
    return 0;
  }
  std::size_t at = start;
  bool negative = false;
  if (piece[at] == '+' || piece[at] == '-') {
    negative = piece[at] == '-';
    ++at;
  }
  const std::size_t end = piece.find_first_not_of("0123456789", at);
  std::string digits = piece.substr(at, end == std::string::npos ? std::string::npos : end - at);
  digits.erase(0, digits.find_first_not_of('0'));
  if (digits.empty()) {
    return 0;
  }
  // Anything of more than ten digits is beyond 32 bits either way.
  const std::int64_t magnitude = digits.size() > 10 ? INT64_C(9999999999) : std::stoll(digits);
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > INT32_MAX) {
    return INT32_MAX;
  }
  return value < INT32_MIN ? INT32_MIN : value;
}

Parsed Model(const std::string& text) {
  Parsed parsed;
  const std::size_t first = text.find(':');
  if (first == std::string::npos) {
    return parsed;
  }
  const std::size_t second = text.find(':', first + 1);
  if (second == std::string::npos) {
    return parsed;
  }
  parsed.values[0] = ModelNumber(text.substr(0, first));
  parsed.values[1] = ModelNumber(text.substr(first + 1, second - first - 1));
  parsed.values[2] = ModelNumber(text.substr(second + 1));
  parsed.accepted = parsed.values[0] > 0 && parsed.values[1] > 0 && parsed.values[2] > 0;
  return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A command-line argument ends at its first NUL.
  std::string text(reinterpret_cast<const char*>(data), size);
  text.resize(std::strlen(text.c_str()));
  // Exactly as long as the text, so that any read past its end is caught.
  std::unique_ptr<char[]> argument(new char[text.size() + 1]);
  std::memcpy(argument.get(), text.c_str(), text.size() + 1);

  std::int32_t xres = 0, yres = 0, fps = 0;
  const bool accepted = ParseHeaderArgument(argument.get(), xres, yres, fps);
  const Parsed expected = Model(text);
  if (accepted != expected.accepted) {
    std::abort();
  }
  if (accepted &&
      (xres != expected.values[0] || yres != expected.values[1] || fps != expected.values[2])) {
    std::abort();
  }
  if (std::strcmp(argument.get(), text.c_str()) != 0) {
    std::abort();  // the argument must be left as it was
  }
  return 0;
}
