#include "file/movie_copy.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "file/journal_record.h"

namespace {

constexpr std::size_t kCopyBlock = std::size_t{1} << 20;
// The step of the clock that stamps files, as a part of a second, with a wide margin: 20 ms.
constexpr std::int64_t kCoarseStepsPerSecond = 50;

// CopyRange handles kNotOffered before it calls this; the case only completes the switch.
WriteResult FromCopy(CopyResult result) {
  switch (result) {
    case CopyResult::kCopied:
      return WriteResult::kWritten;
    case CopyResult::kReadFailed:
      return WriteResult::kReadFailed;
    case CopyResult::kWriteFailed:
    case CopyResult::kNotOffered:
      break;
  }
  return WriteResult::kWriteFailed;
}

// Null when memory runs out, instead of an exception, so each caller must test it.
std::unique_ptr<std::uint8_t[]> CopyBlock() {
  return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[kCopyBlock]);
}

// With 2,500,000 bytes left, successive calls give 1,048,576, 1,048,576 and 402,848. The
// comparison comes before the cast, so a length beyond size_t is not cut short.
std::size_t Piece(std::uint64_t left) {
  return left < kCopyBlock ? static_cast<std::size_t>(left) : kCopyBlock;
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
    const std::size_t want = Piece(length);
    if (!fs.ReadAt(from, block.get(), want, offset)) {
      return WriteResult::kReadFailed;
    }
    // The sum describes the bytes as read, before they are written; it does not prove what the
    // target holds.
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

WriteResult CopyRange(FileSystem& fs, FileHandle from, std::uint64_t offset, std::uint64_t length,
                      FileHandle to, std::uint64_t to_offset) {
  const CopyResult result = fs.CopyInKernel(from, offset, length, to, to_offset);
  // A kernel copy that failed is final; only one that was not offered is done through the buffer,
  // from the first byte.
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

CopyChecked CopyWithChecksum(FileSystem& fs, FileHandle from, std::uint64_t length, FileHandle to,
                             std::uint64_t to_offset) {
  Checksum sum;
  const WriteResult result = CopyThroughBuffer(fs, from, 0, length, to, to_offset, &sum);
  // After a failure the sum covers just the blocks read so far, so it means something only with
  // kWritten.
  return {result, sum.value()};
}

std::optional<std::uint64_t> ChecksumRange(FileSystem& fs, FileHandle file, std::uint64_t offset,
                                           std::uint64_t length) {
  const std::unique_ptr<std::uint8_t[]> block = CopyBlock();
  if (!block) {
    return std::nullopt;
  }
  Checksum sum;
  while (length > 0) {
    const std::size_t want = Piece(length);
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
  // A wrong size is rejected without reading the content. An empty optional never equals a number,
  // so a failed read gives false.
  return facts && facts->size == length && ChecksumRange(fs, file, 0, length) == checksum;
}

Written WriteNewMovie(MovieFile& movie, const MovieWriter& write, OldMovieAt from, FileHandle to,
                      Checksum* sum) {
  WriterFiles files;
  files.fs = movie.fs;
  files.old_movie = from.file;
  files.old_base = from.base;
  files.old_size = movie.open.facts.size;
  files.new_movie = to;
  files.sum = sum;
  WriteResult result = WriteResult::kOutOfMemory;
  try {
    WriterResult written = write(files);
    result = written.result;
    movie.refusal = std::move(written.refusal);
  } catch (const std::bad_alloc&) {
    result = WriteResult::kOutOfMemory;
  }
  Written written;
  written.result = result;
  written.length = files.written;
  if (sum != nullptr) {
    written.appended_checksum = sum->value();
    written.patches = std::move(files.patches);
  }
  return written;
}

bool FileHoldsWritten(FileSystem& fs, FileHandle file, const Written& written,
                      std::uint64_t& checksum) {
  const std::unique_ptr<std::uint8_t[]> block = CopyBlock();
  const std::optional<FileFacts> facts = fs.ReadFacts(file);
  if (!block || !facts || facts->size != written.length) {
    return false;
  }
  Checksum as_it_is;
  Checksum as_appended;
  bool patched_as_written = true;
  for (std::uint64_t at = 0; at < written.length;) {
    const std::size_t want = Piece(written.length - at);
    if (!fs.ReadAt(file, block.get(), want, at)) {
      return false;
    }
    as_it_is.Add(block.get(), want);
    // The patches' bytes as the writer wrote them over, and as it had appended them.
    for (const NewMoviePatch& patch : written.patches) {
      for (std::size_t i = 0; i < patch.written.size(); ++i) {
        const std::uint64_t where = patch.offset + i;
        if (where >= at && where < at + want) {
          std::uint8_t& byte = block[static_cast<std::size_t>(where - at)];
          patched_as_written = patched_as_written && byte == patch.written[i];
          byte = patch.appended[i];
        }
      }
    }
    as_appended.Add(block.get(), want);
    at += want;
  }
  checksum = as_it_is.value();
  return patched_as_written && as_appended.value() == written.appended_checksum;
}

bool ContentChanged(const FileFacts& then, const FileFacts& now) {
  return now.size != then.size || now.modified != then.modified;
}

namespace {

// How long a change could keep the movie's modification time as it is: a second on a file
// system that keeps whole seconds, one step of the kernel's coarse clock elsewhere.
std::int64_t HidingStep(Process& process, const FileFacts& facts) {
  const std::int64_t second = process.TicksPerSecond();
  const bool whole_seconds = facts.modified % second == 0 && !facts.fine_times;
  // Linux stamps files from a clock that moves in steps of one timer tick, 10 ms at most.
  return whole_seconds ? second : second / kCoarseStepsPerSecond;
}

}  // namespace

bool ChangeCouldHide(Process& process, const FileFacts& facts) {
  return process.Now() - facts.modified < HidingStep(process, facts);
}

bool ReadFactsAgain(MovieFile& movie) {
  const std::optional<FileFacts> facts = movie.fs->ReadFacts(movie.open.file);
  if (facts) {
    movie.open.facts = *facts;
  }
  return facts.has_value();
}

bool ReadyChangeCheck(MovieFile& movie) {
  if (!ReadFactsAgain(movie)) {
    return false;
  }
  movie.compare_content = ChangeCouldHide(movie.fs->process(), movie.open.facts);
  movie.opened_checksum_taken = false;
  return true;
}

bool ReadyWholeChangeCheck(MovieFile& movie) {
  if (!movie.compare_content || movie.opened_checksum_taken) {
    return true;
  }
  // A movie written a moment ago, on a clock finer than a second: once one step of the clock
  // has passed since, any later write gives it another time, so the run waits that long (20 ms
  // at most) rather than read the whole movie twice, and checks that the head it read is still
  // the movie's (Git's "racily clean" entries).
  Process& process = movie.fs->process();
  const std::int64_t step = HidingStep(process, movie.open.facts);
  const std::int64_t waited = process.Now() - movie.open.facts.modified;
  if (step < process.TicksPerSecond() && waited >= 0 && waited < step) {
    process.Sleep(step - waited);
    if (HeadChangedSinceRead(movie)) {
      return false;
    }
    movie.compare_content = false;
    return true;
  }
  // A movie stamped ahead of the clock, or on a file system of whole seconds in this second: no
  // wait helps, and its content is what the check compares.
  const std::optional<std::uint64_t> checksum =
      ChecksumRange(*movie.fs, movie.open.file, 0, movie.open.facts.size);
  movie.opened_checksum = checksum.value_or(0);
  movie.opened_checksum_taken = checksum.has_value();
  return checksum.has_value();
}

bool HeadChangedSinceRead(const MovieFile& movie) {
  FileSystem& fs = *movie.fs;
  const std::optional<FileFacts> now = fs.ReadFacts(movie.open.file);
  if (!now || ContentChanged(movie.open.facts, *now)) {
    return true;
  }
  if (!movie.compare_content) {
    return false;
  }
  std::uint8_t head[kMovieHeadLength];
  return !fs.ReadAt(movie.open.file, head, movie.head_length, 0) ||
         !std::equal(head, head + movie.head_length, movie.head);
}

bool ChangedSinceCopied(const MovieFile& movie, std::uint64_t checksum) {
  const std::optional<FileFacts> now = movie.fs->ReadFacts(movie.open.file);
  if (!now || ContentChanged(movie.open.facts, *now)) {
    return true;
  }
  return movie.compare_content &&
         (!movie.opened_checksum_taken || checksum != movie.opened_checksum);
}

bool ChangedSinceOpened(const MovieFile& movie) {
  FileSystem& fs = *movie.fs;
  const std::optional<FileFacts> now = fs.ReadFacts(movie.open.file);
  if (!now || ContentChanged(movie.open.facts, *now)) {
    return true;
  }
  return movie.compare_content &&
         (!movie.opened_checksum_taken ||
          ChecksumRange(fs, movie.open.file, 0, now->size) != movie.opened_checksum);
}
