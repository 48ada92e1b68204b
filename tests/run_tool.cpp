#include "run_tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

const char* WindowsExecutable() {
  const char* path = std::getenv("KESTRUNE_WINDOWS_EXE");
  return path != nullptr && *path != '\0' ? path : nullptr;
}

// Console output in text mode ends each line in CR LF on Windows. Turns that back into line
// feeds, marking any bare line feed so that comparisons catch it.
std::string WithLineFeeds(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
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
  return TargetIsWindows() ? WindowsExecutable() : KESTRUNE_EXECUTABLE;
}

namespace {

void ReadBoth(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buffer[4096];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

}  // namespace

RunResult RunCommand(const std::vector<std::string>& command, const RunOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (!options.folder.empty() && chdir(options.folder.c_str()) != 0) {
      _exit(126);
    }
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
    for (const std::string& setting : options.environment) {
      putenv(const_cast<char*>(setting.c_str()));
    }
    signal(SIGXFSZ, options.ignore_sigxfsz ? SIG_IGN : SIG_DFL);
    std::vector<char*> argv;
    for (const std::string& word : command) {
      argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult result;
  ReadBoth(out_pipe[0], err_pipe[0], result.out, result.err);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

RunResult RunTool(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> command = options.wrapper;
  RunOptions run = options;
  if (TargetIsWindows()) {
    command.push_back(KESTRUNE_WINE);
    run.environment.push_back("WINEDEBUG=-all");
  }
  command.push_back(ToolPath());
  command.insert(command.end(), args.begin(), args.end());
  RunResult result = RunCommand(command, run);
  if (TargetIsWindows()) {
    result.out = WithLineFeeds(result.out);
  }
  return result;
}

bool CommandExists(const std::string& name) {
  return RunCommand({"sh", "-c", "command -v " + name}, RunOptions{}).exit_status == 0;
}

TempFolder::TempFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kestrune-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
  chmod(path_.c_str(), 0755);
}

TempFolder::~TempFolder() {
  RunCommand({"rm", "-rf", path_}, RunOptions{});
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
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
  std::sort(names.begin(), names.end());
  return names;
}

ino_t InodeOf(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

Bytes MakeMovie(const Bytes& head, std::size_t total_size) {
  Bytes movie = head;
  for (std::size_t i = movie.size(); i < total_size; ++i) {
    movie.push_back(static_cast<std::uint8_t>(i * 7 + 3));
  }
  movie.resize(total_size);
  return movie;
}

Bytes Spliced(const Bytes& old_movie, std::uint32_t file_length, const Bytes& fields,
              std::size_t body_offset) {
  Bytes out(old_movie.begin(), old_movie.begin() + 8);
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<std::uint8_t>(file_length >> (8 * i));
  }
  out.insert(out.end(), fields.begin(), fields.end());
  out.insert(out.end(), old_movie.begin() + static_cast<std::ptrdiff_t>(body_offset),
             old_movie.end());
  return out;
}

std::string GeneratedLine(const Bytes& fields) {
  std::string line = "Kestrune: Generated";
  char hex[4];
  for (std::uint8_t byte : fields) {
    std::snprintf(hex, sizeof hex, " %02X", byte);
    line += hex;
  }
  return line + "\n";
}
