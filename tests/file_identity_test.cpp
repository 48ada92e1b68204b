// The run works on the file it opened, from the first read to the last write: a name swapped
// under it redirects nothing, two runs take turns, the replaced movie keeps what describes it,
// interruptions and limits never leave a half-written movie, and the exit status says which
// movie is in place. strace stops the tool at a known system call while the test acts, and
// continues it after.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>

#include "movies.h"
#include "run_tool.h"
#include "strace_run.h"

namespace {

constexpr uid_t kOtherUser = 5000;

std::string CouldNot(const std::string& what, const std::string& name) {
  return "Kestrune: Couldn't " + what + " \"" + name + "\".\n";
}

struct stat StatOf(const std::string& path) {
  struct stat status {};
  lstat(path.c_str(), &status);
  return status;
}

// The first bytes in hexadecimal, so that a failure shows how two movies differ.
std::string HeadHex(const Bytes& bytes) {
  std::string hex;
  char byte[4];
  for (std::size_t i = 0; i < bytes.size() && i < 24; ++i) {
    std::snprintf(byte, sizeof byte, "%02X ", bytes[i]);
    hex += byte;
  }
  return hex + "(" + std::to_string(bytes.size()) + " bytes)";
}

// Compares whole movies; a failure shows how they begin rather than a long list of bytes.
::testing::AssertionResult SameBytes(const Bytes& got, const Bytes& want) {
  if (got == want) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "got " << HeadHex(got) << ", want " << HeadHex(want);
}

std::string OldOrNew(const Bytes& after, const Bytes& old_movie, const Bytes& new_movie) {
  return after == old_movie ? "old" : after == new_movie ? "new" : "neither: " + HeadHex(after);
}

class FileIdentity : public ::testing::Test {
 protected:
  RunOptions Options() const {
    RunOptions options;
    options.folder = folder_.path();
    return options;
  }
  std::string Path(const std::string& name) const { return folder_ / name; }
  std::vector<std::string> Names() const { return ListFolder(folder_.path()); }

