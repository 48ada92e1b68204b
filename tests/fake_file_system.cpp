/*
 * Keeps a disk in memory and runs a test's script against the calls made on it. Files are nodes
 * known by number, folders map names to those numbers, and handles point at a node or a folder, so
 * a file outlives its name until Restart drops it. A scripted call passes through Enter, which
 * numbers it, fires the steps set for that number and says whether it must fail. Each node and
 * folder also holds a copy from its last sync, and a restart after a power cut goes back to that
 * copy. Script steps have to be added before the call they name is made.
 */
#include "fake_file_system.h"

#include <algorithm>
#include <cstring>

#include "file/new_files.h"

std::vector<int> FailuresOf(Call call) {
  switch (call) {
    case Call::kCreateUnnamed:
    case Call::kCreateNamed:
      return {static_cast<int>(CreateResult::kFailed),
              static_cast<int>(CreateResult::kFolderRefuses)};
    case Call::kLinkUnnamed:
    case Call::kRenameOver:
    case Call::kExchange:
      return {static_cast<int>(NameResult::kFailed), static_cast<int>(NameResult::kRefused)};
    case Call::kCopyInKernel:
      return {static_cast<int>(CopyResult::kWriteFailed), static_cast<int>(CopyResult::kReadFailed),
              static_cast<int>(CopyResult::kNotOffered)};
    // With -1, Enter leaves the caller's how untouched. RenameWithin lands here too, and so fails
    // with the kFailed it starts from.
    default:
      return {-1};
  }
}

const char* CallName(Call call) {
  switch (call) {
    case Call::kOpenForReading:
      return "OpenForReading";
    case Call::kLock:
      return "Lock";
    case Call::kOpenForWriting:
      return "OpenForWriting";
    case Call::kFindEntry:
      return "FindEntry";
    case Call::kReadFacts:
      return "ReadFacts";
    case Call::kReadAt:
      return "ReadAt";
    case Call::kWriteAt:
      return "WriteAt";
    case Call::kCopyInKernel:
      return "CopyInKernel";
    case Call::kSyncFile:
      return "SyncFile";
    case Call::kSetFileLength:
      return "SetFileLength";
    case Call::kReserve:
      return "Reserve";
    case Call::kCreateUnnamed:
      return "CreateUnnamed";
    case Call::kCreateNamed:
      return "CreateNamed";
    case Call::kOpenStateFolder:
      return "OpenStateFolder";
    case Call::kAbsolutePath:
      return "AbsolutePath";
    case Call::kOpenFolderByPath:
      return "OpenFolderByPath";
    case Call::kListFolder:
      return "ListFolder";
    case Call::kLookAt:
      return "LookAt";
    case Call::kOpenEntry:
      return "OpenEntry";
    case Call::kReadMark:
      return "ReadMark";
    case Call::kSetMark:
      return "SetMark";
    case Call::kRemoveMark:
      return "RemoveMark";
    case Call::kGiveDescription:
      return "GiveDescription";
    case Call::kRestoreAfterWrite:
      // The string follows the method's name, GiveBackAfterWrite, which differs from the
      // enumerator's.
      return "GiveBackAfterWrite";
    case Call::kLinkUnnamed:
      return "LinkUnnamed";
    case Call::kExchange:
      return "Exchange";
    case Call::kRenameOver:
      return "RenameOver";
    case Call::kRenameWithin:
      return "RenameWithin";
    case Call::kSyncFolder:
      return "SyncFolder";
    case Call::kRemoveEntry:
      return "RemoveEntry";
  }
  // Reached only by a value that is no enumerator with a case above.
  return "?";
}

// This object is both a Process and a FileSystem, so the cast picks the constructor that takes the
// process rather than the copy constructor.
FakeFileSystem::FakeFileSystem() : FileSystem(static_cast<Process&>(*this)) {
  movies_.path = kMovieFolder;
  state_.path = kStateFolder;
}

int FakeFileSystem::AddFile(const std::string& name, const FakeBytes& data) {
  return AddFileIn(movies_, name, data);
}

