/*
 * Starts programs in child processes, collects their output and exit status, and builds the
 * temporary folders, state homes and mounted disks that tests run them on. Each start goes through
 * StartCommand, and FinishCommand then drains both pipes, waits for the child and fills a
 * RunResult. RunProgram and BackgroundRun add the program's path, a wrapper and, for a Windows
 * target, Wine. Runs that set no state home share one temporary folder for the whole process. The
 * folder and disk classes clean up in their destructors, partly by running commands themselves, so
 * that shared setting has to stay usable until the process ends.
 */
#include "run_tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

// An empty variable counts as unset, so callers get either null or a path with at least one
// character.
const char* WindowsExecutable() {
  const char* path = std::getenv("KESTRUNE_WINDOWS_EXE");
  return path != nullptr && *path != '\0' ? path : nullptr;
}

// Console output in text mode ends each line in CR LF on Windows. Turns that back into line
// feeds, marking any bare line feed so that comparisons catch it.
std::string WithLineFeeds(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before a line feed is dropped; a lone CR stays. "a\r\nb\n" becomes
    // "a\nb<bare LF>\n".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      continue;
    }
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
      out += "<bare LF>";
    }
    out += text[i];
  }
  return out;
}

}  // namespace

bool TargetIsWindows() {
  return WindowsExecutable() != nullptr;
}

std::string ToolPath() {
  return ProgramPath("Kestrune");
}

std::string ProgramPath(const std::string& program) {
  // The other programs are expected in the folder of the named executable: with
  // "/b/win/Kestrune.exe", "Kestrune-pack" gives "/b/win/Kestrune-pack.exe". A path with no slash
  // gives a bare file name. Unknown names are not rejected on this branch.
  if (TargetIsWindows()) {
    const std::string kestrune = WindowsExecutable();
    const std::size_t slash = kestrune.find_last_of("/\\");
    const std::string folder = slash == std::string::npos ? "" : kestrune.substr(0, slash + 1);
    return folder + program + ".exe";
  }
  if (program == "Kestrune-unpack") {
    return KESTRUNE_UNPACK_EXECUTABLE;
  }
  if (program == "Kestrune-pack") {
    return KESTRUNE_PACK_EXECUTABLE;
  }
  if (program == "Kestrune-info") {
    return KESTRUNE_INFO_EXECUTABLE;
  }
  if (program == "Kestrune-set") {
    return KESTRUNE_SET_EXECUTABLE;
  }
  if (program != "Kestrune") {
    throw std::invalid_argument("no such program: " + program);
  }
  return KESTRUNE_EXECUTABLE;
}