  TempFolder folder_;
};

// Files of other users, and runs as them, need root and setpriv.
#define REQUIRE_OTHER_USERS()                                                        \
  do {                                                                               \
    SKIP_ON_WINDOWS("POSIX owners and setpriv");                                     \
    if (!IsRoot() || !CommandExists("setpriv")) {                                    \
      GTEST_SKIP() << "files of other users and runs as them need root and setpriv"; \
    }                                                                                \
  } while (false)

// A movie in its own folder owned by uid 5000, and a file only root may read beside that folder.
// uid 5000 swaps the movie's name for a symbolic link to the root-only file while the tool,
// run by root, waits after reading the header. No write may reach the root-only file.
TEST_F(FileIdentity, NameSwappedForASymlinkRedirectsNoWrite) {
  REQUIRE_STRACE();
  REQUIRE_OTHER_USERS();
  enum class Outcome { kRefused, kDone, kTruthful };
  struct Case {
    const char* name;
    Change change;
    bool hard_linked;  // a second name outside the folder keeps the movie reachable
    Outcome outcome;
  };
  const Case cases[] = {
      // The new movie would take the place of a name that no longer names the movie.
      {"a resize that replaces the movie", kShorter, false, Outcome::kRefused},
      // Written through the open file, in place: the movie or nothing, never the other file.
      {"a resize in place of a hard-linked movie", kShorter, true, Outcome::kTruthful},
      {"a same-length change", kSameLength, true, Outcome::kDone},
  };
  for (const Case& c : cases) {
    TempFolder root;
    const std::string evil = root / "evil";
    ASSERT_EQ(mkdir(evil.c_str(), 0755), 0);
    ASSERT_EQ(chown(evil.c_str(), kOtherUser, kOtherUser), 0);
    const Bytes secret = MakeMovie({'r', 'o', 'o', 't'}, 100);
    WriteFile(root / "root-only", secret);
    ASSERT_EQ(chmod((root / "root-only").c_str(), 0600), 0);
    const Bytes movie = MakeMovie(kHead550x400, 4096);
    WriteFile(evil + "/m.swf", movie);
    ASSERT_EQ(chown((evil + "/m.swf").c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(chmod((evil + "/m.swf").c_str(), 0666), 0);
    std::vector<std::string> root_names = {"evil", "root-only"};
    if (c.hard_linked) {
      ASSERT_EQ(link((evil + "/m.swf").c_str(), (root / "kept.swf").c_str()), 0);
      root_names = {"evil", "kept.swf", "root-only"};
    }
    ASSERT_EQ(symlink((root / "root-only").c_str(), (evil + "/m.lnk").c_str()), 0);
    ASSERT_EQ(lchown((evil + "/m.lnk").c_str(), kOtherUser, kOtherUser), 0);

    RunOptions options;
    options.folder = root.path();
    StraceRun run({c.change.argument, "evil/m.swf"}, options,
                  Strace{{Injection{"pread64", 1, kHold}}, evil + "/m.swf"});
    ASSERT_TRUE(run.WaitForHold()) << c.name << "\n" << run.Log();
    RunOptions attacker = options;
    attacker.user = kOtherUser;
    const RunResult swap = RunCommand({"mv", "-T", "evil/m.lnk", "evil/m.swf"}, attacker);
    ASSERT_EQ(swap.exit_status, 0) << c.name << ": " << swap.err;
    const RunResult result = run.Finish();

    EXPECT_TRUE(SameBytes(ReadFile(root / "root-only"), secret)) << c.name;
    const struct stat secret_status = StatOf(root / "root-only");
    EXPECT_EQ(secret_status.st_uid, 0u) << c.name;
    EXPECT_EQ(secret_status.st_mode & 07777, 0600u) << c.name;
    EXPECT_TRUE(S_ISLNK(StatOf(evil + "/m.swf").st_mode)) << c.name;
    EXPECT_EQ(ListFolder(evil), std::vector<std::string>{"m.swf"}) << c.name;
    EXPECT_EQ(ListFolder(root.path()), root_names) << c.name;
    const std::string generated = GeneratedLine(c.change.fields);
    const Bytes new_movie = WithFrameFields(movie, c.change.fields);
    switch (c.outcome) {
      case Outcome::kRefused:
        EXPECT_EQ(result.out, generated + CouldNot("write", "evil/m.swf")) << c.name;
        EXPECT_EQ(result.exit_status, 1) << c.name;
        break;
      case Outcome::kDone:
        EXPECT_EQ(result.out, generated + kDone) << c.name;
        EXPECT_EQ(result.exit_status, 0) << c.name;
        EXPECT_TRUE(SameBytes(ReadFile(root / "kept.swf"), new_movie)) << c.name;
        break;
      case Outcome::kTruthful: {
        const Bytes kept = ReadFile(root / "kept.swf");
        if (result.exit_status == 0) {
          EXPECT_EQ(result.out, generated + kDone) << c.name;
          EXPECT_TRUE(SameBytes(kept, new_movie)) << c.name;
        } else {
          EXPECT_EQ(result.exit_status, 1) << c.name << ": " << result.out;
          EXPECT_TRUE(SameBytes(kept, movie)) << c.name;
        }
        break;
      }
    }
  }
}

// A run held after reading the header, holding the movie's lock, while a second run starts on
// the same movie: the second waits until the first is continued and done, and the movie ends as
// the first change and then the second.
const std::string kWaiting = "Kestrune: Waiting for another program to release \"movie.swf\".\n";

TEST_F(FileIdentity, TwoRunsAtOnceTakeTurns) {
  REQUIRE_STRACE();
  struct Case {
    const char* name;
    Change first;   // held after reading the header
    Change second;  // started while the first waits
  };
  const Case cases[] = {
      {"a same-length change, then a resize that shortens the header", kSameLength, kShorter},
      {"a same-length change, then a resize that lengthens the header", kSameLength, kLonger},
  };
  for (const Case& c : cases) {
    const Bytes movie = MakeMovie(kHead550x400, 4096);
    WriteFile(Path("movie.swf"), movie);
    StraceRun first({c.first.argument, "movie.swf"}, Options(),
                    Strace{{Injection{"pread64", 1, kHold}}, Path("movie.swf")});
    ASSERT_TRUE(first.WaitForHold()) << c.name << "\n" << first.Log();
    BackgroundRun second_run("Kestrune", {c.second.argument, "movie.swf"}, Options());
    // The second run says that it waits as soon as it finds the lock taken.
    ASSERT_TRUE(second_run.WaitForOutput(kWaiting))
        << c.name << ": the second run did not wait for the held one";
    const RunResult first_result = first.Finish();
    const RunResult second = second_run.Finish();

    EXPECT_EQ(first_result.out, GeneratedLine(c.first.fields) + kDone) << c.name;
    EXPECT_EQ(first_result.exit_status, 0) << c.name;
    EXPECT_EQ(second.out, kWaiting + GeneratedLine(c.second.fields) + kDone) << c.name;
    EXPECT_EQ(second.exit_status, 0) << c.name;
    const Bytes after = ReadFile(Path("movie.swf"));
    const Bytes first_then_second =
        WithFrameFields(WithFrameFields(movie, c.first.fields), c.second.fields);
    EXPECT_TRUE(SameBytes(after, first_then_second)) << c.name << ": not first, then second";
    EXPECT_EQ(Names(), std::vector<std::string>{"movie.swf"}) << c.name;
  }
}

std::string XattrOf(const std::string& path, const char* name) {
  char value[256];
  const ssize_t length = getxattr(path.c_str(), name, value, sizeof value);
  if (length < 0) {
    return "(none)";
  }
  std::string hex;
  char byte[4];
  for (ssize_t i = 0; i < length; ++i) {
    std::snprintf(byte, sizeof byte, "%02X", static_cast<unsigned char>(value[i]));
    hex += byte;
  }
  return hex;
}

constexpr int kKeptFlags = FS_NODUMP_FL | FS_NOATIME_FL;

int FlagsOf(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  if (fd < 0 || ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    flags = -1;
  }
  close(fd);
  return flags;
}

bool SetFlags(const std::string& path, int flags) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int current = 0;
  const bool set = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &current) == 0 &&
                   (current |= flags, ioctl(fd, FS_IOC_SETFLAGS, &current) == 0);
  close(fd);
  return set;
}

// A resize that replaces the movie with a new file hands it everything that described the old
// one. On ext4, as root, so that every kind of it can be set.
TEST_F(FileIdentity, ReplacedMovieKeepsWhatDescribesIt) {
  SKIP_ON_WINDOWS("POSIX ACLs, extended attributes and Linux file flags");
  ScratchDisk disk;
  if (!disk.mounted()) {
    GTEST_SKIP() << disk.skip_reason();
  }
  if (!CommandExists("setfacl")) {
    GTEST_SKIP() << "setfacl (Debian's acl) is not installed";
  }
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> set;
    std::function<std::string(const std::string&)> describe;
  };
  const auto access_acl = [](const std::string& path) {
    // The group bits of a file with an ACL are its mask: they must not widen either.
    return "mode " + std::to_string(StatOf(path).st_mode & 07777) + ", ACL " +
           XattrOf(path, "system.posix_acl_access");
  };
  const Case cases[] = {
      {"an ACL entry for another user",
       [](const std::string& path) {
         return RunCommand({"setfacl", "-m", "u:nobody:rw", path}, RunOptions{}).exit_status == 0;
       },
       access_acl},
      {"a user extended attribute (a download's origin)",
       [](const std::string& path) {
         const std::string origin = "https://example.org/movie.swf";
         return setxattr(path.c_str(), "user.origin", origin.data(), origin.size(), 0) == 0;
       },
       [](const std::string& path) { return XattrOf(path, "user.origin"); }},
      {"a trusted extended attribute",
       [](const std::string& path) {
         return setxattr(path.c_str(), "trusted.note", "kept", 4, 0) == 0;
       },
       [](const std::string& path) { return XattrOf(path, "trusted.note"); }},
      {"file flags nodump and noatime",
       [](const std::string& path) { return SetFlags(path, kKeptFlags); },
       [](const std::string& path) { return std::to_string(FlagsOf(path) & kKeptFlags); }},
  };
  for (const Case& c : cases) {
    const std::string path = disk / "movie.swf";
    const Bytes movie = MakeMovie(kHead550x400, 4096);
    WriteFile(path, movie);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(c.set(path)) << c.name;
    const std::string before = c.describe(path);
    RunOptions options;
    options.folder = disk.path();
    const RunResult result = RunTool({kLonger.argument, "movie.swf"}, options);
    EXPECT_EQ(result.out, GeneratedLine(kLonger.fields) + kDone) << c.name;
    EXPECT_TRUE(SameBytes(ReadFile(path), WithFrameFields(movie, kLonger.fields))) << c.name;
    EXPECT_EQ(c.describe(path), before) << c.name;
    EXPECT_EQ(ListFolder(disk.path()), std::vector<std::string>{"movie.swf"}) << c.name;
    unlink(path.c_str());
  }
}