// The file starts out fully on the disk: its name goes into synced_entries and Synced copies its
// content, so it survives a power cut before any sync by the run.
int FakeFileSystem::AddFileIn(Folder& folder, const std::string& name, const FakeBytes& data) {
  const int id = next_node_++;
  Node& node = nodes_[id];
  node.data = data;
  node.modified = clock_++;
  // A file that already had this name loses one link but stays in nodes_, so handles open on it go
  // on reading the old content.
  Unlink(folder, name);
  folder.entries[name] = id;
  folder.synced_entries[name] = id;
  node.links = 1;
  Synced(node);
  return id;
}

// Returns empty bytes both for a missing name and for an empty file; Names tells the two apart.
FakeBytes FakeFileSystem::ContentIn(const Folder& folder, const std::string& name) const {
  const auto entry = folder.entries.find(name);
  return entry == folder.entries.end() ? FakeBytes{} : nodes_.at(entry->second).data;
}

// Saves the state that a power cut brings back. Names are not part of it: they belong to the
// folder and are saved by SyncFolder. A new field that should survive a power cut has to be copied
// here and in BackToWhatWasSynced.
void FakeFileSystem::Synced(Node& node) {
  node.synced_data = node.data;
  node.synced_mode = node.mode;
  node.synced_capability = node.capability;
  node.synced_marked = node.marked;
  node.synced_mark = node.mark;
}

void FakeFileSystem::SyncEverything() {
  for (auto& [id, node] : nodes_) {
    Synced(node);
  }
  for (Folder* folder : {&movies_, &state_}) {
    folder->synced_entries = folder->entries;
  }
}

// Content and names go back separately, as each was synced separately. A file made by CreateNamed
// and written, whose folder was synced but which was not synced itself, comes back with its name
// and no bytes, since its synced_data is still empty.
void FakeFileSystem::BackToWhatWasSynced() {
  for (auto& [id, node] : nodes_) {
    node.data = node.synced_data;
    node.mode = node.synced_mode;
    node.capability = node.synced_capability;
    node.marked = node.synced_marked;
    node.mark = node.synced_mark;
    // Links are counted afresh from the restored names, because names made or removed since the
    // last sync have changed the count. A file left at 0 is dropped by Restart.
    node.links = 0;
  }
  for (Folder* folder : {&movies_, &state_}) {
    folder->entries = folder->synced_entries;
    for (const auto& [name, id] : folder->entries) {
      ++nodes_.at(id).links;
    }
  }
  power_cut_ = false;
}

// The order matters: the rollback sets names and link counts, the emptied folders then lower the
// counts, and only after that can files without links be told apart and erased. counts_ and log_
// are kept, so call numbers run on: if the first run made 3 ReadAt calls, the first one after the
// restart is number 4.
void FakeFileSystem::Restart() {
  if (power_cut_) {
    BackToWhatWasSynced();
  }
  for (Folder* folder : {&movies_, &state_}) {
    if (folder->emptied_by_restart) {
      while (!folder->entries.empty()) {
        // Goes through Unlink rather than clearing the map, so that the link counts fall and the
        // files are erased below.
        Unlink(*folder, folder->entries.begin()->first);
      }
    }
  }
  // Files with no name and no handle are gone with the process.
  handles_.clear();
  for (auto node = nodes_.begin(); node != nodes_.end();) {
    // erase returns the next node, which keeps the iterator valid while the map shrinks.
    node = node->second.links <= 0 ? nodes_.erase(node) : std::next(node);
  }
  steps_.clear();
  hold_depth_ = 0;
  signal_pending_ = false;
  ended_ = false;
}

// existing must be in the movie folder, or at throws. The new name is not in synced_entries, so a
// power cut loses it unless the folder is synced first.
void FakeFileSystem::Link(const std::string& existing, const std::string& name) {
  const int id = movies_.entries.at(existing);
  movies_.entries[name] = id;
  ++nodes_[id].links;
}

void FakeFileSystem::CopyWithMark(const std::string& from, const std::string& to) {
  // The reference stays good while AddFile inserts a node, as a std::map does not move its
  // elements.
  const Node& original = nodes_.at(movies_.entries.at(from));
  const int id = AddFile(to, original.data);
  // AddFile has already synced the new node, so what is set from here on is on the disk only after
  // another sync.
  nodes_[id].mode = original.mode;
  nodes_[id].capability = original.capability;
  nodes_[id].marked = original.marked;
  nodes_[id].mark = original.mark;
}

void FakeFileSystem::PutOtherFile(const std::string& name, const FakeBytes& data) {
  AddFile(name, data);
}

