#include "tool/movie_file.h"

#include <memory>
#include <new>

namespace {

constexpr std::size_t kCopyBlock = std::size_t{1} << 20;

CopyResult CopyThroughBuffer(FileHandle from, std::uint64_t offset, std::uint64_t length,
                             FileHandle to, std::uint64_t to_offset) {
  std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[kCopyBlock]);
  if (!block) {
    return CopyResult::kWriteFailed;
  }
  while (length > 0) {
    const std::size_t want = length < kCopyBlock ? static_cast<std::size_t>(length) : kCopyBlock;
    if (!ReadAt(from, block.get(), want, offset)) {
      return CopyResult::kReadFailed;
    }
    if (!WriteAt(to, block.get(), want, to_offset)) {
      return CopyResult::kWriteFailed;
    }
    StartWriteback(to, to_offset, want);
    offset += want;
    to_offset += want;
    length -= want;
  }
  return CopyResult::kCopied;
}

// Appends the movie's body to the new file: in the kernel where it can, through a buffer where
// it must. Memory use stays the same whatever the movie's size.
CopyResult CopyBody(FileHandle from, std::uint64_t offset, std::uint64_t length, FileHandle to,
                    std::uint64_t to_offset) {
  const CopyResult result = CopyInKernel(from, offset, length, to, to_offset);
  if (result != CopyResult::kNotOffered) {
    return result;
  }
  return CopyThroughBuffer(from, offset, length, to, to_offset);
}

// The header fields keep their length: nothing after them moves, so only they are rewritten.
WriteResult RewriteFieldsInPlace(MovieFile& movie, const ByteBuffer& new_header) {
  const std::uint8_t* fields = new_header.data() + kFrameSizeOffset;
  const std::size_t length = new_header.size() - kFrameSizeOffset;
  const FileHandle file = movie.write_file;
  if (WriteAt(file, fields, length, kFrameSizeOffset) && SyncFile(file)) {
    return CloseFile(movie.write_file) ? WriteResult::kWritten : WriteResult::kWriteFailed;
  }
  (void)WriteAt(file, movie.head + kFrameSizeOffset, length, kFrameSizeOffset);
  (void)SyncFile(file);
  return WriteResult::kWriteFailed;
}

// Rewrites the movie over itself, keeping its identity: used where a new file would break a
// hard link or cannot be created. The whole movie is held in memory first, so the file is cut
// to its new length only once the new content is in place, and can be put back on a failure.
WriteResult RewriteWholeInPlace(MovieFile& movie, const ByteBuffer& new_header,
                                std::uint64_t body_offset) {
  const std::uint64_t size = movie.facts.size;
  if (size > SIZE_MAX) {
    return WriteResult::kOutOfMemory;
  }
  std::unique_ptr<std::uint8_t[]> image(new (std::nothrow)
                                            std::uint8_t[static_cast<std::size_t>(size)]);
  if (!image) {
    return WriteResult::kOutOfMemory;
  }
  if (!ReadAt(movie.read_file, image.get(), static_cast<std::size_t>(size), 0)) {
    return WriteResult::kReadFailed;
  }
  const std::size_t body_length = static_cast<std::size_t>(size - body_offset);
  const std::uint64_t new_size = new_header.size() + body_length;
  const FileHandle file = movie.write_file;
  const bool written = WriteAt(file, new_header.data(), new_header.size(), 0) &&
                       WriteAt(file, image.get() + body_offset, body_length, new_header.size()) &&
                       (new_size >= size || SetFileLength(file, new_size)) && SyncFile(file);
  if (written) {
    return CloseFile(movie.write_file) ? WriteResult::kWritten : WriteResult::kWriteFailed;
  }
  (void)WriteAt(file, image.get(), static_cast<std::size_t>(size), 0);
  (void)SetFileLength(file, size);
  (void)SyncFile(file);
  return WriteResult::kWriteFailed;
}

// Writes the new movie beside the target and puts it in the target's place, so that the path
// names the complete old movie until the complete new one takes its place.
WriteResult ReplaceThroughTemp(MovieFile& movie, const ByteBuffer& new_header,
                               std::uint64_t body_offset, TempFile& temp) {
  CopyResult copied = CopyResult::kWriteFailed;
  if (WriteAt(temp.file, new_header.data(), new_header.size(), 0)) {
    copied = CopyBody(movie.read_file, body_offset, movie.facts.size - body_offset, temp.file,
                      new_header.size());
  }
  if (copied != CopyResult::kCopied) {
    DiscardTemp(temp);
    return copied == CopyResult::kReadFailed ? WriteResult::kReadFailed : WriteResult::kWriteFailed;
  }
  CloseQuietly(movie.read_file);  // so that the replace never meets our own handle on the old movie
  if (!SyncFile(temp.file) || !CloseFile(temp.file) || !ReplaceWithTemp(temp)) {
    DiscardTemp(temp);
    return WriteResult::kWriteFailed;
  }
  return WriteResult::kWritten;
}

}  // namespace

bool OpenMovie(const char* path, MovieFile& movie) {
  movie.path = path;
  return OpenRegularFile(path, movie.read_file, movie.facts);
}

bool ReadMovieHead(MovieFile& movie) {
  movie.head_length = movie.facts.size < kLongestHeaderPrefix
                          ? static_cast<std::size_t>(movie.facts.size)
                          : kLongestHeaderPrefix;
  return ReadAt(movie.read_file, movie.head, movie.head_length, 0);
}

bool OpenMovieForWriting(MovieFile& movie) {
  return OpenForWriting(movie.path, movie.write_file);
}

WriteResult WriteNewMovie(MovieFile& movie, const ByteBuffer& new_header,
                          std::uint64_t body_offset) {
  if (new_header.size() == body_offset) {
    return RewriteFieldsInPlace(movie, new_header);
  }
  if (movie.facts.link_count > 1) {
    return RewriteWholeInPlace(movie, new_header, body_offset);
  }
  TempFile temp;
  switch (CreateTempBeside(movie.path, movie.read_file, temp)) {
    case TempResult::kFolderNotWritable:
      return RewriteWholeInPlace(movie, new_header, body_offset);
    case TempResult::kFailed:
      return WriteResult::kWriteFailed;
    case TempResult::kCreated:
      break;
  }
  CloseQuietly(movie.write_file);  // only opened to learn that the user may write the movie
  return ReplaceThroughTemp(movie, new_header, body_offset, temp);
}

void CloseMovie(MovieFile& movie) {
  CloseQuietly(movie.read_file);
  CloseQuietly(movie.write_file);
}