// The runner may write the movie but may not give a new file its group: the movie is rewritten
// over itself rather than handed to the runner's own group.
TEST_F(FileIdentity, MovieWhoseGroupCannotBeKeptIsRewrittenInPlace) {
  REQUIRE_OTHER_USERS();
  ASSERT_EQ(chown(folder_.path().c_str(), kNobody, kNobody), 0);
  const Bytes movie = MakeMovie(kHead550x400, 4096);
  WriteFile(Path("movie.swf"), movie);
  ASSERT_EQ(chown(Path("movie.swf").c_str(), kNobody, 0), 0);
  ASSERT_EQ(chmod(Path("movie.swf").c_str(), 0660), 0);
  const ino_t inode = InodeOf(Path("movie.swf"));
  RunOptions options = Options();
  options.user = kNobody;
  const RunResult result = RunTool({kLonger.argument, "movie.swf"}, options);
  EXPECT_EQ(result.out, GeneratedLine(kLonger.fields) + kDone);
  EXPECT_TRUE(SameBytes(ReadFile(Path("movie.swf")), WithFrameFields(movie, kLonger.fields)));
  EXPECT_EQ(InodeOf(Path("movie.swf")), inode);
  EXPECT_EQ(StatOf(Path("movie.swf")).st_gid, 0u);
  EXPECT_EQ(StatOf(Path("movie.swf")).st_mode & 07777, 0660u);
  EXPECT_EQ(Names(), std::vector<std::string>{"movie.swf"});
}