// Changes the same node in place, so its id stays and open handles see the new bytes. PutOtherFile
// gives the name a new id instead.
void FakeFileSystem::ChangeFile(const std::string& name, const FakeBytes& data) {
  Node& node = nodes_.at(movies_.entries.at(name));
  node.data = data;
  node.modified = clock_++;
  Synced(node);  // another program's write, on the disk as it makes it
}

FakeBytes FakeFileSystem::Content(const std::string& name) const {
  const auto entry = movies_.entries.find(name);
  return entry == movies_.entries.end() ? FakeBytes{} : nodes_.at(entry->second).data;
}

// The names come out sorted, as the std::map keeps them, so a test can compare the list directly.
std::vector<std::string> FakeFileSystem::Names(const Folder& folder) const {
  std::vector<std::string> names;
  for (const auto& entry : folder.entries) {
    names.push_back(entry.first);
  }
  return names;
}

// The index returned is a position in steps_ and is good for Fired only until Restart or
// DropScript clears the list. Steps set for the same call fire in the order they were added.
int FakeFileSystem::FailCall(CallSeen seen, int how) {
  Step step{seen, Step::kFail, how, nullptr, false};
  steps_.push_back(step);
  return static_cast<int>(steps_.size()) - 1;
}

int FakeFileSystem::Before(CallSeen seen, std::function<void()> action) {
  Step step{seen, Step::kAction, 0, std::move(action), false};
  steps_.push_back(step);
  return static_cast<int>(steps_.size()) - 1;
}

// The step counts as fired once the call is reached, even if the signal then waits for
// ReleaseInterruptions; ended() tells whether it has taken effect.
int FakeFileSystem::SignalBefore(CallSeen seen) {
  Step step{seen, Step::kSignal, 0, nullptr, false};
  steps_.push_back(step);
  return static_cast<int>(steps_.size()) - 1;
}

int FakeFileSystem::AbortBefore(CallSeen seen) {
  Step step{seen, Step::kAbort, 0, nullptr, false};
  steps_.push_back(step);
  return static_cast<int>(steps_.size()) - 1;
}

int FakeFileSystem::PowerCutBefore(CallSeen seen) {
  Step step{seen, Step::kPowerCut, 0, nullptr, false};
  steps_.push_back(step);
  return static_cast<int>(steps_.size()) - 1;
}

// No cleanup runs, so files the process had made stay on the disk under their names, and Restart
// keeps them unless their folder is emptied by it.
int FakeFileSystem::KillBefore(CallSeen seen) {
  Step step{seen, Step::kKill, 0, nullptr, false};
  steps_.push_back(step);
  return static_cast<int>(steps_.size()) - 1;
}

// Includes calls that were made to fail and those made after the process ended, since Enter counts
// before it looks at anything else.
int FakeFileSystem::Count(Call call) const {
  const auto found = counts_.find(call);
  return found == counts_.end() ? 0 : found->second;
}

bool FakeFileSystem::Enter(Call call, int* how) {
  // Numbers start at 1: the first call of a kind raises its count from 0 to 1 and matches a step
  // whose nth is 1.
  const int nth = ++counts_[call];
  log_.push_back({call, nth});
  bool fail = false;
  for (Step& step : steps_) {
    // Once one step has ended the process, later steps for the same call are skipped and stay
    // unfired.
    if (step.fired || step.seen.call != call || step.seen.nth != nth || ended_) {
      continue;
    }
    step.fired = true;
    switch (step.kind) {
      case Step::kAction:
        // The action runs while this loop holds a reference into steps_, so it must not add steps
        // or clear the script. File system calls it makes are counted and logged like the run's
        // own.
        step.action();
        break;
      case Step::kSignal:
        EndProcess();
        break;
      case Step::kAbort:
        // Cleanup comes before ended_ is set, because Enter fails every call once it is. Held
        // interruptions are not looked at, unlike in EndProcess.
        RemoveRegisteredFiles();
        ended_ = true;
        break;
      case Step::kKill:
        ended_ = true;
        break;
      case Step::kPowerCut:
        ended_ = true;
        // Nothing is rolled back yet. Until Restart, a test still sees the unsynced content and
        // names.
        power_cut_ = true;
        break;
      case Step::kFail:
        fail = true;
        // A negative how keeps the failure value the caller put in *how before the call.
        if (how != nullptr && step.how >= 0) {
          *how = step.how;
        }
        break;
    }
  }
  // A process that has ended makes no further call; what it would have done changes nothing.
  return fail || ended_;
}

