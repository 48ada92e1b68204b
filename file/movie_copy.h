// The steps that the ways of writing a new movie share: copying a range of one file into
// another, taking the checksum of a range, running the movie's writer, and telling whether
// another program changed the movie since it was opened.
#ifndef KESTRUNE_FILE_MOVIE_COPY_H
#define KESTRUNE_FILE_MOVIE_COPY_H

#include <cstdint>

#include "file/file_system.h"
#include "file/movie_file.h"

// Copies length bytes from offset in `from` to to_offset in `to`: in the kernel where it can,
// through a buffer where it must. Memory use stays the same whatever the length.
WriteResult CopyRange(FileSystem& fs, FileHandle from, std::uint64_t offset, std::uint64_t length,
                      FileHandle to, std::uint64_t to_offset);

// Copies through a buffer, and takes the checksum of what was copied.
WriteResult CopyWithChecksum(FileSystem& fs, FileHandle from, std::uint64_t length, FileHandle to,
                             std::uint64_t to_offset, std::uint64_t& checksum);

// The checksum of length bytes from offset; false when they cannot be read.
bool ChecksumRange(FileSystem& fs, FileHandle file, std::uint64_t offset, std::uint64_t length,
                   std::uint64_t& checksum);

// Whether the file holds exactly length bytes whose checksum is checksum.
bool FileHolds(FileSystem& fs, FileHandle file, std::uint64_t length, std::uint64_t checksum);

// Runs the writer from `from` (the movie or a copy of it) into `to`, from to_base on; length is
// what it wrote. Running out of memory anywhere in it is one result, so that whoever called it
// can still put the movie back.
WriteResult WriteWhole(const MovieFile& movie, const MovieWriter& write, FileHandle from,
                       FileHandle to, std::uint64_t to_base, std::uint64_t& length);

// Whether the content of a file changed between two readings of its facts.
bool ContentChanged(const FileFacts& then, const FileFacts& now);

// Whether a change made to the file now could leave its modification time as it is: where the
// file system keeps whole seconds and the time is in this second, or where the time is within
// a step of the kernel's coarse clock from now (or after it).
bool ChangeCouldHide(FileSystem& fs, const FileFacts& facts);

// Makes the movie's facts, as they are now, what the change check compares with; and where a
// change could hide from them, the movie's checksum too. False when it cannot be read.
bool ReadyChangeCheck(MovieFile& movie);

// Someone ignored the lock and changed the movie since it was opened: its new content would
// be lost. Facts that cannot be read count as a change; where a change could hide from the
// facts, the content is compared too.
bool ChangedSinceOpened(const MovieFile& movie);

#endif