// A hard-linked movie is rewritten over itself through a journal. Whatever signal comes at
// whichever step, the movie is whole afterwards, old or new; only a SIGKILL may leave it
// otherwise. Only the journal may stay behind, and the next run puts the old movie back where it
// is needed, finishes the change and leaves nothing.
TEST_F(FileIdentity, InPlaceRewriteIsNeverLeftHalfDone) {
  REQUIRE_STRACE();
  struct Point {
    const char* call;
    int nth;
  };
  // Of all the calls of the run, in their order: the movie marked and synced; the old movie
  // copied into the journal, its record written, the journal synced and then its folder; the
  // mark told of the old movie; the new movie written over the movie (its header, then the
  // rest), cut, the mark told of it, the movie synced; the journal removed and its folder
  // synced; the mark removed. Each of these calls is tried with every signal, which strace
  // delivers as the call is entered. Only a movie that gets shorter is cut.
  struct Run {
    Change change;
    std::vector<Point> points;
  };
  const std::vector<Point> before_the_cut = {{"fsetxattr", 1}, {"fsync", 1},   {"pwrite64", 1},
                                             {"pwrite64", 2},  {"fsync", 4},   {"fsetxattr", 2},
                                             {"pwrite64", 3},  {"pwrite64", 4}};
  const std::vector<Point> after_the_cut = {
      {"fsetxattr", 3}, {"fsync", 5}, {"unlinkat", 1}, {"fsync", 6}, {"fremovexattr", 1}};
  std::vector<Point> shorter = before_the_cut;
  shorter.push_back({"ftruncate", 1});
  shorter.insert(shorter.end(), after_the_cut.begin(), after_the_cut.end());
  std::vector<Point> longer = before_the_cut;
  longer.insert(longer.end(), after_the_cut.begin(), after_the_cut.end());
  const Run runs[] = {{kShorter, shorter}, {kLonger, longer}};
  const char* const signal_names[] = {"SIGINT",  "SIGTERM", "SIGHUP",  "SIGQUIT", "SIGPIPE",
                                      "SIGALRM", "SIGUSR1", "SIGUSR2", "SIGKILL"};
  // The next run goes through the movie's other name.
  const std::string put_back =
      "Kestrune: An interrupted run had left \"h2.swf\" half rewritten; its old content is "
      "back.\n";
  for (const Run& runs_of_change : runs) {
    const Change& change = runs_of_change.change;
    for (const Point& point : runs_of_change.points) {
      for (const char* signal_name : signal_names) {
        const std::string name = std::string(change.name) + ", " + signal_name + " at " +
                                 point.call + " " + std::to_string(point.nth);
        TempFolder folder;
        TempFolder temp;
        const StateHome state;
        const Bytes movie = MakeMovie(kHead550x400, 64 * 1024);
        WriteFile(folder / "h.swf", movie);
        ASSERT_EQ(link((folder / "h.swf").c_str(), (folder / "h2.swf").c_str()), 0);
        const ino_t inode = InodeOf(folder / "h.swf");
        RunOptions options;
        options.folder = folder.path();
        options.environment = {"TMPDIR=" + temp.path(), state.Setting()};
        StraceRun run(
            {change.argument, "h.swf"}, options,
            Strace{{Injection{point.call, point.nth, std::string("signal=") + signal_name}}});
        const RunResult result = run.Finish();

        const Bytes new_movie = WithFrameFields(movie, change.fields);
        const Bytes after = ReadFile(folder / "h.swf");
        EXPECT_EQ(InodeOf(folder / "h.swf"), inode) << name;
        EXPECT_EQ(InodeOf(folder / "h2.swf"), inode) << name;
        const std::vector<std::string> journals = JournalsBeside(folder.path());
        EXPECT_LE(journals.size(), 1u) << name;
        for (const std::string& entry : ListFolder(folder.path())) {
          EXPECT_TRUE(entry == "h.swf" || entry == "h2.swf" ||
                      (journals.size() == 1 && entry == journals[0]))
              << name << ": " << entry;
        }
        EXPECT_EQ(ListFolder(temp.path()), std::vector<std::string>{}) << name;
        EXPECT_EQ(state.Left(), std::vector<std::string>{}) << name;
        const std::string held = OldOrNew(after, movie, new_movie);
        const bool whole = after == movie || after == new_movie;
        // Only a journal left beside the movie can put it back; a new movie that the mark does
        // not know yet is, to the next run, only a movie that is not the old one, and is put
        // back like one left half written.
        const bool known = journals.empty() || after == movie ||
                           (after == new_movie && MarkOf(folder / "h.swf").new_known);
        if (std::string(signal_name) != "SIGKILL") {
          // An interrupting signal waits until the movie is whole.
          EXPECT_TRUE(whole) << name << ": " << held;
        }
        if (result.exit_status == 0) {
          EXPECT_EQ(after, new_movie) << name << ": status 0 with the movie " << held;
        } else if (result.exit_status == 1) {
          EXPECT_EQ(after, movie) << name << ": status 1 with the movie " << held;
        }

        // The next run puts back what the journal keeps, where the movie is neither the old
        // movie nor a new one its mark knows, and does its own work as usual.
        const RunResult next = RunTool({change.argument, "h2.swf"}, options);
        const std::string work = GeneratedLine(change.fields) + kDone;
        EXPECT_EQ(next.out, known ? work : put_back + work) << name << ": the movie was " << held;
        EXPECT_EQ(next.exit_status, 0) << name;
        EXPECT_TRUE(SameBytes(ReadFile(folder / "h.swf"), new_movie)) << name;
        EXPECT_TRUE(SameBytes(ReadFile(folder / "h2.swf"), new_movie)) << name;
        EXPECT_EQ(ListFolder(folder.path()), (std::vector<std::string>{"h.swf", "h2.swf"})) << name;
        EXPECT_EQ(ListFolder(temp.path()), std::vector<std::string>{}) << name;
        EXPECT_EQ(state.Left(), std::vector<std::string>{}) << name;
      }
    }
  }
}