// With interruptions held the signal is only noted, and the call that met it goes on as usual.
// ReleaseInterruptions comes back here when the depth reaches 0.
void FakeFileSystem::EndProcess() {
  if (hold_depth_ > 0) {
    signal_pending_ = true;
    return;
  }
  // What the signal handler does, then the default action.
  RemoveRegisteredFiles();
  ended_ = true;
}

FileHandle FakeFileSystem::NewHandle(Handle handle) {
  const FileHandle file = next_handle_++;
  handles_[file] = handle;
  return file;
}

// Null for an unknown or closed handle and for a folder's. The pointer stays good across Enter,
// since nodes are erased only by Restart; callers look up names after Enter, so that a scripted
// action's changes to them are seen.
FakeFileSystem::Node* FakeFileSystem::NodeOf(FileHandle file) {
  const auto found = handles_.find(file);
  if (found == handles_.end() || found->second.node < 0) {
    return nullptr;
  }
  return &nodes_.at(found->second.node);
}

FakeFileSystem::Folder* FakeFileSystem::FolderOf(FileHandle folder) {
  const auto found = handles_.find(folder);
  return found == handles_.end() ? nullptr : found->second.folder;
}

// Removes the name and one link but not the node, which handles may still use. A missing name is
// left as it is.
void FakeFileSystem::Unlink(Folder& folder, const std::string& name) {
  const auto entry = folder.entries.find(name);
  if (entry != folder.entries.end()) {
    --nodes_.at(entry->second).links;
    folder.entries.erase(entry);
  }
}

std::optional<OpenedFile> FakeFileSystem::OpenForReading(const char* path) {
  if (Enter(Call::kOpenForReading)) {
    return std::nullopt;
  }
  // A name in the movie folder, as given or by its full name.
  std::string name = path;
  const std::string folder = movies_.path + "/";
  // Turns "/movies/a.mp4" into "a.mp4"; a name without the folder in front is used as given. The
  // path is read from movies_, so it follows a folder that a test has renamed.
  if (name.compare(0, folder.size(), folder) == 0) {
    name.erase(0, folder.size());
  }
  const auto entry = movies_.entries.find(name);
  if (entry == movies_.entries.end()) {
    return std::nullopt;
  }
  OpenedFile movie;
  movie.file = NewHandle({entry->second, nullptr});
  movie.capability = nodes_.at(entry->second).capability;
  // This is a counted call of its own, so each open that gets this far uses up one ReadFacts
  // number, and a step on ReadFacts can make the open fail.
  const std::optional<FileFacts> facts = ReadFacts(movie.file);
  if (!facts) {
    Close(movie.file);
    return std::nullopt;
  }
  movie.facts = *facts;
  return movie;
}

// With lock_busy_for at 2, the first two tries return kBusy and the third kLocked. No lock is kept
// for the handle, so a second Lock by the run does not conflict with the first.
LockResult FakeFileSystem::Lock(FileHandle /*file*/, LockKind /*kind*/, int wait_seconds) {
  if (Enter(Call::kLock)) {
    return LockResult::kFailed;
  }
  longest_lock_wait = std::max(longest_lock_wait, wait_seconds);
  if (lock_busy_for > 0) {
    --lock_busy_for;
    return LockResult::kBusy;
  }
  return LockResult::kLocked;
}

bool FakeFileSystem::OpenForWriting(OpenedFile& movie) {
  const Node* node = NodeOf(movie.file);
  if (Enter(Call::kOpenForWriting) || node == nullptr || !node->writable) {
    return false;
  }
  // A second call keeps the handle from the first, so no extra one is left open. The new handle
  // names the same node as the reading one but is closed separately.
  if (movie.write_file == kNoFile) {
    movie.write_file = NewHandle(handles_.at(movie.file));
  }
  return true;
}

// Needs movie.facts from OpenForReading: the name counts as found only if it still leads to the
// file id seen then, which shows a file swapped in since. The folder handle is set even when the
// answer is false because of that, so the caller has it to close.
bool FakeFileSystem::FindEntry(const char* path, OpenedFile& movie) {
  if (Enter(Call::kFindEntry)) {
    return false;
  }
  movie.folder = NewHandle({-1, &movies_});
  movie.folder_path = movies_.path;
  movie.name = path;
  const auto entry = movies_.entries.find(path);
  return entry != movies_.entries.end() &&
         static_cast<std::uint64_t>(entry->second) == movie.facts.file_id;
}

