// Runs Kestrune-info --check --json on arbitrary file contents, through a real file, and checks
// what it says: one JSON line with either the twenty-two keys of a movie or just file and error,
// the status 0 exactly when the movie was read and no problem was found, and the file
// untouched. Then Kestrune-unpack runs on the same file, and the two must agree on every
// compressed movie, both ways: a movie Kestrune-info finds whole unpacks, and a movie that
// unpacks is whole for Kestrune-info but for what its tags show (its head decoder and --check
// take it). What Kestrune-info then says of the uncompressed movie is what it said of the
// compressed one, but for the signature and the size: the same first frame, the same tags and
// the same problems. The uncompressed movie is then packed by Kestrune-pack, with zlib and, from
// version 13 on, with LZMA, and each packed movie must read as the uncompressed one did. Without
// --check, the first frame's keys are those --check gave: the first frame is read the same way
// whether or not the whole body is decoded.
//
// Before that, Kestrune-info runs once more on a command line that the input's first byte picks
// (see CommandLine below): --json or not, --check or not, the movie named once or twice, a
// --threads N, the options before or after the movie, --help, --version, an unknown option.
// Named twice, the movie's lines are said twice; --threads changes nothing of what is said; for
// the same --json and --check, the lines and the status are those of a run with just them and
// the movie; --help, --version, an unknown option and a refused --threads only answer.
//
// Input: the byte that picks the command line, then the movie.
#include <unistd.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_files.h"
#include "fuzz/fuzzer_signals.h"
#include "tool/companion_options.h"
#include "tool/info_options.h"
#include "tool/pack_options.h"
#include "tool/unpack_options.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  HoldEndingSignals();
  return 0;
}

namespace {

struct Said {
  std::string out;
  int status = 1;
};

Said RunInfoOn(const std::vector<std::string>& words) {
  std::vector<const char*> argv = {"Kestrune-info"};
  for (const std::string& word : words) {
    argv.push_back(word.c_str());
  }
  argv.push_back(nullptr);
  std::ostringstream out;
  Said said;
  {
    const FuzzerSignalsKept kept;
    said.status = InfoMain(static_cast<int>(argv.size() - 1), argv.data(), out);
  }
  said.out = out.str();
  return said;
}

// The line with each \udcXY escape (a byte that is not UTF-8, written as Python's
// surrogateescape reads it back) turned into the text "\udcXY", which a strict JSON parser takes.
std::string WithoutLoneSurrogates(const std::string& line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\' || i + 1 == line.size()) {
      out += line[i];
      continue;
    }
    const bool surrogate = line.compare(i + 1, 3, "udc") == 0 ||
                           line.compare(i + 1, 3, "udd") == 0 ||
                           line.compare(i + 1, 3, "ude") == 0 || line.compare(i + 1, 3, "udf") == 0;
    out += surrogate ? "\\\\" : line.substr(i, 2);
    i += surrogate ? 0 : 1;
  }
  return out;
}

// Kestrune-info --check --json on path: its one JSON line, checked, and its status.
nlohmann::json Info(const std::string& path, int& status) {
  const Said said = RunInfoOn({"--check", "--json", path});
  status = said.status;
  const std::string& line = said.out;
  Check(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1);
  nlohmann::json object = nlohmann::json::parse(WithoutLoneSurrogates(line));
  Check(object.at("file") == path);
  const bool read = !object.contains("error");
  Check(object.size() == (read ? 22u : 2u));
  Check(status == (read && object.at("problems").empty() ? 0 : 1));
  return object;
}

constexpr const char* kThreadChoices[] = {"", "1", "3", "0"};

constexpr const char* kFirstFrameKeys[] = {"background", "file_attributes", "metadata",
                                           "script_limits", "protected"};

// The problems that a movie's tags show, which no decoder looks for.
bool IsTagProblem(const nlohmann::json& problem) {
  return problem == "tag_past_end" || problem == "no_end_tag" ||
         problem == "as3_flag_without_abc" || problem == "abc_without_as3_flag";
}

// Kestrune-info --json without --check on path: its first frame must be the one --check read.
void CheckFirstFrameWithoutCheck(const std::string& path, const nlohmann::json& checked) {
  const Said said = RunInfoOn({"--json", path});
  const nlohmann::json object = nlohmann::json::parse(WithoutLoneSurrogates(said.out));
  Check(object.contains("error") == checked.contains("error"));
  if (object.contains("error")) {
    return;
  }
  for (const char* key : kFirstFrameKeys) {
    Check(object.at(key) == checked.at(key));
  }
}

// Runs a program's main on the movie at path, with options before it; its status.
int RunProgramOn(int (*main)(int, const char* const*, std::ostream&, FileSystem&),
                 const char* program, const std::vector<std::string>& options,
                 const std::string& path) {
  std::vector<const char*> argv = {program};
  for (const std::string& option : options) {
    argv.push_back(option.c_str());
  }
  argv.push_back(path.c_str());
  argv.push_back(nullptr);
  std::ostringstream out;
  const FuzzerSignalsKept kept;
  return main(static_cast<int>(argv.size() - 1), argv.data(), out, SystemFileSystem());
}

