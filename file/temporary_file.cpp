#include "file/temporary_file.h"

#include <cstring>
#include <random>

namespace {

constexpr std::size_t kRandomLength = 6;
// A name taken by another file is tried again with other random letters, this many times.
constexpr int kNameTries = 100;

// Cut where a character of the UTF-8 name would be split.
std::string CutName(const std::string& name, std::size_t length) {
  if (length >= name.size()) {
    return name;
  }
  while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) {
    --length;
  }
  return name.substr(0, length);
}

NameGiven Given(NameResult result) {
  return result == NameResult::kDone     ? NameGiven::kGiven
         : result == NameResult::kExists ? NameGiven::kTaken
                                         : NameGiven::kRefused;
}

FolderEntry FolderOf(const OpenFile& movie) {
  FolderEntry folder;
  folder.folder = movie.folder;
  folder.folder_path = movie.folder_path;
  return folder;
}

}  // namespace

std::string TemporaryNamePrefix(const std::string& name, std::size_t longest, const char* marker) {
  const std::size_t suffix = std::strlen(marker) + kRandomLength;
  return CutName(name, longest > suffix ? longest - suffix : 0) + marker;
}

std::string TemporaryName(const std::string& name, std::size_t longest, const char* marker) {
  static std::mt19937_64 random{std::random_device{}()};
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out = TemporaryNamePrefix(name, longest, marker);
  for (std::size_t i = 0; i < kRandomLength; ++i) {
    out += kDigits[random() % (sizeof kDigits - 1)];
  }
  return out;
}

CreateResult TemporaryFile::CreateUnnamed(const FolderEntry& folder) {
  FileHandle created_file = kNoFile;
  const CreateResult created = fs_.CreateUnnamed(folder.folder, created_file);
  if (created == CreateResult::kCreated) {
    entry_.folder = folder.folder;
    entry_.folder_path = folder.folder_path;
    file_ = created_file;
  }
  return created;
}

bool TemporaryFile::GiveName(const FolderEntry& folder, const std::string& movie_name,
                             const char* marker, const NameGiver& give) {
  const std::size_t longest = fs_.LongestNameIn(folder.folder);
  FolderEntry candidate = folder;
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    candidate.name = TemporaryName(movie_name, longest, marker);
    const InterruptionsHeld held(fs_);
    const NewFileToken token = RegisterNewFile(fs_, candidate, file_);
    if (token == kNoToken) {
      return false;
    }
    const NameGiven given = give(candidate);
    if (given == NameGiven::kGiven) {
      ForgetNewFile(token_);  // the name the file had, if any
      entry_ = candidate;
      token_ = token;
      SetRegisteredHandle(token_, file_);
      return true;
    }
    ForgetNewFile(token);
    if (given != NameGiven::kTaken) {
      return false;
    }
  }
  return false;
}

CreateResult TemporaryFile::CreateNamed(const FolderEntry& folder, const std::string& movie_name,
                                        const char* marker) {
  CreateResult created = CreateResult::kFailed;
  GiveName(folder, movie_name, marker, [&](const FolderEntry& candidate) {
    created = fs_.CreateNamed(candidate, file_);
    return created == CreateResult::kCreated  ? NameGiven::kGiven
           : created == CreateResult::kExists ? NameGiven::kTaken
                                              : NameGiven::kRefused;
  });
  return created == CreateResult::kExists ? CreateResult::kFailed : created;
}

NameResult TemporaryFile::Link(const std::string& movie_name, const char* marker) {
  NameResult linked = NameResult::kFailed;
  GiveName(entry_, movie_name, marker, [&](const FolderEntry& candidate) {
    linked = fs_.LinkUnnamed(file_, candidate);
    return Given(linked);
  });
  return linked == NameResult::kExists ? NameResult::kFailed : linked;
}