// Not a scripted call, so it also works after the process has ended. Closing an unknown handle
// changes nothing.
void FakeFileSystem::Close(FileHandle& file) {
  handles_.erase(file);
  file = kNoFile;
}

FileFacts FakeFileSystem::FactsOfNode(int id) const {
  const Node& node = nodes_.at(id);
  FileFacts facts;
  facts.size = node.data.size();
  facts.link_count = static_cast<std::uint64_t>(node.links);
  facts.device = device;
  facts.file_id = static_cast<std::uint64_t>(id);
  facts.modified = node.modified;
  facts.mode = node.mode;
  facts.owner = node.owner;
  facts.fine_times = !coarse_times;
  return facts;
}

std::optional<FileFacts> FakeFileSystem::ReadFacts(FileHandle file) {
  const Node* node = NodeOf(file);
  const Folder* folder = FolderOf(file);
  if (Enter(Call::kReadFacts) || (node == nullptr && folder == nullptr)) {
    return std::nullopt;
  }
  // For a folder only these two flags are filled in; the other facts keep their defaults.
  if (folder != nullptr) {
    FileFacts facts;
    facts.takes_only_appends = folder->takes_only_appends;
    facts.emptied_by_restart = folder->emptied_by_restart;
    return facts;
  }
  return FactsOfNode(handles_.at(file).node);
}

bool FakeFileSystem::ReadAt(FileHandle file, std::uint8_t* data, std::size_t length,
                            std::uint64_t offset) {
  const Node* node = NodeOf(file);
  // A range that passes the end fails whole, with nothing copied: 4 bytes at offset 8 of a 10-byte
  // file give 12 > 10.
  if (Enter(Call::kReadAt) || node == nullptr || offset + length > node->data.size()) {
    return false;
  }
  std::copy_n(node->data.begin() + static_cast<std::ptrdiff_t>(offset), length, data);
  return true;
}

bool FakeFileSystem::WriteAt(FileHandle file, const std::uint8_t* data, std::size_t length,
                             std::uint64_t offset) {
  Node* node = NodeOf(file);
  if (Enter(Call::kWriteAt) || node == nullptr) {
    return false;
  }
  // Grows the file when the write passes its end, filling a gap with zeros: 4 bytes at offset 12
  // of a 10-byte file make it 16 bytes, with bytes 10 and 11 zero.
  if (node->data.size() < offset + length) {
    node->data.resize(offset + length);
  }
  std::copy_n(data, length, node->data.begin() + static_cast<std::ptrdiff_t>(offset));
  Written(*node);
  return true;
}

// Each change takes the next tick of clock_, so two writes never share a time. The mask clears the
// set-user-ID and set-group-ID bits, as a write does on Linux: 04755 becomes 0755.
// GiveBackAfterWrite puts back what is lost here.
void FakeFileSystem::Written(Node& node) {
  node.modified = clock_++;
  node.mode &= ~std::uint32_t{06000};
  node.capability.clear();
}

CopyResult FakeFileSystem::CopyInKernel(FileHandle from, std::uint64_t& offset,
                                        std::uint64_t& length, FileHandle to,
                                        std::uint64_t& to_offset) {
  int how = static_cast<int>(CopyResult::kWriteFailed);
  if (Enter(Call::kCopyInKernel, &how)) {
    return static_cast<CopyResult>(how);
  }
  if (!offers_kernel_copy) {
    return CopyResult::kNotOffered;
  }
  const Node* source = NodeOf(from);
  Node* target = NodeOf(to);
  if (source == nullptr || target == nullptr) {
    return CopyResult::kWriteFailed;
  }
  if (offset + length > source->data.size()) {
    return CopyResult::kReadFailed;
  }
  // The piece is copied out first because source and target may be the same node, whose resize
  // would move the bytes being read.
  const FakeBytes piece(source->data.begin() + static_cast<std::ptrdiff_t>(offset),
                        source->data.begin() + static_cast<std::ptrdiff_t>(offset + length));
  if (target->data.size() < to_offset + length) {
    target->data.resize(to_offset + length);
  }
  std::copy(piece.begin(), piece.end(),
            target->data.begin() + static_cast<std::ptrdiff_t>(to_offset));
  target->modified = clock_++;
  // The caller's ranges move on as the copy does: offset 0, length 8 and to_offset 100 become 8, 0
  // and 108. On the failing returns above they are untouched.
  offset += length;
  to_offset += length;
  length = 0;
  return CopyResult::kCopied;
}

