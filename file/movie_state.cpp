#include "file/movie_state.h"

#include <optional>

namespace {

// The bits of a POSIX mode that a write can clear, and the one that decides for the group's.
constexpr std::uint32_t kSetUserId = 04000;
constexpr std::uint32_t kSetGroupId = 02000;
constexpr std::uint32_t kGroupMayRun = 00010;

// Whether this run may give back what a write removes from the movie: setting a file capability
// takes the superuser's privilege; a set-user-ID bit, the owner's; a set-group-ID bit that a
// write clears, the owner's as a member of the group.
bool CanRestoreAfterWrite(FileSystem& fs, const OpenedFile& movie) {
  const std::optional<FileFacts> now = fs.ReadFacts(movie.file);
  if (!now) {
    return false;
  }
  Process& process = fs.process();
  if (process.Privileged()) {
    return true;
  }
  if (!movie.capability.empty()) {
    return false;
  }
  const bool owner = now->owner == process.RunnerId();
  if ((now->mode & kSetUserId) != 0 && !owner) {
    return false;
  }
  const bool group_bit_cleared_by_write =
      (now->mode & kSetGroupId) != 0 && (now->mode & kGroupMayRun) != 0;
  return !group_bit_cleared_by_write || (owner && process.RunnerInGroup(now->group));
}

}  // namespace

bool ReadFactsAgain(MovieState& movie) {
  const std::optional<FileFacts> facts = movie.fs->ReadFacts(movie.open.file);
  if (facts) {
    movie.open.facts = *facts;
  }
  return facts.has_value();
}

bool OpenMovieForWriting(MovieState& movie) {
  // Opening a hard-linked movie of an overlay file system for writing may copy it up from its
  // lower layer, which breaks its links before a byte is written: it is refused first.
  const FileFacts& facts = movie.open.facts;
  if (facts.on_overlay && facts.link_count > 1) {
    return false;
  }
  return movie.fs->OpenForWriting(movie.open) && CanRestoreAfterWrite(*movie.fs, movie.open);
}
