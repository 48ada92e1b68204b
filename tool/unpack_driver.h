// The whole run of "Kestrune-unpack filename.swf": a CWS or ZWS movie becomes the uncompressed
// FWS movie it holds, in place.
#ifndef KESTRUNE_TOOL_UNPACK_DRIVER_H
#define KESTRUNE_TOOL_UNPACK_DRIVER_H

#include <ostream>

// Every message goes to out; returns the exit status: 0 when the movie now holds the
// uncompressed movie (or already did), 1 after a reported failure, the movie as it was.
int RunUnpack(int argc, const char* const argv[], std::ostream& out);

#endif