bool FakeFileSystem::SyncFile(FileHandle file) {
  Node* node = NodeOf(file);
  if (Enter(Call::kSyncFile) || node == nullptr) {
    return false;
  }
  // Saves the content but not the name; a new file also needs SyncFolder to be found after a power
  // cut.
  Synced(*node);
  return true;
}

bool FakeFileSystem::SetFileLength(FileHandle file, std::uint64_t length) {
  Node* node = NodeOf(file);
  if (Enter(Call::kSetFileLength) || node == nullptr) {
    return false;
  }
  // Cuts the end off, or adds zeros when the new length is greater.
  node->data.resize(length);
  Written(*node);
  return true;
}

bool FakeFileSystem::Reserve(FileHandle file, std::uint64_t /*length*/) {
  // Enter comes first so that the call is counted whatever the handle. The file's size does not
  // change.
  return !Enter(Call::kReserve) && NodeOf(file) != nullptr;
}

void FakeFileSystem::HoldInterruptions() {
  ++hold_depth_;
}

void FakeFileSystem::ReleaseInterruptions() {
  // Holds nest: after two holds the first release leaves the depth at 1, and only the second
  // delivers a waiting signal. A process already ended by an abort or a kill does not get it.
  if (--hold_depth_ == 0 && signal_pending_ && !ended_) {
    signal_pending_ = false;
    EndProcess();
  }
}

Created FakeFileSystem::CreateUnnamed(FileHandle folder) {
  int how = static_cast<int>(CreateResult::kFailed);
  const Folder* held = FolderOf(folder);
  if (Enter(Call::kCreateUnnamed, &how)) {
    return {static_cast<CreateResult>(how), kNoFile};
  }
  if (!offers_unnamed_files) {
    return {CreateResult::kNotOffered, kNoFile};
  }
  if (held == nullptr || held->refuses_new_files) {
    return {CreateResult::kFolderRefuses, kNoFile};
  }
  const int id = next_node_++;
  // The node has no links, so it lives only through its handle until LinkUnnamed names it; a
  // restart before that erases it.
  nodes_[id].modified = clock_++;
  nodes_[id].mode = 0600;
  return {CreateResult::kCreated, NewHandle({id, nullptr})};
}

Created FakeFileSystem::CreateNamed(const FolderEntry& entry) {
  int how = static_cast<int>(CreateResult::kFailed);
  Folder* held = FolderOf(entry.folder);
  if (Enter(Call::kCreateNamed, &how)) {
    return {static_cast<CreateResult>(how), kNoFile};
  }
  if (held == nullptr || held->refuses_new_files) {
    return {CreateResult::kFolderRefuses, kNoFile};
  }
  if (held->entries.count(entry.name) != 0) {
    return {CreateResult::kExists, kNoFile};
  }
  const int id = next_node_++;
  nodes_[id].modified = clock_++;
  nodes_[id].mode = 0600;
  nodes_[id].links = 1;
  // Only the current names change. Without a SyncFolder after this, a power cut loses the new
  // name.
  held->entries[entry.name] = id;
  return {CreateResult::kCreated, NewHandle({id, nullptr})};
}

FakeFileSystem::Folder* FakeFileSystem::FolderAt(const std::string& path) {
  // Compares with the present paths, so a folder renamed by a test is no longer found under its
  // old one.
  return path == movies_.path ? &movies_ : path == state_.path ? &state_ : nullptr;
}

// create makes no difference here: has_state_folder alone decides, apart from the script.
FolderOpened FakeFileSystem::OpenStateFolder(bool /*create*/) {
  if (Enter(Call::kOpenStateFolder) || !has_state_folder) {
    return {};
  }
  return {NewHandle({-1, &state_}), state_.path};
}

std::optional<std::string> FakeFileSystem::AbsolutePath(const FolderEntry& folder) {
  const Folder* held = FolderOf(folder.folder);
  if (Enter(Call::kAbsolutePath) || held == nullptr) {
    return std::nullopt;
  }
  // The path comes from the open handle, not from the entry's name, and is the folder's present
  // one even if it was renamed after the handle was opened.
  return held->path;
}

