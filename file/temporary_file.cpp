#include "file/temporary_file.h"

#include <random>

namespace {

constexpr const char kTempMarker[] = ".kestrune-";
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

FolderEntry FolderOf(const OpenFile& movie) {
  FolderEntry folder;
  folder.folder = movie.folder;
  folder.folder_path = movie.folder_path;
  return folder;
}

}  // namespace

std::string TemporaryName(const std::string& name, std::size_t longest) {
  static std::mt19937_64 random{std::random_device{}()};
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  const std::size_t suffix = sizeof kTempMarker - 1 + kRandomLength;
  std::string out = CutName(name, longest > suffix ? longest - suffix : 0) + kTempMarker;
  for (std::size_t i = 0; i < kRandomLength; ++i) {
    out += kDigits[random() % (sizeof kDigits - 1)];
  }
  return out;
}

void TemporaryFile::TakeFolder(const FolderEntry& folder, bool own) {
  entry_.folder = folder.folder;
  entry_.folder_path = folder.folder_path;
  own_folder_ = own;
}

void TemporaryFile::AdoptUnnamed(FileHandle file, const FolderEntry& folder) {
  TakeFolder(folder, false);
  file_ = file;
}

CreateResult TemporaryFile::CreateNamed(const FolderEntry& folder, const std::string& movie_name) {
  const std::size_t longest = fs_.LongestNameIn(folder.folder);
  FolderEntry candidate = folder;
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    candidate.name = TemporaryName(movie_name, longest);
    fs_.HoldInterruptions();
    FileHandle file = kNoFile;
    const NewFileToken token = RegisterNewFile(fs_, candidate, kNoFile);
    const CreateResult created =
        token == kNoToken ? CreateResult::kFailed : fs_.CreateNamed(candidate, file);
    if (created == CreateResult::kCreated) {
      SetRegisteredHandle(token, file);
    } else {
      ForgetNewFile(token);
    }
    fs_.ReleaseInterruptions();
    if (created == CreateResult::kCreated) {
      file_ = file;
      entry_ = candidate;
      token_ = token;
      return created;
    }
    if (created != CreateResult::kExists) {
      return created;
    }
  }
  return CreateResult::kFailed;
}

NameResult TemporaryFile::Link(const std::string& movie_name) {
  const std::size_t longest = fs_.LongestNameIn(entry_.folder);
  FolderEntry candidate = entry_;
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    candidate.name = TemporaryName(movie_name, longest);
    fs_.HoldInterruptions();
    const NewFileToken token = RegisterNewFile(fs_, candidate, file_);
    const NameResult linked =
        token == kNoToken ? NameResult::kFailed : fs_.LinkUnnamed(file_, candidate);
    if (linked != NameResult::kDone) {
      ForgetNewFile(token);
    }
    fs_.ReleaseInterruptions();
    if (linked == NameResult::kDone) {
      entry_ = candidate;
      token_ = token;
      return linked;
    }
    if (linked != NameResult::kExists) {
      return linked;
    }
  }
  return NameResult::kFailed;
}

NameResult TemporaryFile::RenameOver(const OpenFile& movie) {
  fs_.HoldInterruptions();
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
  fs_.ReleaseInterruptions();
  return renamed;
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
  fs_.HoldInterruptions();
  if (token_ != kNoToken) {
    (void)fs_.RemoveEntry(entry_.folder, entry_.folder_path.c_str(), entry_.name.c_str(), file_);
    ForgetNewFile(token_);
    token_ = kNoToken;
  }
  entry_.name.clear();
  fs_.ReleaseInterruptions();
  Close();
}

void TemporaryFile::Keep() {
  fs_.HoldInterruptions();
  ForgetNewFile(token_);
  token_ = kNoToken;
  fs_.ReleaseInterruptions();
  Close();
}

CreateResult CreateReplacement(FileSystem& fs, const OpenFile& movie, TemporaryFile& replacement) {
  if (fs.FolderKeepsEveryName(movie.folder)) {
    return CreateResult::kFolderRefuses;
  }
  FileHandle file = kNoFile;
  const CreateResult unnamed = fs.CreateUnnamed(movie.folder, file);
  if (unnamed == CreateResult::kCreated) {
    replacement.AdoptUnnamed(file, FolderOf(movie));
    return unnamed;
  }
  if (unnamed != CreateResult::kNotOffered) {
    return unnamed;
  }
  return replacement.CreateNamed(FolderOf(movie), movie.name);
}

CreateResult CreateBackup(FileSystem& fs, const OpenFile& movie, TemporaryFile& backup) {
  if (!fs.FolderKeepsEveryName(movie.folder)) {
    const CreateResult beside = backup.CreateNamed(FolderOf(movie), movie.name);
    if (beside != CreateResult::kFolderRefuses) {
      return beside;
    }
  }
  FolderEntry temporary;
  temporary.folder = fs.OpenTemporaryFolder(temporary.folder_path);
  if (temporary.folder == kNoFile) {
    return CreateResult::kFailed;
  }
  const CreateResult created = backup.CreateNamed(temporary, movie.name);
  if (created != CreateResult::kCreated) {
    fs.Close(temporary.folder);
    return CreateResult::kFailed;
  }
  backup.OwnFolder();
  return created;
}
