// Copies between open files and checksums of their bytes, over the seam (file_system.h): in the
// kernel where it can, through one buffer where it must, so that memory use stays the same
// whatever the movie's size.
#ifndef KESTRUNE_FILE_FILE_COPY_H
#define KESTRUNE_FILE_FILE_COPY_H

#include <cstdint>
#include <optional>

#include "file/file_system.h"
#include "file/journal_record.h"
#include "file/write_result.h"

// Copies length bytes from offset in `from` to to_offset in `to`: in the kernel where it can,
// through a buffer where it must.
WriteResult CopyRange(FileSystem& fs, FileHandle from, std::uint64_t offset, std::uint64_t length,
                      FileHandle to, std::uint64_t to_offset);

// Copies through a buffer, and adds what it copies to sum.
WriteResult CopyRangeTakingChecksum(FileSystem& fs, FileHandle from, std::uint64_t offset,
                                    std::uint64_t length, FileHandle to, std::uint64_t to_offset,
                                    Checksum& sum);

// The checksum of length bytes from offset; none when they cannot be read.
std::optional<std::uint64_t> ChecksumRange(FileSystem& fs, FileHandle file, std::uint64_t offset,
                                           std::uint64_t length);

// Whether the file holds exactly length bytes whose checksum is checksum.
bool FileHolds(FileSystem& fs, FileHandle file, std::uint64_t length, std::uint64_t checksum);

// The block a copy goes through, and how much of what is left one round of it takes.
constexpr std::size_t kCopyBlock = std::size_t{1} << 20;
std::size_t CopyPiece(std::uint64_t left);

#endif
