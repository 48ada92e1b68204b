#include "swf/header_fields.h"

namespace {

constexpr unsigned kNbitsLength = 5;
// The largest value a RECT field of 31 bits holds, and the smallest.
constexpr std::int64_t kLargestRectField = (std::int64_t{1} << 30) - 1;
constexpr std::int64_t kSmallestRectField = -(std::int64_t{1} << 30);
// More digits after the point than this cannot move the nearest 1/256.
constexpr int kMostRateDecimals = 9;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

int HexValue(char c) {
  if (IsDigit(c)) {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Bits of a two's complement field that holds value: its sign bit included.
unsigned SignedBits(std::int32_t value) {
  std::uint32_t magnitude =
      value < 0 ? ~static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
  unsigned bits = 1;
  for (; magnitude != 0; magnitude >>= 1) {
    ++bits;
  }
  return bits;
}

// Reads a whole number of at most most_digits digits from text into value; text is moved past
// them. False when there is none or too many.
bool ReadDigits(const char*& text, int most_digits, std::int64_t& value, int& digits) {
  value = 0;
  digits = 0;
  for (; IsDigit(*text); ++text) {
    if (++digits > most_digits) {
      return false;
    }
    value = value * 10 + (*text - '0');
  }
  return digits > 0;
}

// "12" alone, digits only, from 1 to kMaxFramePixels.
bool ParsePixels(const char* begin, const char* end, std::int32_t& pixels) {
  std::int64_t value = 0;
  if (begin == end) {
    return false;
  }
  for (const char* c = begin; c != end; ++c) {
    if (!IsDigit(*c)) {
      return false;
    }
    value = value * 10 + (*c - '0');
    if (value > kMaxFramePixels) {
      return false;
    }
  }
  if (value == 0) {
    return false;
  }
  pixels = static_cast<std::int32_t>(value);
  return true;
}

// The decimal digits of numerator / denominator's fraction, where denominator is a power of
// two that divides a power of ten: trailing zeros dropped, "" for a whole number.
std::string ExactFraction(std::uint64_t numerator, std::uint64_t denominator) {
  if (denominator == 0) {
    return "";
  }
  std::string digits;
  std::uint64_t rest = numerator % denominator;
  while (rest != 0) {
    rest *= 10;
    digits += static_cast<char>('0' + rest / denominator);
    rest %= denominator;
  }
  return digits.empty() ? "" : "." + digits;
}

}  // namespace

bool ParseFrameRate(const char* text, std::uint16_t& rate) {
  std::int64_t whole = 0;
  int digits = 0;
  if (!ReadDigits(text, 3, whole, digits)) {
    return false;
  }
  std::int64_t fraction = 0;
  std::int64_t scale = 1;
  if (*text == '.') {
    ++text;
    if (!ReadDigits(text, kMostRateDecimals, fraction, digits)) {
      return false;
    }
    for (int i = 0; i < digits; ++i) {
      scale *= 10;
    }
  }
  if (*text != '\0') {
    return false;
  }
  // The nearest 256th, halves up: (fraction * 256 + scale / 2) / scale, exactly.
  const std::int64_t units =
      whole * kFrameRateUnit + (fraction * kFrameRateUnit * 2 + scale) / (2 * scale);
  if (units > 0xFFFF) {
    return false;
  }
  rate = static_cast<std::uint16_t>(units);
  return true;
}

std::string FrameRateText(std::uint16_t rate) {
  return std::to_string(rate / kFrameRateUnit) + ExactFraction(rate, kFrameRateUnit);
}

std::string TwipsAsPixels(std::int64_t twips) {
  const std::uint64_t magnitude =
      twips < 0 ? static_cast<std::uint64_t>(-twips) : static_cast<std::uint64_t>(twips);
  // A twentieth is a fourth of a fifth: the fifths are exact as tenths, the rest as 100ths.
  const std::uint64_t hundredths = magnitude * 5;
  std::string text = std::to_string(hundredths / 100) + ExactFraction(hundredths % 100, 100);
  return twips < 0 ? "-" + text : text;
}

bool ParseStageSize(const char* text, std::int32_t& width, std::int32_t& height) {
  const char* cross = text;
  while (*cross != '\0' && *cross != 'x') {
    ++cross;
  }
  if (*cross != 'x') {
    return false;
  }
  const char* end = cross + 1;
  while (*end != '\0') {
    ++end;
  }
  return ParsePixels(text, cross, width) && ParsePixels(cross + 1, end, height);
}

bool ResizedRect(const FrameRect& old, std::int32_t width, std::int32_t height, FrameRect& rect) {
  const std::int64_t x_extent = std::int64_t{width} * kTwipsPerPixel;
  const std::int64_t y_extent = std::int64_t{height} * kTwipsPerPixel;
  const std::int64_t x_max = old.x_min + x_extent;
  const std::int64_t y_max = old.y_min + y_extent;
  if (x_max > kLargestRectField || y_max > kLargestRectField || old.x_min < kSmallestRectField ||
      old.y_min < kSmallestRectField) {
    return false;
  }
  rect = FrameRect{old.x_min, static_cast<std::int32_t>(x_max), old.y_min,
                   static_cast<std::int32_t>(y_max)};
  return true;
}

ByteBuffer EncodeFrameRect(const FrameRect& rect) {
  const std::int32_t fields[] = {rect.x_min, rect.x_max, rect.y_min, rect.y_max};
  unsigned nbits = 1;
  for (const std::int32_t field : fields) {
    const unsigned bits = SignedBits(field);
    nbits = bits > nbits ? bits : nbits;
  }
  ByteBuffer bytes(RectLength(nbits), 0);
  std::size_t bit = 0;
  const auto put = [&](std::uint32_t value, unsigned length) {
    for (unsigned i = length; i-- > 0; ++bit) {
      if ((value >> i) & 1u) {
        bytes[bit / 8] = static_cast<std::uint8_t>(bytes[bit / 8] | 0x80u >> (bit % 8));
      }
    }
  };
  put(nbits, kNbitsLength);
  for (const std::int32_t field : fields) {
    put(static_cast<std::uint32_t>(field), nbits);
  }
  return bytes;
}

bool ParseRgbColour(const char* text, RgbColour& colour) {
  if (*text == '#') {
    ++text;
  }
  for (std::size_t i = 0; i < colour.size(); ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = high < 0 ? -1 : HexValue(text[2 * i + 1]);
    if (low < 0) {
      return false;
    }
    colour[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return text[2 * colour.size()] == '\0';
}

std::string RgbText(const RgbColour& colour) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text = "#";
  for (const std::uint8_t part : colour) {
    text += kDigits[part >> 4];
    text += kDigits[part & 0xF];
  }
  return text;
}
