/*
 * Moves and sums byte ranges between open files at explicit offsets. A plain copy tries the kernel
 * first and falls back to a buffer loop, while a copy that needs a checksum goes straight to that
 * loop. Each buffered call allocates one block of its own and reuses it for every round, and a
 * failure ends the call at once, leaving the pieces already written in place.
 */
#include "file/file_copy.h"

#include <memory>
#include <new>

namespace {

WriteResult FromCopy(CopyResult result) {
  switch (result) {
    case CopyResult::kCopied:
      return WriteResult::kWritten;
    case CopyResult::kReadFailed:
      return WriteResult::kReadFailed;
    // CopyRange handles kNotOffered itself, so it does not reach this switch from there.
    case CopyResult::kWriteFailed:
    case CopyResult::kNotOffered:
      break;
  }
  return WriteResult::kWriteFailed;
}

std::unique_ptr<std::uint8_t[]> CopyBlock() {
  // The nothrow form gives null when memory runs out, which callers test for instead of catching
  // an exception.
  return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[kCopyBlock]);
}

// Copies through a buffer; checksum, when given, takes in every byte copied.
WriteResult CopyThroughBuffer(FileSystem& fs, FileHandle from, std::uint64_t offset,
                              std::uint64_t length, FileHandle to, std::uint64_t to_offset,
                              Checksum* checksum) {
  const std::unique_ptr<std::uint8_t[]> block = CopyBlock();
  if (!block) {
    return WriteResult::kOutOfMemory;
  }
  while (length > 0) {
    const std::size_t want = CopyPiece(length);
    if (!fs.ReadAt(from, block.get(), want, offset)) {
      return WriteResult::kReadFailed;
    }
    // Summed before the write, so after kWriteFailed the checksum already includes a block that
    // may not be in the target.
    if (checksum != nullptr) {
      checksum->Add(block.get(), want);
    }
    if (!fs.WriteAt(to, block.get(), want, to_offset)) {
      return WriteResult::kWriteFailed;
    }
    offset += want;
    to_offset += want;
    length -= want;
  }
  return WriteResult::kWritten;
}

}  // namespace

std::size_t CopyPiece(std::uint64_t left) {
  // With 2.5 MiB left, successive rounds take 1 MiB, 1 MiB and 0.5 MiB. The cast cannot truncate,
  // since it is reached only below kCopyBlock.
  return left < kCopyBlock ? static_cast<std::size_t>(left) : kCopyBlock;
}

WriteResult CopyRange(FileSystem& fs, FileHandle from, std::uint64_t offset, std::uint64_t length,
                      FileHandle to, std::uint64_t to_offset) {
  // Advances offset, length and to_offset by reference, so the fallback below resumes where the
  // kernel stopped instead of starting over.
  const CopyResult result = fs.CopyInKernel(from, offset, length, to, to_offset);
  if (result != CopyResult::kNotOffered) {
    return FromCopy(result);
  }
  return CopyThroughBuffer(fs, from, offset, length, to, to_offset, nullptr);
}

WriteResult CopyRangeTakingChecksum(FileSystem& fs, FileHandle from, std::uint64_t offset,
                                    std::uint64_t length, FileHandle to, std::uint64_t to_offset,
                                    Checksum& sum) {
  return CopyThroughBuffer(fs, from, offset, length, to, to_offset, &sum);
}

std::optional<std::uint64_t> ChecksumRange(FileSystem& fs, FileHandle file, std::uint64_t offset,
                                           std::uint64_t length) {
  const std::unique_ptr<std::uint8_t[]> block = CopyBlock();
  if (!block) {
    return std::nullopt;
  }
  Checksum sum;
  while (length > 0) {
    const std::size_t want = CopyPiece(length);
    if (!fs.ReadAt(file, block.get(), want, offset)) {
      return std::nullopt;
    }
    sum.Add(block.get(), want);
    offset += want;
    length -= want;
  }
  return sum.value();
}

bool FileHolds(FileSystem& fs, FileHandle file, std::uint64_t length, std::uint64_t checksum) {
  const std::optional<FileFacts> facts = fs.ReadFacts(file);
  // The size is compared first, which spares reading a file of the wrong length. An unreadable
  // range yields no value, which never equals checksum.
  return facts && facts->size == length && ChecksumRange(fs, file, 0, length) == checksum;
}