FileHandle FakeFileSystem::OpenFolderByPath(const std::string& path) {
  Folder* held = FolderAt(path);
  if (Enter(Call::kOpenFolderByPath) || held == nullptr) {
    return kNoFile;
  }
  return NewHandle({-1, held});
}

std::optional<std::vector<std::string>> FakeFileSystem::ListFolder(FileHandle folder) {
  const Folder* held = FolderOf(folder);
  if (Enter(Call::kListFolder) || held == nullptr) {
    return std::nullopt;
  }
  return Names(*held);
}

EntryFound FakeFileSystem::LookAt(const FolderEntry& entry) {
  const Folder* held = FolderOf(entry.folder);
  if (Enter(Call::kLookAt) || held == nullptr) {
    return {EntryKind::kFailed, {}};
  }
  const auto named = held->entries.find(entry.name);
  if (named == held->entries.end()) {
    return {EntryKind::kNone, {}};
  }
  // What is not a regular file is reported as kOther, without facts.
  if (!nodes_.at(named->second).regular) {
    return {EntryKind::kOther, {}};
  }
  return {EntryKind::kFile, FactsOfNode(named->second)};
}

// Another user's files are kept from the runner, as mode 0600 keeps them.
EntryOpened FakeFileSystem::OpenEntry(const FolderEntry& entry) {
  const Folder* held = FolderOf(entry.folder);
  if (Enter(Call::kOpenEntry) || held == nullptr) {
    return {EntryKind::kFailed, kNoFile, {}};
  }
  const auto named = held->entries.find(entry.name);
  if (named == held->entries.end()) {
    return {EntryKind::kNone, kNoFile, {}};
  }
  const Node& node = nodes_.at(named->second);
  if (!node.regular) {
    return {EntryKind::kOther, kNoFile, {}};
  }
  const FileFacts facts = FactsOfNode(named->second);
  // 0044 holds the read bits of group and others. A file of user 1001 with mode 0600 gives 0 and
  // is unreadable, while 0640 leaves 0040 and is opened, RunnerInGroup being true for every group.
  // The facts are returned even without a handle.
  if (node.owner != kRunner && node.owner != kSuperuserId && (node.mode & 0044) == 0) {
    return {EntryKind::kUnreadable, kNoFile, facts};
  }
  return {EntryKind::kFile, NewHandle({named->second, nullptr}), facts};
}

MarkRead FakeFileSystem::ReadMark(FileHandle file) {
  const Node* node = NodeOf(file);
  if (Enter(Call::kReadMark) || node == nullptr) {
    return {MarkResult::kFailed, {}};
  }
  if (!offers_marks) {
    return {MarkResult::kNotOffered, {}};
  }
  // The flag, not the string, tells whether there is a mark, so an empty mark is still reported as
  // kDone.
  if (!node->marked) {
    return {MarkResult::kNone, {}};
  }
  return {MarkResult::kDone, node->mark};
}

MarkResult FakeFileSystem::SetMark(FileHandle file, const std::string& mark) {
  Node* node = NodeOf(file);
  if (Enter(Call::kSetMark) || node == nullptr) {
    return MarkResult::kFailed;
  }
  if (!offers_marks) {
    return MarkResult::kNotOffered;
  }
  // The mark is lost in a power cut unless the file is synced afterwards. The modification time
  // stays as it was.
  node->marked = true;
  node->mark = mark;
  return MarkResult::kDone;
}

bool FakeFileSystem::RemoveMark(FileHandle file) {
  Node* node = NodeOf(file);
  if (Enter(Call::kRemoveMark) || node == nullptr) {
    return false;
  }
  node->marked = false;
  node->mark.clear();
  return true;
}

// Copies nothing; it only lets a test script this call's failure.
bool FakeFileSystem::GiveDescription(const OpenedFile& /*movie*/, FileHandle file) {
  return !Enter(Call::kGiveDescription) && NodeOf(file) != nullptr;
}

bool FakeFileSystem::GiveBackAfterWrite(const OpenedFile& movie, FileHandle file) {
  Node* node = NodeOf(file);
  if (Enter(Call::kRestoreAfterWrite) || node == nullptr) {
    return false;
  }
  // Uses the mode and capability read when the movie was opened. It has to come after the last
  // WriteAt or SetFileLength, since each of those clears them again through Written.
  node->mode = movie.facts.mode;
  node->capability = movie.capability;
  return true;
}

