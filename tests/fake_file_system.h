// A file system in memory, with a script: the file policy and the programs run on it in the test
// process, and a test makes any call fail, changes the movie or a folder entry before any call,
// or delivers an ending signal before any call. It is the run's process too (process.h), whose
// holds keep a scripted signal waiting. Every call is counted and logged, and every
// scripted step records whether it fired, so that a test can assert that it did.
#ifndef KESTRUNE_TESTS_FAKE_FILE_SYSTEM_H
#define KESTRUNE_TESTS_FAKE_FILE_SYSTEM_H

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "file/file_system.h"
#include "file/process.h"

using FakeBytes = std::vector<std::uint8_t>;

enum class Call {
  kOpenForReading,
  kLock,
  kOpenForWriting,
  kFindEntry,
  kReadFacts,
  kReadAt,
  kWriteAt,
  kCopyInKernel,
  kSyncFile,
  kSetFileLength,
  kReserve,
  kCreateUnnamed,
  kCreateNamed,
  kOpenStateFolder,
  kAbsolutePath,
  kOpenFolderByPath,
  kListFolder,
  kLookAt,
  kOpenEntry,
  kReadMark,
  kSetMark,
  kRemoveMark,
  kGiveDescription,
  kRestoreAfterWrite,
  kLinkUnnamed,
  kExchange,
  kRenameOver,
  kRenameWithin,
  kSyncFolder,
  kRemoveEntry,
};
const char* CallName(Call call);

// The ways a call can fail, as FailCall's `how` takes them: the failing values of its
// CreateResult, NameResult or CopyResult where it has several, and -1, its plain failure,
// otherwise.
std::vector<int> FailuresOf(Call call);

// One call as the fake saw it: its kind and its number among the calls of that kind (from 1).
struct CallSeen {
  Call call;
  int nth;
};

// The process comes first, so that it is whole when the file system is handed it.
class FakeFileSystem final : public Process, public FileSystem {
 public:
  static constexpr const char* kMovieFolder = "/movies";
  static constexpr const char* kStateFolder = "/home/runner/.local/state/kestrune";
  // The runner, and another user of the same machine.
  static constexpr std::uint64_t kRunner = 1000;
  static constexpr std::uint64_t kOtherUser = 1001;

  // The disk. Files are known by their id; each folder maps names to ids.
  struct Node {
    FakeBytes data;
    int links = 0;
    std::int64_t modified = 0;
    bool writable = true;
    std::uint32_t mode = 0644;
    std::string capability;  // cleared by a write, as the kernel clears it
    std::uint64_t owner = kRunner;
    bool regular = true;  // else a symbolic link, a pipe or a folder, which is never opened
    bool marked = false;
    std::string mark;
    // What the disk holds of it after a power cut: as it was at its last sync.
    FakeBytes synced_data;
    std::uint32_t synced_mode = 0644;
    std::string synced_capability;
    bool synced_marked = false;
    std::string synced_mark;
  };
  struct Folder {
    std::string path;
    std::map<std::string, int> entries;
    bool takes_only_appends = false;  // append-only
    bool refuses_new_files = false;
    bool emptied_by_restart = false;            // on a tmpfs
    std::map<std::string, int> synced_entries;  // its names as they were at its last sync
  };

  FakeFileSystem();

  // Puts a file in the movie folder; more names link the same file.
  int AddFile(const std::string& name, const FakeBytes& data);
  void Link(const std::string& existing, const std::string& name);
  // A file in the given folder; more names link the same file there.
  int AddFileIn(Folder& folder, const std::string& name, const FakeBytes& data);
  // A file of its own under name, in place of whatever name named (as another user would).
  void PutOtherFile(const std::string& name, const FakeBytes& data);
  void ChangeFile(const std::string& name, const FakeBytes& data);
  // A copy of a file under another name, with its mark, as `cp -a` or `rsync -aX` make one.
  void CopyWithMark(const std::string& from, const std::string& to);