// Drains both descriptors in one loop, because a program that fills one pipe while the reader
// waits on the other would block for good. Takes over the descriptors and closes each at its end.
// A negative one counts as already closed.
void ReadBoth(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = (out_fd >= 0 ? 1 : 0) + (err_fd >= 0 ? 1 : 0);
  char buffer[4096];
  while (open_count > 0) {
    // A failed poll, such as one interrupted by a signal, is simply tried again.
    if (poll(fds, 2, -1) < 0) {
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a closed pipe may report only POLLHUP, and the
      // read returning 0 is what ends that stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // A terminal's master side reads EIO once the program's side is closed.
        close(fds[i].fd);
        // poll skips negative descriptors, so the finished stream no longer wakes the loop while
        // the other is still open.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

namespace {

// A started command: its process and the read ends of its output (-1 where there is none).
struct Child {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};

// A negative user means no change of user. Otherwise setpriv switches user and group to the same
// number and drops the supplementary groups, so that none of the caller's group rights remain.
std::vector<std::string> AsUser(const std::vector<std::string>& command, long long user) {
  if (user < 0) {
    return command;
  }
  const std::string id = std::to_string(user);
  std::vector<std::string> wrapped = {"setpriv", "--reuid=" + id, "--regid=" + id,
                                      "--clear-groups"};
  wrapped.insert(wrapped.end(), command.begin(), command.end());
  return wrapped;
}

bool SetsStateHome(const RunOptions& options) {
  for (const std::string& setting : options.environment) {
    // rfind with position 0 tests for a prefix only. A setting with an empty value also counts as
    // naming a state home.
    if (setting.rfind("XDG_STATE_HOME=", 0) == 0) {
      return true;
    }
  }
  return false;
}

// The state folder of the runs that name none: one for the whole test program, made before the
// first run and kept by a path that outlives the folder's own removal at exit.
const std::string& SharedStateHome() {
  // The TempFolder constructor must not run a command: StartCommand would come back here while
  // this static is still being initialized.
  static const TempFolder* const folder = [] {
    static const TempFolder made;
    return &made;
  }();
  // Allocated and never freed, since the folder's destructor runs "rm" through StartCommand, which
  // asks for this string again during exit.
  static const std::string* const setting = new std::string("XDG_STATE_HOME=" + folder->path());
  return *setting;
}

Child StartCommand(const std::vector<std::string>& command, const RunOptions& options) {
  // Fetched before the fork, so that the folder is made once in the parent and shared by later
  // runs, rather than made anew in each child.
  const std::string state_home = SetsStateHome(options) ? std::string() : SharedStateHome();
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
  if (options.closed_stdout) {
    close(out_pipe[0]);  // before the child starts, so that its every write meets no reader
    out_pipe[0] = -1;
  }
  const std::vector<std::string> words = AsUser(command, options.user);
  const pid_t pid = fork();
  if (pid == 0) {
    // Standard input is empty, so a command that reads it meets end of file instead of waiting on
    // the terminal.
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (out_pipe[0] >= 0) {
      close(out_pipe[0]);
    }
    close(err_pipe[0]);
    if (!options.folder.empty() && chdir(options.folder.c_str()) != 0) {
      // _exit skips the exit handlers and static destructors copied from the parent, which would
      // otherwise delete the parent's temporary folders.
      _exit(126);
    }
    // Limits set here survive exec, so they also bind any wrapper that runs before the program.
    if (options.file_size_limit >= 0) {
      rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                   static_cast<rlim_t>(options.file_size_limit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.address_space_limit >= 0) {
      rlimit limit{static_cast<rlim_t>(options.address_space_limit),
                   static_cast<rlim_t>(options.address_space_limit)};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (!state_home.empty()) {
      // putenv keeps the pointer instead of copying the text. The strings stay alive in this
      // process until exec replaces it.
      putenv(const_cast<char*>(state_home.c_str()));
    }
    // Applied in order, so a later setting of the same name replaces an earlier one.
    for (const std::string& setting : options.environment) {
      putenv(const_cast<char*>(setting.c_str()));
    }
    // An ignored signal stays ignored across exec: a write past the file size limit then fails
    // with EFBIG instead of killing the program.
    signal(SIGXFSZ, options.ignore_sigxfsz ? SIG_IGN : SIG_DFL);
    signal(SIGPIPE, SIG_DFL);  // as a shell starts it
    std::vector<char*> argv;
    for (const std::string& word : words) {
      argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only if exec fails. 127 is also the shell's status for a command that is not found,
    // as 126 is for one that cannot be run.
    _exit(127);
  }
  // The parent must give up its write ends, or its reads would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  return Child{pid, out_pipe[0], err_pipe[0]};
}

// Fills either the exit status or the signal, and leaves the other at its default.
RunResult StatusResult(int status) {
  RunResult result;
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// Reads the command's output to its end and waits for it, unless it has been waited for.
RunResult FinishCommand(const Child& child, bool reaped, int status) {
  std::string out;
  std::string err;
  // Read before waiting: a child with more output than a pipe holds cannot exit until someone
  // reads it.
  ReadBoth(child.out_fd, child.err_fd, out, err);
  if (!reaped) {
    waitpid(child.pid, &status, 0);
  }
  RunResult result = StatusResult(status);
  result.out = out;
  result.err = err;
  return result;
}

// The program as the command line names it: for another user, a copy that any user may run,
// since the build folder may be closed to them.
std::string ProgramFor(const std::string& program, const RunOptions& options) {
  if (options.user < 0) {
    return ProgramPath(program);
  }
  // One folder for the whole process. Each program is copied on first use, and later calls find
  // the executable copy and skip that step.
  static TempFolder programs;
  const std::string copy = programs / program;
  if (access(copy.c_str(), X_OK) != 0) {
    RunCommand({"cp", ProgramPath(program), copy}, RunOptions{});
    chmod(copy.c_str(), 0755);
  }
  return copy;
}

std::vector<std::string> ProgramCommand(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const RunOptions& options) {
  // The order is wrapper, then Wine, then the program and its arguments. AsUser later puts setpriv
  // in front of all of it.
  std::vector<std::string> command = options.wrapper;
  if (TargetIsWindows()) {
    command.push_back(KESTRUNE_WINE);
  }
  command.push_back(ProgramFor(program, options));
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

RunOptions ToolOptions(const RunOptions& options) {
  RunOptions run = options;
  if (TargetIsWindows()) {
    // Added last, so it wins over a WINEDEBUG setting from the caller. It silences Wine's own
    // debug messages, which would otherwise mix with the program's stderr.
    run.environment.push_back("WINEDEBUG=-all");
  }
  return run;
}

RunResult ToolResult(RunResult result) {
  if (TargetIsWindows()) {
    // Only standard output is converted; err keeps the bytes the program wrote.
    result.out = WithLineFeeds(result.out);
  }
  return result;
}

}  // namespace

RunResult RunCommand(const std::vector<std::string>& command, const RunOptions& options) {
  return FinishCommand(StartCommand(command, options), false, 0);
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options) {
  return ToolResult(RunCommand(ProgramCommand(program, args, options), ToolOptions(options)));
}

RunResult RunTool(const std::vector<std::string>& args, const RunOptions& options) {
  return RunProgram("Kestrune", args, options);
}

bool CommandExists(const std::string& name) {
  // "command" is built into the shell, so it needs sh to run it.
  return RunCommand({"sh", "-c", "command -v " + name}, RunOptions{}).exit_status == 0;
}

bool InCi() {
  const char* ci = std::getenv("CI");
  // Any non-empty value except exactly "false" counts as CI, even "0".
  return ci != nullptr && *ci != '\0' && std::string(ci) != "false";
}

std::string RunPython(const std::string& folder, const std::string& script) {
  RunOptions options;
  options.folder = folder;
  const RunResult result = RunCommand({"python3", "-c", script}, options);
  // A failing script marks the test as failed but does not stop it; the caller still gets whatever
  // was printed.
  EXPECT_EQ(result.exit_status, 0) << result.err;
  return result.out;
}

bool IsRoot() {
  return geteuid() == 0;
}

TempFolder::TempFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kestrune-test-XXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
  // mkdtemp makes the folder with mode 0700. Runs under another user must be able to enter it, for
  // instance to reach the copies made by ProgramFor.
  chmod(path_.c_str(), 0755);
}

TempFolder::~TempFolder() {
  RunCommand({"rm", "-rf", path_}, RunOptions{});
}

StateHome::StateHome(long long user) {
  // Narrows the 0755 that TempFolder sets, leaving the folder to its owner alone. A user of 0 or
  // more then becomes that owner.
  chmod(folder_.path().c_str(), 0700);
  if (user >= 0 &&
      chown(folder_.path().c_str(), static_cast<uid_t>(user), static_cast<gid_t>(user)) != 0) {
    throw std::runtime_error("cannot give " + folder_.path() + " to user " + std::to_string(user));
  }
}

// The "kestrune" folder itself is not reported, only what it holds, so an empty one counts as
// nothing left. Folders that do not exist list as empty.
std::vector<std::string> StateHome::Left() const {
  std::vector<std::string> left;
  for (const std::string& name : ListFolder(Journals())) {
    left.push_back("kestrune/" + name);
  }
  for (const std::string& name : ListFolder(path())) {
    if (name != "kestrune") {
      left.push_back(name);
    }
  }
  return left;
}

// Decodes the mark from the file's extended attribute. A missing, oversized, short or unrecognized
// value gives a default mark, with present not set by this function.
JournalMarkSeen MarkOf(const std::string& movie) {
  char value[1024];
  const ssize_t got = getxattr(movie.c_str(), "user.kestrune.journal", value, sizeof value);
  JournalMarkSeen mark;
  const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(value[at]); };
  const auto number = [&](std::size_t at) {
    std::uint64_t n = 0;
    // Little-endian: the byte at the highest offset is shifted in first. Bytes 00 01 followed by
    // six zeros give 256.
    for (int i = 7; i >= 0; --i) {
      n = n << 8 | byte(at + static_cast<std::size_t>(i));
    }
    return n;
  };
  constexpr std::size_t kFixedPart = 66;  // up to the hint's length
  // The length test has to come first: getxattr returns -1 on failure, and the buffer is then not
  // initialized.
  if (got < static_cast<ssize_t>(kFixedPart) || std::string(value, 8) != "KSTRMARK" ||
      byte(8) != 2) {
    return mark;
  }
  mark.present = true;
  const char* const digits = "0123456789abcdef";
  // Sixteen bytes become 32 lowercase hex digits, high half first: 0xA3 gives "a3".
  for (std::size_t i = 16; i < 32; ++i) {
    mark.id += digits[byte(i) >> 4];
    mark.id += digits[byte(i) & 15];
  }
  mark.old_length = number(32);
  mark.new_known = byte(12) == 1;
  return mark;
}

std::string JournalBeside(const JournalMarkSeen& mark) {
  return ".kestrune-" + JournalInStateFolder(mark);
}

std::string JournalInStateFolder(const JournalMarkSeen& mark) {
  return mark.id + ".journal";
}

namespace {

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::vector<std::string> NamesLike(const std::string& folder, const std::string& start,
                                   const std::string& end) {
  std::vector<std::string> names;
  for (const std::string& name : ListFolder(folder)) {
    // The strict comparison demands at least one character between start and end, and keeps the
    // two from overlapping. ".kestrune-.journal", 18 characters with nothing between, does not
    // match.
    if (name.size() > start.size() + end.size() && name.compare(0, start.size(), start) == 0 &&
        EndsWith(name, end)) {
      names.push_back(name);
    }
  }
  return names;
}

}  // namespace

std::vector<std::string> JournalsBeside(const std::string& folder) {
  return NamesLike(folder, ".kestrune-", ".journal");
}

// With an empty start, names of the ".kestrune-" form match here too.
std::vector<std::string> JournalsIn(const std::string& folder) {
  return NamesLike(folder, "", ".journal");
}

BackgroundRun::BackgroundRun(const std::string& program, const std::vector<std::string>& args,
                             const RunOptions& options) {
  const RunOptions run = ToolOptions(options);
  const Child child = StartCommand(ProgramCommand(program, args, run), run);
  pid_ = child.pid;
  out_fd_ = child.out_fd;
  err_fd_ = child.err_fd;
}

// Blocks until the program ends by itself; nothing here kills it.
BackgroundRun::~BackgroundRun() {
  Finish();
}

bool BackgroundRun::Ended() {
  // WNOHANG returns 0 while the program still runs. Once it is reaped, the pid must not be waited
  // for again, so the status is kept for Finish.
  if (!reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_) {
    reaped_ = true;
  }
  return reaped_;
}

char ProcessState(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself contain spaces or ")", so the search is
  // for the last one. The state letter comes two characters later: "42 (a) b) S 1" gives S. A
  // process that is gone yields '?'.
  const std::size_t end_of_name = stat.rfind(')');
  return end_of_name != std::string::npos && end_of_name + 2 < stat.size() ? stat[end_of_name + 2]
                                                                           : '?';
}

namespace {}  // namespace

bool BackgroundRun::WaitForOutput(const std::string& text) {
  char buffer[4096];
  // Searches everything gathered so far, so text split across two reads is found, and so is text
  // from an earlier call. The bytes are raw, with no line end conversion yet.
  while (early_out_.find(text) == std::string::npos) {
    const ssize_t got = read(out_fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // The output ended or could not be read before the text appeared.
    if (got <= 0) {
      return false;
    }
    early_out_.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

RunResult BackgroundRun::Finish() {
  // Runs once, since FinishCommand closes the descriptors and reaps the process. Later calls,
  // including the destructor's, return the stored result.
  if (!finished_) {
    finished_ = true;
    RunResult rest = FinishCommand(Child{pid_, out_fd_, err_fd_}, reaped_, status_);
    // Joined before ToolResult, so that a CR LF pair split between the two parts is still seen as
    // one line end.
    rest.out = early_out_ + rest.out;
    result_ = ToolResult(rest);
  }
  return result_;
}

namespace {

// The command that makes a file system of the given type in an image, and the Debian package
// that has it.
struct MakeFileSystem {
  std::vector<std::string> command;
  std::string package;
  std::string mount_type;
};

// The mount type is returned apart from the type asked for, because kExt4WholeSeconds names a
// variant that mounts as plain ext4. Types not matched above also get ext4.
MakeFileSystem MakeFileSystemFor(const std::string& type, const std::string& image) {
  if (type == "btrfs") {
    return {{"mkfs.btrfs", "-q", image}, "btrfs-progs", type};
  }
  if (type == "xfs") {
    return {{"mkfs.xfs", "-q", image}, "xfsprogs", type};
  }
  if (type == kExt4WholeSeconds) {
    // Inodes of 128 bytes have no room for the fraction of a second.
    return {{"mkfs.ext4", "-q", "-F", "-I", "128", image}, "e2fsprogs", "ext4"};
  }
  return {{"mkfs.ext4", "-q", "-F", image}, "e2fsprogs", "ext4"};
}

}  // namespace

// Each failure stores a reason and returns with mounted_ still false, so the destructor does not
// unmount anything.
ScratchDisk::ScratchDisk(const std::string& type, int mebibytes) {
  if (!IsRoot()) {
    skip_reason_ = "mounting a file system image needs root";
    return;
  }
  const std::string image = image_ / ("disk." + type);
  const MakeFileSystem make = MakeFileSystemFor(type, image);
  image_file_ = image;
  mount_type_ = make.mount_type;
  WriteFile(image, Bytes());  // sparse: only what the file system writes takes room
  // The cast comes before the shift so that large sizes do not overflow int: 2048 MiB is
  // 2147483648 bytes.
  if (truncate(image.c_str(), static_cast<off_t>(mebibytes) << 20) != 0) {
    skip_reason_ = "cannot size the image file";
    return;
  }
  const RunResult made = RunCommand(make.command, RunOptions{});
  if (made.exit_status != 0) {
    skip_reason_ =
        make.command[0] + " (" + make.package + ") cannot make an image: " + made.out + made.err;
    return;
  }
  const RunResult mounted = RunCommand(
      {"mount", "-t", make.mount_type, "-o", "loop", image, mount_point_.path()}, RunOptions{});
  if (mounted.exit_status != 0) {
    skip_reason_ =
        "this machine cannot mount a " + type + " image on a loop device: " + mounted.err;
    return;
  }
  mounted_ = true;
  folder_ = mount_point_ / "folder";
  mkdir(folder_.c_str(), 0755);
  // The mode given to mkdir is cut down by the umask; chmod is not.
  chmod(folder_.c_str(), 0755);
}

ScratchDisk::~ScratchDisk() {
  // Unmounting comes before the member folders are removed, or their "rm -rf" would reach into the
  // mounted disk. A busy disk is detached lazily.
  if (mounted_ && umount(mount_point_.path().c_str()) != 0) {
    umount2(mount_point_.path().c_str(), MNT_DETACH);
  }
  // Loop devices can be released only after the file system on them is unmounted. The list holds
  // those attached by losetup here; the one from "mount -o loop" is freed by the unmount.
  for (const std::string& device : loop_devices_) {
    RunCommand({"losetup", "-d", device}, RunOptions{});
  }
}

bool ScratchDisk::MountAgainFromAnotherLoopDevice() {
  struct stat status {};
  constexpr unsigned kLoopMajor = 7;
  if (!mounted_ || stat(mount_point_.path().c_str(), &status) != 0 ||
      major(status.st_dev) != kLoopMajor) {
    skip_reason_ = "the disk is not mounted from a loop device";
    return false;
  }
  const std::string device_was = "/dev/loop" + std::to_string(minor(status.st_dev));
  if (umount(mount_point_.path().c_str()) != 0) {
    skip_reason_ = "cannot unmount the disk";
    return false;
  }
  // Cleared at once, so that a failure further down does not make the destructor unmount a second
  // time.
  mounted_ = false;
  // The device the disk was on takes an image of no use, where it is free again: the disk
  // cannot come back on it. Where it is not free, no free one is it either.
  const std::string spare = image_ / "spare";
  WriteFile(spare, Bytes());
  if (truncate(spare.c_str(), 1 << 20) == 0 &&
      RunCommand({"losetup", device_was, spare}, RunOptions{}).exit_status == 0) {
    loop_devices_.push_back(device_was);
  }
  const RunResult attached = RunCommand({"losetup", "-f", "--show", image_file_}, RunOptions{});
  std::string device = attached.out;
  // losetup prints the device path with a line feed, which must not become part of the mount
  // argument.
  while (!device.empty() && device.back() == '\n') {
    device.pop_back();
  }
  if (attached.exit_status != 0 || device.empty()) {
    skip_reason_ = "no free loop device: " + attached.err;
    return false;
  }
  // Recorded before the mount, so the destructor releases the device even if mounting fails.
  loop_devices_.push_back(device);
  const RunResult remounted =
      RunCommand({"mount", "-t", mount_type_, device, mount_point_.path()}, RunOptions{});
  if (remounted.exit_status != 0) {
    skip_reason_ = "cannot mount the disk again from " + device + ": " + remounted.err;
    return false;
  }
  mounted_ = true;
  return true;
}

TmpfsDisk::TmpfsDisk() {
  if (!IsRoot()) {
    skip_reason_ = "mounting a tmpfs needs root";
  } else if (mount("tmpfs", folder_.path().c_str(), "tmpfs", 0, "size=16m") != 0) {
    skip_reason_ = "this machine does not allow mounting a tmpfs";
  } else {
    mounted_ = true;
  }
}

TmpfsDisk::~TmpfsDisk() {
  if (mounted_) {
    // A lazy detach works even while files are open, and it happens before folder_ is removed.
    umount2(folder_.path().c_str(), MNT_DETACH);
  }
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  // The stream buffers its data, so without this flush a full disk would show up only in the
  // destructor, which reports nothing. A failed open is caught here too.
  if (!file.flush()) {
    throw std::runtime_error("cannot write " + path);
  }
}

Bytes ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw std::runtime_error("cannot read " + path);
  }
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  // A folder that cannot be opened looks the same as an empty one.
  if (dir == nullptr) {
    return names;
  }
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  closedir(dir);
  // readdir gives no fixed order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

// Follows symbolic links, and returns 0 when the path cannot be examined.
ino_t InodeOf(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Root bypasses file permission checks, so tests started as root run the program as kNobody. The
// -1 otherwise tells AsUser to leave the command as it is.
long long Runner() {
  return IsRoot() ? static_cast<long long>(kNobody) : -1;
}

// Does nothing unless the tests run as root, since Runner then keeps the current user. A failed
// chown ends only this function, not the calling test.
void GiveToTheRunner(const std::string& path) {
  if (IsRoot()) {
    ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0) << path;
  }
}
