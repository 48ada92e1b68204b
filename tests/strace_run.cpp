#include "strace_run.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

const char* const kHold = "signal=SIGSTOP";

namespace {

std::string Listed(const std::vector<std::string>& words, const char* separator) {
  std::string list;
  for (const std::string& word : words) {
    list += (list.empty() ? "" : separator) + word;
  }
  return list;
}

std::string WhenOf(const Injection& injection) {
  return std::to_string(injection.nth) + (injection.and_after ? "+" : "");
}

// The tool's command line under strace: -f so that the log gives each line its process id, -y
// so that it names the file behind each descriptor.
RunOptions UnderStrace(const RunOptions& options, const Strace& strace, const std::string& log) {
  std::vector<std::string> calls = strace.traced;
  std::vector<std::string> command = {"strace", "-f", "-qq", "-y", "-o", log};
  if (!strace.file.empty()) {
    command.insert(command.end(), {"-P", strace.file});
  }
  for (const std::string& file : strace.more_files) {
    command.insert(command.end(), {"-P", file});
  }
  for (const Injection& injection : strace.injections) {
    calls.push_back(injection.call);
    command.insert(command.end(), {"-e", "inject=" + injection.call + ":" + injection.action +
                                             ":when=" + WhenOf(injection)});
  }
  command.insert(command.end(), {"-e", "trace=" + Listed(calls, ",")});
  RunOptions run = options;
  run.wrapper.insert(run.wrapper.begin(), command.begin(), command.end());
  // LeakSanitizer cannot run under a tracer; the other tests look for leaks.
  run.environment.push_back("ASAN_OPTIONS=detect_leaks=0");
  return run;
}

bool StartsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A line of the log: the process id, then what strace saw, a call ("pread64(3</...>, ...) = 27"),
// a signal ("--- SIGINT {...} ---") or the end of the process ("+++ killed by SIGKILL +++").
struct LogLine {
  pid_t pid = -1;
  std::string text;
};

LogLine Parsed(const std::string& line) {
  const std::size_t digits = line.find_first_not_of("0123456789");
  const std::size_t text = line.find_first_not_of(' ', digits);
  if (digits == 0 || digits == std::string::npos || text == std::string::npos) {
    return LogLine{};
  }
  return LogLine{static_cast<pid_t>(std::stol(line.substr(0, digits))), line.substr(text)};
}

bool IsCall(const std::string& text) {
  return !StartsWith(text, "---") && !StartsWith(text, "+++") && !StartsWith(text, "<...");
}

// How often the log shows the injection fired. strace marks an injected error or return value
// "(INJECTED)" on the call's line; an injected signal shows, right after the call, as a signal
// that the kernel sent (si_code=SI_KERNEL), or for SIGKILL as the process killed there.
// The lines of the calls at which the injection fired.
std::vector<std::string> CallsFiredAt(const std::vector<std::string>& lines,
                                      const Injection& injection) {
  const std::string call = injection.call + "(";
  const bool signal = StartsWith(injection.action, "signal=");
  const std::string name = signal ? injection.action.substr(7) : "";
  const std::string sent = "--- " + name + " {si_signo=" + name + ", si_code=SI_KERNEL";
  std::map<pid_t, std::string> last_call;
  std::vector<std::string> fired;
  for (const std::string& line : lines) {
    const LogLine entry = Parsed(line);
    if (IsCall(entry.text)) {
      last_call[entry.pid] = entry.text;
      if (!signal && StartsWith(entry.text, call) && EndsWith(entry.text, "(INJECTED)")) {
        fired.push_back(entry.text);
      }
      continue;
    }
    const auto before = last_call.find(entry.pid);
    if (signal && before != last_call.end() && StartsWith(before->second, call) &&
        (StartsWith(entry.text, sent) ||
         (name == "SIGKILL" && entry.text == "+++ killed by SIGKILL +++"))) {
      fired.push_back(before->second);
      last_call.erase(before);
    }
  }
  return fired;
}

// The log's path. A run as another user has strace write it as that user, so its folder lets
// every user in.
std::string LogIn(const TempFolder& logs, const RunOptions& options) {
  if (options.user >= 0) {
    chmod(logs.path().c_str(), 0777);
  }
  return logs / "strace.log";
}

}  // namespace

StraceRun::StraceRun(const std::vector<std::string>& args, const RunOptions& options,
                     const Strace& strace)
    : StraceRun("Kestrune", args, options, strace) {}

StraceRun::StraceRun(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options, const Strace& strace)
    : program_(program),
      args_(args),
      strace_(strace),
      log_(LogIn(logs_, options)),
      run_(program, args, UnderStrace(options, strace, log_)) {}

StraceRun::~StraceRun() {
  Finish();
}

bool StraceRun::Holds() const {
  for (const Injection& injection : strace_.injections) {
    if (injection.action == kHold) {
      return true;
    }
  }
  return false;
}

bool StraceRun::WaitForHold() {
  while (held_ < 0) {
    // Whether the run had ended is taken before the log is read, so that a stop it logged
    // before it ended is still found.
    const bool ended = run_.Ended();
    for (const std::string& line : LogLines()) {
      const LogLine entry = Parsed(line);
      if (entry.text != "--- stopped by SIGSTOP ---") {
        continue;
      }
      // strace logs the stop once the tool is in it; the state shows it still is.
      const char state = ProcessState(entry.pid);
      if (state == 't' || state == 'T') {
        held_ = entry.pid;
      }
    }
    if (held_ < 0 && ended) {
      return false;
    }
    if (held_ < 0) {
      usleep(1000);
    }
  }
  return true;
}

RunResult StraceRun::Finish() {
  if (finished_) {
    return result_;
  }
  finished_ = true;
  if (Holds() && WaitForHold()) {
    kill(held_, SIGCONT);
  }
  result_ = run_.Finish();
  const std::vector<std::string> lines = LogLines();
  for (const Injection& injection : strace_.injections) {
    if (CallsFiredAt(lines, injection).empty()) {
      ADD_FAILURE() << "strace did not inject " << injection.action << " at " << injection.call
                    << " " << WhenOf(injection) << " into " << program_ << " " << Listed(args_, " ")
                    << ": the call never came, and the run proves nothing. Its log:\n"
                    << Log();
    }
  }
  return result_;
}

std::vector<std::string> StraceRun::LogLines() const {
  std::ifstream file(log_);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::string StraceRun::FiredAt(const Injection& injection) const {
  const std::vector<std::string> fired = CallsFiredAt(LogLines(), injection);
  return fired.empty() ? std::string() : fired.front();
}

std::string StraceRun::Log() const {
  std::ifstream file(log_);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}