  FakeBytes Content(const std::string& name) const;
  Node& NodeNamed(const std::string& name) { return nodes_.at(movies_.entries.at(name)); }
  std::vector<std::string> Names(const Folder& folder) const;
  Folder& movies() { return movies_; }
  Folder& state() { return state_; }
  const Folder& movies() const { return movies_; }
  const Folder& state() const { return state_; }
  FakeBytes ContentIn(const Folder& folder, const std::string& name) const;
  Node& NodeIn(Folder& folder, const std::string& name) {
    return nodes_.at(folder.entries.at(name));
  }
  // A restart after the process ended: every folder that a restart empties is empty, and the
  // next run starts as a new process, with no handle and no script.
  void Restart();

  // What the system offers.
  bool offers_unnamed_files = true;
  bool offers_kernel_copy = true;
  bool offers_exchange = true;
  bool refuses_replace = false;  // the movie's name cannot be replaced (exchange, rename)
  bool privileged = true;        // the runner may give back whatever a write removes
  bool offers_marks = true;      // the movie's file system keeps marks (extended attributes)
  bool has_state_folder = true;  // the runner's state folder can be made and opened
  // The movie folder's file system, as its device number: a re-plugged disk or a remount may
  // change it. movies().path may change too, as a renamed folder's does.
  std::uint64_t device = 1;
  // The clock, in nanoseconds: by default long after every file's modification time.
  std::int64_t now = std::int64_t{1} << 60;
  std::int64_t slept = 0;     // how long the runs waited, in nanoseconds
  bool coarse_times = false;  // the file system keeps whole seconds (ext3, vfat)
  // Another program holds the movie's lock for this many tries of it.
  int lock_busy_for = 0;
  int longest_lock_wait = 0;  // the longest wait asked for, in seconds

  // The script. Each step returns its index, for Fired().
  // The nth call of a kind fails; `how` picks the failure where a call has several (a
  // CreateResult, NameResult or CopyResult value); -1, its plain failure.
  int FailCall(CallSeen seen, int how = -1);
  // Runs action just before the nth call of a kind.
  int Before(CallSeen seen, std::function<void()> action);
  // An ending signal, just before the nth call of a kind: it takes effect at once, or when
  // interruptions are released if they are held.
  int SignalBefore(CallSeen seen);
  // An abort(), just before the call: its handler runs at once, even with interruptions held.
  int AbortBefore(CallSeen seen);
  // A kill -9 or a power cut, just before the call: the process ends at once and nothing of it
  // runs.
  int KillBefore(CallSeen seen);
  // A power cut just before the call: the process ends at once, and at the restart every file
  // and folder is as it was at its last sync (the worst a disk may do), the movie's lost writes
  // and new names alike.
  int PowerCutBefore(CallSeen seen);
  // A power cut now, between two runs: at the restart, what was never synced is gone.
  void CutPower() { power_cut_ = true; }
  // Everything the test set up is on the disk, as a sync would leave it.
  void SyncEverything();
  bool Fired(int step) const { return steps_[static_cast<std::size_t>(step)].fired; }
  // Drops the whole script, fired or not, so that the next run on the same disk runs clean.
  void DropScript() { steps_.clear(); }

  const std::vector<CallSeen>& log() const { return log_; }
  int Count(Call call) const;
  // The process ended by a signal: the disk stays as the signal left it.
  bool ended() const { return ended_; }
  int hold_depth() const { return hold_depth_; }
  int open_handles() const { return static_cast<int>(handles_.size()); }

  // The process.
  void PrepareProcess() override {}
  void RemoveNewFilesOnEndingSignals() override {}
  void HoldInterruptions() override;
  void ReleaseInterruptions() override;
  std::int64_t Now() override { return now; }
  std::int64_t TicksPerSecond() override { return 1000000000; }
  // The clock moves on by the wait, and the waits are counted.
  void Sleep(std::int64_t ticks) override {
    now += ticks;
    slept += ticks;
  }
  std::uint64_t RunnerId() override { return kRunner; }
  std::string UserName(std::uint64_t owner) override { return "user" + std::to_string(owner); }
  bool Privileged() override { return privileged; }
  bool RunnerInGroup(std::uint64_t) override { return true; }
  // A new ID for each transaction, the same on every run of a test.
  void FillRandom(std::uint8_t* data, std::size_t length) override {
    for (std::size_t i = 0; i < length; ++i) {
      data[i] = static_cast<std::uint8_t>(++random_ * 131 + i);
    }
  }