NameResult FakeFileSystem::LinkUnnamed(FileHandle file, const FolderEntry& entry) {
  int how = static_cast<int>(NameResult::kFailed);
  Folder* held = FolderOf(entry.folder);
  if (Enter(Call::kLinkUnnamed, &how)) {
    return static_cast<NameResult>(how);
  }
  if (held == nullptr || NodeOf(file) == nullptr) {
    return NameResult::kFailed;
  }
  // An existing name is never replaced here; RenameOver and Exchange do that.
  if (held->entries.count(entry.name) != 0) {
    return NameResult::kExists;
  }
  held->entries[entry.name] = handles_.at(file).node;
  ++NodeOf(file)->links;
  return NameResult::kDone;
}

NameResult FakeFileSystem::Exchange(const FolderEntry& from, const OpenedFile& movie) {
  int how = static_cast<int>(NameResult::kFailed);
  Folder* source = FolderOf(from.folder);
  Folder* target = FolderOf(movie.folder);
  if (Enter(Call::kExchange, &how)) {
    return static_cast<NameResult>(how);
  }
  if (!offers_exchange) {
    return NameResult::kNotOffered;
  }
  if (refuses_replace) {
    return NameResult::kRefused;
  }
  if (source == nullptr || target == nullptr || source->entries.count(from.name) == 0 ||
      target->entries.count(movie.name) == 0) {
    return NameResult::kFailed;
  }
  // Both names go on existing and only the ids behind them change places, so no link count
  // changes. The old movie is afterwards found under from.name.
  std::swap(source->entries.at(from.name), target->entries.at(movie.name));
  return NameResult::kDone;
}

NameResult FakeFileSystem::RenameWithin(const FolderEntry& from, FileHandle /*file*/,
                                        const std::string& to_name) {
  int how = static_cast<int>(NameResult::kFailed);
  Folder* held = FolderOf(from.folder);
  if (Enter(Call::kRenameWithin, &how)) {
    return static_cast<NameResult>(how);
  }
  if (held == nullptr || held->entries.count(from.name) == 0) {
    return NameResult::kFailed;
  }
  if (held->entries.count(to_name) != 0) {
    return NameResult::kExists;
  }
  // The file moves from one name to the other, so its link count stays the same and Unlink is not
  // used.
  held->entries[to_name] = held->entries.at(from.name);
  held->entries.erase(from.name);
  return NameResult::kDone;
}

NameResult FakeFileSystem::RenameOver(const FolderEntry& from, FileHandle& /*file*/,
                                      const OpenedFile& movie) {
  int how = static_cast<int>(NameResult::kFailed);
  Folder* source = FolderOf(from.folder);
  Folder* target = FolderOf(movie.folder);
  if (Enter(Call::kRenameOver, &how)) {
    return static_cast<NameResult>(how);
  }
  if (source == nullptr || target == nullptr || source->entries.count(from.name) == 0) {
    return NameResult::kFailed;
  }
  if (refuses_replace) {
    return NameResult::kRefused;
  }
  const int id = source->entries.at(from.name);
  // The moved file keeps its count, as it loses one name and gains another. Only the file replaced
  // under the movie's name loses a link, through Unlink.
  source->entries.erase(from.name);
  Unlink(*target, movie.name);
  target->entries[movie.name] = id;
  return NameResult::kDone;
}

bool FakeFileSystem::SyncFolder(FileHandle folder, FileHandle /*file*/) {
  Folder* held = FolderOf(folder);
  if (Enter(Call::kSyncFolder) || held == nullptr) {
    return false;
  }
  // Saves names and removals alike, but no file content: a file named here and never synced comes
  // back empty after a power cut.
  held->synced_entries = held->entries;
  return true;
}

bool FakeFileSystem::RemoveEntry(FileHandle folder, const char* /*folder_path*/, const char* name,
                                 FileHandle /*file*/) {
  Folder* held = FolderOf(folder);
  if (Enter(Call::kRemoveEntry) || held == nullptr || held->entries.count(name) == 0) {
    return false;
  }
  // Only the name goes. The removal too can be undone by a power cut until the folder is synced.
  Unlink(*held, name);
  return true;
}