// The uncompressed movie at path packed each way Kestrune-pack may pack it: each must read as
// the uncompressed movie did, fws, but for its signature and size.
void CheckPackedForms(const std::string& path, const nlohmann::json& fws) {
  const Bytes uncompressed = ReadWhole(path);
  const std::string packed = Folder() + "/packed.swf";
  for (const bool lzma : {false, true}) {
    WriteWhole(packed, uncompressed);
    const int status = RunProgramOn(
        PackMain, "Kestrune-pack",
        lzma ? std::vector<std::string>{"--lzma"} : std::vector<std::string>{}, packed);
    if (status != 0) {
      continue;  // refused: a Version too early for the compression
    }
    int packed_status = 1;
    nlohmann::json expected = fws;
    nlohmann::json read = Info(packed, packed_status);
    expected["file"] = packed;
    expected["signature"] = lzma ? "ZWS" : "CWS";
    expected["file_size"] = read.at("file_size");
    Check(read == expected);
  }
  unlink(packed.c_str());
}

// The command line that the input's first byte picks, bit by bit:
//   bit 0    --json
//   bit 1    --check
//   bit 2    the movie named twice
//   bits 3-4 no --threads, --threads 1, --threads 3, or --threads 0 (refused)
//   bits 5-6 the options before the movie, after it, and --help or --version at the end
//   bit 7    an option Kestrune-info does not know, at the end
struct CommandLine {
  bool json = false;
  bool check = false;
  int copies = 1;
  std::string threads;  // empty: none
  bool options_last = false;
  bool help = false;
  bool version = false;
  bool unknown = false;

  explicit CommandLine(std::uint8_t byte)
      : json((byte & 1u) != 0),
        check((byte & 2u) != 0),
        copies((byte & 4u) != 0 ? 2 : 1),
        threads(kThreadChoices[(byte >> 3) & 3u]),
        options_last(((byte >> 5) & 3u) == 1),
        help(((byte >> 5) & 3u) == 2),
        version(((byte >> 5) & 3u) == 3),
        unknown((byte & 128u) != 0) {}

  std::vector<std::string> Words(const std::string& path) const {
    std::vector<std::string> options;
    if (json) {
      options.emplace_back("--json");
    }
    if (check) {
      options.emplace_back("--check");
    }
    if (!threads.empty()) {
      options.insert(options.end(), {"--threads", threads});
    }
    std::vector<std::string> words(copies, path);
    words.insert(options_last ? words.end() : words.begin(), options.begin(), options.end());
    if (help || version) {
      words.emplace_back(help ? "--help" : "--version");
    }
    if (unknown) {
      words.emplace_back("--lzma");
    }
    return words;
  }
};

bool StartsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Runs Kestrune-info on the command line that byte picks, and checks what it says against a run
// with just its --json and --check and the movie; reference is what --check --json said.
void CheckCommandLine(std::uint8_t byte, const std::string& path, int reference_status) {
  const CommandLine line(byte);
  const Said said = RunInfoOn(line.Words(path));
  // --help and --version come before the unknown option, and win over it.
  if (line.unknown && !(line.help || line.version)) {
    Check(StartsWith(said.out, "Kestrune-info: Syntax: Kestrune-info "));
    Check(EndsWith(said.out, "\nKestrune-info: Unknown option \"--lzma\".\n"));
    Check(said.status == 1);
    return;
  }
  if (line.help || line.version) {
    const std::string end = std::string(ProjectVersion()) + "\n";
    Check(StartsWith(said.out, line.help ? "Syntax: Kestrune-info " : "Kestrune-info (Kestrune) "));
    Check(line.help || (said.out.size() > end.size() &&
                        said.out.compare(said.out.size() - end.size(), end.size(), end) == 0));
    Check(said.status == 0);
    return;
  }
  if (line.threads == "0") {
    Check(said.out == std::string("Kestrune-info: ") + kThreadsRefused);
    Check(said.status == 1);
    return;
  }
  CommandLine plain(0);
  plain.json = line.json;
  plain.check = line.check;
  const Said once = RunInfoOn(plain.Words(path));
  Check(said.out == (line.copies == 2 ? once.out + once.out : once.out));
  Check(said.status == once.status);
  if (line.check) {
    Check(once.status == reference_status);
  }
  std::size_t start = 0;
  while (!line.json && start < once.out.size()) {
    Check(StartsWith(once.out.substr(start), "Kestrune-info: "));
    start = once.out.find('\n', start);
    Check(start != std::string::npos);
    ++start;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const Bytes movie(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string path = Folder() + "/movie.swf";
  WriteWhole(path, movie);
  int info_status = 1;
  const nlohmann::json info = Info(path, info_status);
  CheckCommandLine(data[0], path, info_status);
  CheckFirstFrameWithoutCheck(path, info);
  Check(ReadWhole(path) == movie);
  const int unpack_status = RunProgramOn(UnpackMain, "Kestrune-unpack", {}, path);

  const bool compressed =
      movie.size() >= 8 && (movie.compare(0, 3, "CWS") == 0 || movie.compare(0, 3, "ZWS") == 0);
  if (compressed && info_status == 0) {
    Check(unpack_status == 0);
  }
  if (compressed && unpack_status == 0) {
    for (const nlohmann::json& problem : info.at("problems")) {
      Check(IsTagProblem(problem));
    }
    int fws_status = 1;
    const nlohmann::json fws = Info(path, fws_status);
    nlohmann::json expected = info;
    expected["signature"] = "FWS";
    expected["file_size"] = info.at("file_length");
    Check(fws_status == info_status && fws == expected);
    CheckPackedForms(path, fws);
  }
  unlink(path.c_str());
  return 0;
}
