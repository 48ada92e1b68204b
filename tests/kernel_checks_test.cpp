// What the file policy checks on the real kernel before it trusts a step: a change that another
// program makes where the clock cannot show it, and a hard-linked movie that an overlay file
// system would copy up, away from its links, as it is opened for writing.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "movies.h"
#include "run_tool.h"
#include "strace_run.h"

namespace {

const std::string kMovie = "m.swf";

RunOptions In(const std::string& folder, const TempFolder& temp, const StateHome& state) {
  RunOptions options;
  options.folder = folder;
  options.environment = {"TMPDIR=" + temp.path(), state.Setting()};
  return options;
}

// Sets the file's modification time, as a program that restores it after a write would.
void SetModified(const std::string& path, const struct timespec& when) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, when};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

struct timespec ModifiedOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mtim;
}

// On ext4 with 128-byte inodes every time is a whole second; a movie whose time is now (or
// later, as after a clock's step back) cannot show by its time a write of the same size that
// another program makes during the run. The movie's content shows it, and it is not replaced.
TEST(KernelChecks, AChangeTheClockCannotShowIsFoundByTheContent) {
  REQUIRE_STRACE();
  ScratchDisk disk(kExt4WholeSeconds);
  if (!disk.mounted()) {
    GTEST_SKIP() << disk.skip_reason();
  }
  struct Case {
    const char* name;
    bool hard_linked;  // rewritten over itself; else replaced by a new file
  };
  for (const Case& c : {Case{"replaced", false}, Case{"rewritten over itself", true}}) {
    TempFolder temp;
    StateHome state;
    const std::string movie_path = disk / kMovie;
    const Bytes movie = MakeMovie(kHead550x400, 64 * 1024);
    WriteFile(movie_path, movie);
    if (c.hard_linked) {
      ASSERT_EQ(link(movie_path.c_str(), (disk / "l.swf").c_str()), 0);
    }
    // A time in whole seconds, a little ahead of the clock, so that no step of the clock during
    // the run can move the movie past it.
    const struct timespec ahead = {std::time(nullptr) + 30, 0};
    SetModified(movie_path, ahead);
    ASSERT_EQ(ModifiedOf(movie_path).tv_nsec, 0) << "not whole seconds";
    // Held at the new movie's first sync: the old movie has been read whole by then.
    StraceRun run({kLonger.argument, kMovie}, In(disk.path(), temp, state),
                  Strace{{Injection{"fsync", 1, kHold}}});
    ASSERT_TRUE(run.WaitForHold()) << c.name << "\n" << run.Log();
    Bytes theirs = movie;
    theirs[1000] ^= 0xFF;
    WriteFile(movie_path, theirs);
    SetModified(movie_path, ahead);
    ASSERT_EQ(ModifiedOf(movie_path).tv_sec, ahead.tv_sec) << c.name;
    const RunResult result = run.Finish();
    EXPECT_EQ(result.out, GeneratedLine(kLonger.fields) + "Kestrune: Couldn't read \"m.swf\".\n")
        << c.name;
    EXPECT_EQ(result.exit_status, 1) << c.name;
    EXPECT_EQ(ReadFile(movie_path), theirs) << c.name;
    EXPECT_EQ(state.Left(), std::vector<std::string>{}) << c.name;
    std::vector<std::string> names = {kMovie};
    if (c.hard_linked) {
      names = {"l.swf", kMovie};
    }
    std::vector<std::string> left = ListFolder(disk.path());
    EXPECT_EQ(left, names) << c.name;
    for (const std::string& name : names) {
      ASSERT_EQ(unlink((disk / name).c_str()), 0) << name;
    }
  }
}

// An overlay file system of its own, over a lower and an upper folder; where it cannot be
// mounted, skip_reason() says why.
class OverlayDisk {
 public:
  OverlayDisk() {
    for (const char* part : {"lower", "upper", "work", "merged"}) {
      mkdir((root_ / part).c_str(), 0755);
    }
    if (!IsRoot()) {
      skip_reason_ = "mounting an overlay file system needs root";
      return;
    }
    const std::string options =
        "lowerdir=" + lower() + ",upperdir=" + upper() + ",workdir=" + (root_ / "work");
    if (mount("overlay", merged().c_str(), "overlay", 0, options.c_str()) != 0) {
      skip_reason_ = "this machine cannot mount an overlay file system";
      return;
    }
    mounted_ = true;
  }
  ~OverlayDisk() {
    if (mounted_) {
      umount2(merged().c_str(), MNT_DETACH);
    }
  }
  OverlayDisk(const OverlayDisk&) = delete;
  OverlayDisk& operator=(const OverlayDisk&) = delete;
  std::string lower() const { return root_ / "lower"; }
  std::string upper() const { return root_ / "upper"; }
  std::string merged() const { return root_ / "merged"; }
  const std::string& skip_reason() const { return skip_reason_; }

 private:
  TempFolder root_;
  std::string skip_reason_;
  bool mounted_ = false;
};

TEST(KernelChecks, AHardLinkedMovieOfAnOverlayIsRefusedBeforeItIsCopiedUp) {
  SKIP_ON_WINDOWS("overlayfs is Linux's");
  // Its FileLength is its size, as Kestrune-pack requires.
  Bytes movie = MakeMovie(kHead550x400, 64 * 1024);
  for (int i = 0; i < 4; ++i) {
    movie[4 + i] = static_cast<std::uint8_t>(movie.size() >> (8 * i));
  }
  OverlayDisk overlay;
  WriteFile(overlay.lower() + "/" + kMovie, movie);
  ASSERT_EQ(link((overlay.lower() + "/" + kMovie).c_str(), (overlay.lower() + "/l.swf").c_str()),
            0);
  if (!overlay.skip_reason().empty()) {
    GTEST_SKIP() << overlay.skip_reason();
  }
  TempFolder temp;
  StateHome state;
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {"Kestrune",
       "Kestrune",
       {kLonger.argument, kMovie},
       GeneratedLine(kLonger.fields) + "Kestrune: Couldn't open \"m.swf\" for writing.\n"},
      {"Kestrune-pack",
       "Kestrune-pack",
       {kMovie},
       "Kestrune-pack: Couldn't open \"m.swf\" for writing.\n"},
  };
  for (const Case& c : cases) {
    const RunResult result = RunProgram(c.program, c.args, In(overlay.merged(), temp, state));
    EXPECT_EQ(result.out, c.out) << c.name;
    EXPECT_EQ(result.exit_status, 1) << c.name;
    // Nothing was copied up: both names still name the one file of the lower layer.
    EXPECT_EQ(ListFolder(overlay.upper()), std::vector<std::string>{}) << c.name;
    struct stat first {};
    struct stat second {};
    ASSERT_EQ(stat((overlay.merged() + "/" + kMovie).c_str(), &first), 0);
    ASSERT_EQ(stat((overlay.merged() + "/l.swf").c_str(), &second), 0);
    EXPECT_EQ(first.st_ino, second.st_ino) << c.name;
    EXPECT_EQ(first.st_nlink, 2u) << c.name;
    EXPECT_EQ(ReadFile(overlay.merged() + "/" + kMovie), movie) << c.name;
  }
}

}  // namespace