NameResult TemporaryFile::Rename(const std::string& movie_name, const char* marker) {
  NameResult renamed = NameResult::kFailed;
  GiveName(entry_, movie_name, marker, [&](const FolderEntry& candidate) {
    renamed = fs_.RenameWithin(entry_, file_, candidate.name);
    return Given(renamed);
  });
  return renamed == NameResult::kExists ? NameResult::kFailed : renamed;
}

NameResult TemporaryFile::RenameOver(const OpenFile& movie) {
  const InterruptionsHeld held(fs_);
  const NameResult renamed = fs_.RenameOver(entry_, file_, movie);
  SetRegisteredHandle(token_, file_);
  if (renamed == NameResult::kDone || renamed == NameResult::kLost) {
    // The file holds the movie's name now, or is the only whole movie left: never removed.
    ForgetNewFile(token_);
    token_ = kNoToken;
    if (renamed == NameResult::kDone) {
      entry_.name.clear();
    }
  }
  return renamed;
}

NameResult TemporaryFile::Exchange(const OpenFile& movie) {
  return fs_.Exchange(entry_, movie);
}

void TemporaryFile::Close() {
  fs_.Close(file_);
  if (own_folder_) {
    fs_.Close(entry_.folder);
    own_folder_ = false;
  }
  entry_.folder = kNoFile;
}

void TemporaryFile::Discard() {
  {
    const InterruptionsHeld held(fs_);
    if (token_ != kNoToken) {
      (void)fs_.RemoveEntry(entry_.folder, entry_.folder_path.c_str(), entry_.name.c_str(), file_);
      ForgetNewFile(token_);
      token_ = kNoToken;
    }
    entry_.name.clear();
  }
  Close();
}

std::string TemporaryFile::Keep() {
  {
    const InterruptionsHeld held(fs_);
    ForgetNewFile(token_);
    token_ = kNoToken;
  }
  std::string full_name = named() ? fs_.FullName(entry_) : std::string();
  Close();
  return full_name;
}

CreateResult CreateReplacement(FileSystem& fs, const OpenFile& movie, TemporaryFile& replacement) {
  if (fs.FolderKeepsEveryName(movie.folder)) {
    return CreateResult::kFolderRefuses;
  }
  const CreateResult unnamed = replacement.CreateUnnamed(FolderOf(movie));
  if (unnamed != CreateResult::kNotOffered) {
    return unnamed;
  }
  return replacement.CreateNamed(FolderOf(movie), movie.name, kNewMovieMarker);
}

namespace {

CreateResult CreateCopyIn(const FolderEntry& folder, const std::string& movie_name,
                          TemporaryFile& backup) {
  const CreateResult unnamed = backup.CreateUnnamed(folder);
  if (unnamed != CreateResult::kNotOffered) {
    return unnamed;
  }
  return backup.CreateNamed(folder, movie_name, kPartialCopyMarker);
}

}  // namespace

CreateResult CreateBackup(FileSystem& fs, const OpenFile& movie, TemporaryFile& backup) {
  if (!fs.FolderKeepsEveryName(movie.folder)) {
    const CreateResult beside = CreateCopyIn(FolderOf(movie), movie.name, backup);
    if (beside != CreateResult::kFolderRefuses) {
      return beside;
    }
  }
  FolderEntry temporary;
  temporary.folder = fs.OpenTemporaryFolder(temporary.folder_path);
  if (temporary.folder == kNoFile) {
    return CreateResult::kFailed;
  }
  const CreateResult created = CreateCopyIn(temporary, movie.name, backup);
  if (created != CreateResult::kCreated) {
    fs.Close(temporary.folder);
    return CreateResult::kFailed;
  }
  backup.OwnFolder();
  return created;
}

NameResult NameWholeCopy(FileSystem& fs, const OpenFile& movie, TemporaryFile& backup) {
  const NameResult named = backup.named() ? backup.Rename(movie.name, kOldCopyMarker)
                                          : backup.Link(movie.name, kOldCopyMarker);
  if (named != NameResult::kDone) {
    return named;
  }
  return fs.SyncFolder(backup.entry().folder, backup.file()) ? NameResult::kDone
                                                             : NameResult::kFailed;
}