// A folder the runner may write and search but not read: the new movie takes the old one's
// place, and the run syncs the file system since it cannot open the folder to sync it.
TEST_F(FileIdentity, FolderThatCannotBeReadStillReportsDone) {
  REQUIRE_OTHER_USERS();
  const std::string folder = Path("write-only");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const Bytes movie = MakeMovie(kHead550x400, 4096);
  WriteFile(folder + "/movie.swf", movie);
  ASSERT_EQ(chown((folder + "/movie.swf").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0300), 0);
  RunOptions options;
  options.folder = folder;
  options.user = kNobody;
  const RunResult result = RunTool({kLonger.argument, "movie.swf"}, options);
  EXPECT_EQ(result.out, GeneratedLine(kLonger.fields) + kDone);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_TRUE(SameBytes(ReadFile(folder + "/movie.swf"), WithFrameFields(movie, kLonger.fields)));
  EXPECT_EQ(ListFolder(folder), std::vector<std::string>{"movie.swf"});
}

// Where the new movie cannot take the old one's place, the run rewrites the movie over itself
// and succeeds.
void ExpectRewrittenInPlace(const RunResult& result, const std::string& path, ino_t inode,
                            const Bytes& movie, const std::string& name) {
  EXPECT_EQ(result.out, GeneratedLine(kLonger.fields) + kDone) << name;
  EXPECT_EQ(result.exit_status, 0) << name;
  EXPECT_TRUE(SameBytes(ReadFile(path), WithFrameFields(movie, kLonger.fields))) << name;
  EXPECT_EQ(InodeOf(path), inode) << name;
}

