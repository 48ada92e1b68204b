// The size argument "xres:yres:fps".
#ifndef KESTRUNE_TOOL_HEADER_ARGUMENT_H
#define KESTRUNE_TOOL_HEADER_ARGUMENT_H

#include <cstdint>

// Splits text at its first two colons and reads a decimal number from the start of each piece
// (leading white space and one sign allowed, anything after the digits ignored; a piece without
// digits gives 0; numbers beyond the 32-bit range saturate). Returns true when all three values
// are greater than 0. The values count only then.
bool ParseHeaderArgument(const char* text, std::int32_t& xres, std::int32_t& yres,
                         std::int32_t& fps);

#endif