  // The file system.
  std::optional<OpenedFile> OpenForReading(const char* path) override;
  LockResult Lock(FileHandle file, LockKind kind, int wait_seconds) override;
  bool OpenForWriting(OpenedFile& movie) override;
  bool FindEntry(const char* path, OpenedFile& movie) override;
  void Close(FileHandle& file) override;
  std::optional<FileFacts> ReadFacts(FileHandle file) override;
  bool ReadAt(FileHandle file, std::uint8_t* data, std::size_t length,
              std::uint64_t offset) override;
  bool WriteAt(FileHandle file, const std::uint8_t* data, std::size_t length,
               std::uint64_t offset) override;
  CopyResult CopyInKernel(FileHandle from, std::uint64_t& offset, std::uint64_t& length,
                          FileHandle to, std::uint64_t& to_offset) override;
  bool SyncFile(FileHandle file) override;
  bool SetFileLength(FileHandle file, std::uint64_t length) override;
  bool Reserve(FileHandle file, std::uint64_t length) override;
  Created CreateUnnamed(FileHandle folder) override;
  Created CreateNamed(const FolderEntry& entry) override;
  FolderOpened OpenStateFolder(bool create) override;
  std::optional<std::string> AbsolutePath(const FolderEntry& folder) override;
  FileHandle OpenFolderByPath(const std::string& path) override;
  std::optional<std::vector<std::string>> ListFolder(FileHandle folder) override;
  EntryFound LookAt(const FolderEntry& entry) override;
  EntryOpened OpenEntry(const FolderEntry& entry) override;
  MarkRead ReadMark(FileHandle file) override;
  MarkResult SetMark(FileHandle file, const std::string& mark) override;
  bool RemoveMark(FileHandle file) override;
  bool GiveDescription(const OpenedFile& movie, FileHandle file) override;
  bool GiveBackAfterWrite(const OpenedFile& movie, FileHandle file) override;
  NameResult LinkUnnamed(FileHandle file, const FolderEntry& entry) override;
  NameResult Exchange(const FolderEntry& from, const OpenedFile& movie) override;
  NameResult RenameOver(const FolderEntry& from, FileHandle& file,
                        const OpenedFile& movie) override;
  NameResult RenameWithin(const FolderEntry& from, FileHandle file,
                          const std::string& to_name) override;
  bool SyncFolder(FileHandle folder, FileHandle file) override;
  bool RemoveEntry(FileHandle folder, const char* folder_path, const char* name,
                   FileHandle file) override;

 private:
  struct Step {
    CallSeen seen;
    enum Kind { kFail, kAction, kSignal, kAbort, kKill, kPowerCut } kind;
    int how = 0;
    std::function<void()> action;
    bool fired = false;
  };
  struct Handle {
    int node = -1;             // a file
    Folder* folder = nullptr;  // or a folder
  };

  // Counts and logs the call and runs its script; true when the call is to fail, with how.
  bool Enter(Call call, int* how = nullptr);
  void EndProcess();
  void Written(Node& node);
  static void Synced(Node& node);
  void BackToWhatWasSynced();
  FileHandle NewHandle(Handle handle);
  Node* NodeOf(FileHandle file);
  Folder* FolderOf(FileHandle folder);
  void Unlink(Folder& folder, const std::string& name);
  Folder* FolderAt(const std::string& path);
  FileFacts FactsOfNode(int id) const;

  Folder movies_;
  Folder state_;
  std::map<int, Node> nodes_;
  std::map<FileHandle, Handle> handles_;
  int next_node_ = 1;
  FileHandle next_handle_ = 100;
  std::int64_t clock_ = 1;
  std::vector<Step> steps_;
  std::vector<CallSeen> log_;
  std::map<Call, int> counts_;
  int hold_depth_ = 0;
  bool signal_pending_ = false;
  bool ended_ = false;
  bool power_cut_ = false;
  std::uint64_t random_ = 0;
};

#endif
