// What the movie must be after its FrameSize and FrameRate are set, worked out from the SWF
// header alone and independently of the tool's code, for the tests and the fuzzers to judge the
// rewritten movie by.
#ifndef KESTRUNE_TESTS_SPLICE_ORACLE_H
#define KESTRUNE_TESTS_SPLICE_ORACLE_H

#include <cstdint>
#include <vector>

// The movie with the new FrameSize and FrameRate, fields, in place of its old ones: the first
// eight bytes with FileLength moved by the change in the fields' length (modulo 2^32), then
// fields, then the old movie from the first byte after its old FrameRate. The movie must hold a
// whole header.
std::vector<std::uint8_t> WithFrameFields(const std::vector<std::uint8_t>& movie,
                                          const std::vector<std::uint8_t>& fields);

#endif
