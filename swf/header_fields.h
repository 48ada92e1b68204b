// The header fields a user may set on any movie, as text and as bytes: the FrameRate in 8.8 fixed
// point from a decimal, the FrameSize RECT at any origin in the fewest bits, and the colour of a
// SetBackgroundColor tag. Pure functions over values; no files.
#ifndef KESTRUNE_SWF_HEADER_FIELDS_H
#define KESTRUNE_SWF_HEADER_FIELDS_H

#include <array>
#include <cstdint>
#include <string>

#include "swf/frame_fields.h"
#include "swf/frame_header.h"

// A decimal from 0 to 255.99... ("30", "29.97", "0.5"), digits with at most one point, to the
// nearest 1/256 (halves up). False for anything else and for a value that rounds past 0xFFFF.
bool ParseFrameRate(const char* text, std::uint16_t& rate);

// The stored rate as an exact decimal: 256ths end after at most eight digits ("29.96875", "30").
std::string FrameRateText(std::uint16_t rate);

// A length in twips as an exact decimal of pixels ("550", "27.55", "-0.05").
std::string TwipsAsPixels(std::int64_t twips);

// The width and height of a stage in pixels, WxH, each from 1 to kMaxFramePixels. False
// otherwise.
bool ParseStageSize(const char* text, std::int32_t& width, std::int32_t& height);

// The RECT of a stage of width by height pixels whose origin stays at old's Xmin and Ymin. False
// when Xmax or Ymax would not fit the 31 bits a RECT's field can hold.
bool ResizedRect(const FrameRect& old, std::int32_t width, std::int32_t height, FrameRect& rect);

// The RECT record in the fewest bits: Nbits is the most any of the four signed fields needs
// (at least 1), as Kestrune writes a RECT whose origin is 0.
ByteBuffer EncodeFrameRect(const FrameRect& rect);

// Red, green, blue.
using RgbColour = std::array<std::uint8_t, 3>;

// "RRGGBB" or "#RRGGBB", six hexadecimal digits of either case. False otherwise.
bool ParseRgbColour(const char* text, RgbColour& colour);

// "#RRGGBB", upper case.
std::string RgbText(const RgbColour& colour);

#endif