// In a sticky folder, a movie of another user that the runner may write: the rename is refused
// (the runner owns neither the movie nor the folder), the rewrite in place is not.
TEST_F(FileIdentity, StickyFolderMovieOfAnotherUserIsRewrittenInPlace) {
  REQUIRE_OTHER_USERS();
  ASSERT_EQ(chmod(folder_.path().c_str(), 01777), 0);
  const Bytes movie = MakeMovie(kHead550x400, 4096);
  WriteFile(Path("movie.swf"), movie);
  ASSERT_EQ(chown(Path("movie.swf").c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(chmod(Path("movie.swf").c_str(), 0666), 0);
  const ino_t inode = InodeOf(Path("movie.swf"));
  RunOptions options = Options();
  options.user = kNobody;
  const RunResult result = RunTool({kLonger.argument, "movie.swf"}, options);
  ExpectRewrittenInPlace(result, Path("movie.swf"), inode, movie, "sticky folder");
  EXPECT_EQ(StatOf(Path("movie.swf")).st_uid, kOtherUser);
  EXPECT_EQ(Names(), std::vector<std::string>{"movie.swf"});
}

// A file mounted over the movie's name: nothing may be renamed over a mount point.
TEST_F(FileIdentity, BindMountedMovieIsRewrittenInPlace) {
  SKIP_ON_WINDOWS("bind mounts are Linux");
  if (!IsRoot()) {
    GTEST_SKIP() << "a bind mount needs root";
  }
  TempFolder elsewhere;
  const Bytes movie = MakeMovie(kHead550x400, 4096);
  WriteFile(elsewhere / "source.swf", movie);
  WriteFile(Path("movie.swf"), {});
  if (mount((elsewhere / "source.swf").c_str(), Path("movie.swf").c_str(), nullptr, MS_BIND,
            nullptr) != 0) {
    GTEST_SKIP() << "this machine does not allow a bind mount";
  }
  const ino_t inode = InodeOf(Path("movie.swf"));
  const RunResult result = RunTool({kLonger.argument, "movie.swf"}, Options());
  const Bytes through_mount = ReadFile(Path("movie.swf"));
  const ino_t mounted_inode = InodeOf(Path("movie.swf"));
  if (umount2(Path("movie.swf").c_str(), 0) != 0) {
    umount2(Path("movie.swf").c_str(), MNT_DETACH);
  }
  EXPECT_EQ(result.out, GeneratedLine(kLonger.fields) + kDone);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_TRUE(SameBytes(through_mount, WithFrameFields(movie, kLonger.fields)));
  EXPECT_EQ(mounted_inode, inode);
  EXPECT_TRUE(
      SameBytes(ReadFile(elsewhere / "source.swf"), WithFrameFields(movie, kLonger.fields)));
  EXPECT_EQ(Names(), std::vector<std::string>{"movie.swf"});
  EXPECT_EQ(ListFolder(elsewhere.path()), std::vector<std::string>{"source.swf"});
}

// Makes folder/name/name/... until the path is about length bytes long; returns the path.
std::string DeepFolder(const std::string& folder, std::size_t length) {
  std::string path = folder;
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd >= 0 && path.size() + 1 < length) {
    const std::string name(std::min<std::size_t>(200, length - path.size() - 1), 'd');
    mkdirat(fd, name.c_str(), 0755);
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
    path += "/" + name;
  }
  close(fd);
  return path;
}

// The name of the temporary file, the movie's name plus a suffix, is longer than the system
// allows: the movie is still rewritten, and nothing is left behind.
TEST_F(FileIdentity, NameTooLongForATemporaryNameIsStillRewritten) {
  SKIP_ON_WINDOWS("POSIX name and path limits");
  struct Case {
    const char* name;
    std::string folder;
    std::string file;
  };
  TempFolder deep;
  const Case cases[] = {
      {"a name of 250 bytes", folder_.path(), std::string(246, 'm') + ".swf"},
      // The movie's full path fits the system's limit; a file beside it with a longer name not.
      {"a folder path near the system's limit", DeepFolder(deep.path(), PATH_MAX - 22),
       "movie.swf"},
  };
  for (const Case& c : cases) {
    if (pathconf(c.folder.c_str(), _PC_NAME_MAX) < 255) {
      GTEST_SKIP() << "the temporary folder's file system allows names under 255 bytes";
    }
    const Bytes movie = MakeMovie(kHead550x400, 4096);
    const int folder_fd = open(c.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int fd = openat(folder_fd, c.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_EQ(write(fd, movie.data(), movie.size()), static_cast<ssize_t>(movie.size()));
    close(fd);
    RunOptions options;
    options.folder = c.folder;
    const RunResult result = RunTool({kLonger.argument, c.file}, options);
    EXPECT_EQ(result.out, GeneratedLine(kLonger.fields) + kDone) << c.name;
    EXPECT_EQ(result.exit_status, 0) << c.name;
    struct stat after {};
    fstatat(folder_fd, c.file.c_str(), &after, 0);
    Bytes bytes(static_cast<std::size_t>(after.st_size));
    const int read_fd = openat(folder_fd, c.file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(pread(read_fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    close(read_fd);
    close(folder_fd);
    EXPECT_TRUE(SameBytes(bytes, WithFrameFields(movie, kLonger.fields))) << c.name;
    EXPECT_EQ(ListFolder(c.folder), std::vector<std::string>{c.file}) << c.name;
  }
}

// An append-only folder takes new names but lets none go: the movie is rewritten in place with
// its journal in the runner's state folder, and nothing is left in the folder, the state folder
// or $TMPDIR.
TEST_F(FileIdentity, AppendOnlyFolderIsLeftWithNothingBehind) {
  SKIP_ON_WINDOWS("Linux file flags");
  ScratchDisk disk;
  if (!disk.mounted()) {
    GTEST_SKIP() << disk.skip_reason();
  }
  const Bytes movie = MakeMovie(kHead550x400, 4096);
  WriteFile(disk / "movie.swf", movie);
  ASSERT_TRUE(SetFlags(disk.path(), FS_APPEND_FL));
  const ino_t inode = InodeOf(disk / "movie.swf");
  TempFolder temp;
  const StateHome state;
  RunOptions options;
  options.folder = disk.path();
  options.environment = {"TMPDIR=" + temp.path(), state.Setting()};
  const RunResult result = RunTool({kLonger.argument, "movie.swf"}, options);
  const std::vector<std::string> names = ListFolder(disk.path());
  ExpectRewrittenInPlace(result, disk / "movie.swf", inode, movie, "append-only folder");
  EXPECT_EQ(names, std::vector<std::string>{"movie.swf"});
  EXPECT_EQ(ListFolder(temp.path()), std::vector<std::string>{});
  EXPECT_EQ(state.Left(), std::vector<std::string>{});
}

// With standard output a pipe nobody reads, the report line cannot be written: the run stops
// before it touches the movie, with status 1, not killed by SIGPIPE.
TEST_F(FileIdentity, ClosedStandardOutputStopsBeforeTheMovieIsTouched) {
  SKIP_ON_WINDOWS("SIGPIPE is POSIX");
  struct Case {
    const char* name;
    Change change;
    bool hard_linked;
  };
  const Case cases[] = {
      {"a resize that replaces the movie", kLonger, false},
      {"a resize in place of a hard-linked movie", kShorter, true},
      {"a same-length change", kSameLength, false},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    const Bytes movie = MakeMovie(kHead550x400, 4096);
    WriteFile(folder / "movie.swf", movie);
    std::vector<std::string> names = {"movie.swf"};
    if (c.hard_linked) {
      ASSERT_EQ(link((folder / "movie.swf").c_str(), (folder / "other.swf").c_str()), 0);
      names.push_back("other.swf");
    }
    RunOptions options;
    options.folder = folder.path();
    options.closed_stdout = true;
    const RunResult result = RunTool({c.change.argument, "movie.swf"}, options);
    EXPECT_EQ(result.signal, 0) << c.name;
    EXPECT_EQ(result.exit_status, 1) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    EXPECT_TRUE(SameBytes(ReadFile(folder / "movie.swf"), movie)) << c.name;
    EXPECT_EQ(ListFolder(folder.path()), names) << c.name;
  }
}

// The movie is synced, so a close that reports an error afterwards loses nothing: the run
// reports Done.
TEST_F(FileIdentity, FailingCloseAfterTheSyncIsNotAFailure) {
  REQUIRE_STRACE();
  struct Case {
    const char* name;
    Change change;
    bool hard_linked;
  };
  const Case cases[] = {
      {"a same-length change", kSameLength, false},
      {"a resize in place of a hard-linked movie", kLonger, true},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    const Bytes movie = MakeMovie(kHead550x400, 4096);
    WriteFile(folder / "movie.swf", movie);
    if (c.hard_linked) {
      ASSERT_EQ(link((folder / "movie.swf").c_str(), (folder / "other.swf").c_str()), 0);
    }
    RunOptions options;
    options.folder = folder.path();
    // Every close of the movie fails, the last one after the sync included.
    StraceRun run({c.change.argument, "movie.swf"}, options,
                  Strace{{Injection{"close", 1, "error=EIO", true}}, folder / "movie.swf"});
    const RunResult result = run.Finish();
    EXPECT_EQ(result.out, GeneratedLine(c.change.fields) + kDone) << c.name << "\n" << run.Log();
    EXPECT_EQ(result.exit_status, 0) << c.name;
    EXPECT_TRUE(SameBytes(ReadFile(folder / "movie.swf"), WithFrameFields(movie, c.change.fields)))
        << c.name;
  }
}

// Another writer, ignoring the lock, changes the movie once its body has been copied into the
// new one: the new movie would lose that change, so it is not put in place.
TEST_F(FileIdentity, MovieChangedWhileCopiedIsNotReplaced) {
  REQUIRE_STRACE();
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"bytes appended",
       [](const std::string& path) {
         const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         EXPECT_EQ(write(fd, "appended by another writer", 26), 26);
         close(fd);
       }},
      {"bytes of the body overwritten, size kept, modification time moved",
       [](const std::string& path) {
         const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
         EXPECT_EQ(pwrite(fd, "overwritten", 11, 1000), 11);
         struct stat status {};
         fstat(fd, &status);
         const timespec times[2] = {status.st_atim, {status.st_mtim.tv_sec + 10, 0}};
         futimens(fd, times);
         close(fd);
       }},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    const std::string path = folder / "movie.swf";
    WriteFile(path, MakeMovie(kHead550x400, 64 * 1024));
    RunOptions options;
    options.folder = folder.path();
    StraceRun run({kLonger.argument, "movie.swf"}, options,
                  Strace{{Injection{"copy_file_range", 1, kHold}}, path});
    ASSERT_TRUE(run.WaitForHold()) << c.name << "\n" << run.Log();
    c.change(path);
    const Bytes changed = ReadFile(path);
    const RunResult result = run.Finish();
    EXPECT_EQ(result.out, GeneratedLine(kLonger.fields) + CouldNot("read", "movie.swf")) << c.name;
    EXPECT_EQ(result.exit_status, 1) << c.name;
    EXPECT_TRUE(SameBytes(ReadFile(path), changed)) << c.name;
    EXPECT_EQ(ListFolder(folder.path()), std::vector<std::string>{"movie.swf"}) << c.name;
  }
}

}  // namespace
