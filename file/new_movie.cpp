#include "file/new_movie.h"

#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "file/file_copy.h"

WriteResult AppendRange(WriterFiles& files, FileHandle from, std::uint64_t offset,
                        std::uint64_t length) {
  const std::uint64_t to = files.new_base + files.written;
  const WriteResult result = files.sum != nullptr
                                 ? CopyRangeTakingChecksum(*files.fs, from, offset, length,
                                                           files.new_movie, to, *files.sum)
                                 : CopyRange(*files.fs, from, offset, length, files.new_movie, to);
  if (result == WriteResult::kWritten) {
    files.written += length;
  }
  return result;
}

bool AppendBytes(WriterFiles& files, const std::uint8_t* data, std::size_t length) {
  if (!files.fs->WriteAt(files.new_movie, data, length, files.new_base + files.written)) {
    return false;
  }
  if (files.sum != nullptr) {
    files.sum->Add(data, length);
  }
  files.written += length;
  return true;
}

bool OverwriteAppended(WriterFiles& files, const std::uint8_t* data, std::size_t length,
                       std::uint64_t offset) {
  if (offset + length > files.written) {
    return false;
  }
  if (files.sum != nullptr) {
    NewMoviePatch patch;
    patch.offset = offset;
    patch.written.assign(data, data + length);
    patch.appended.resize(length);
    if (!files.fs->ReadAt(files.new_movie, patch.appended.data(), length,
                          files.new_base + offset)) {
      return false;
    }
    files.patches.push_back(std::move(patch));
  }
  return files.fs->WriteAt(files.new_movie, data, length, files.new_base + offset);
}

WriteResult AppendOldBytes(WriterFiles& files, std::uint64_t offset, std::uint64_t length) {
  return AppendRange(files, files.old_movie, files.old_base + offset, length);
}

bool ReserveNewMovie(const WriterFiles& files, std::uint64_t length) {
  return files.fs->Reserve(files.new_movie, files.new_base + length);
}

bool ReadOldBytes(const WriterFiles& files, std::uint8_t* data, std::size_t length,
                  std::uint64_t offset) {
  return files.fs->ReadAt(files.old_movie, data, length, files.old_base + offset);
}

Written WriteNewMovie(FileSystem& fs, const MovieWriter& write, OldMovieAt from,
                      std::uint64_t old_size, FileHandle to, Checksum* sum, std::string& refusal) {
  WriterFiles files;
  files.fs = &fs;
  files.old_movie = from.file;
  files.old_base = from.base;
  files.old_size = old_size;
  files.new_movie = to;
  files.sum = sum;
  WriteResult result = WriteResult::kOutOfMemory;
  try {
    WriterResult written = write(files);
    result = written.result;
    refusal = std::move(written.refusal);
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
  const std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[kCopyBlock]);
  const std::optional<FileFacts> facts = fs.ReadFacts(file);
  if (!block || !facts || facts->size != written.length) {
    return false;
  }
  Checksum as_it_is;
  Checksum as_appended;
  bool patched_as_written = true;
  for (std::uint64_t at = 0; at < written.length;) {
    const std::size_t want = CopyPiece(written.length - at);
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
