// Runs Kestrune-info --check --json on arbitrary file contents, through a real file, and checks
// what it says: one JSON line with either the fourteen keys of a movie or just file and error,
// the status 0 exactly when the movie was read and no problem was found, and the file
// untouched. Then Kestrune-unpack runs on the same file, and the two must agree on every
// compressed movie, both ways: a movie Kestrune-info finds whole unpacks, and a movie that
// unpacks is whole for Kestrune-info (its head decoder and --check take it). What Kestrune-info
// then says of the uncompressed movie is what it said of the compressed one, but for the
// signature and the size: the head decoder saw the first bytes the whole decoder wrote.
//
// Input: the movie.
#include <unistd.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "fuzz/fuzz_files.h"
#include "fuzz/fuzzer_signals.h"
#include "tool/info_options.h"
#include "tool/unpack_options.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  HoldEndingSignals();
  return 0;
}

namespace {

// Kestrune-info --check --json on path: its one JSON line, checked, and its status.
nlohmann::json Info(const std::string& path, int& status) {
  const char* argv[] = {"Kestrune-info", "--check", "--json", path.c_str(), nullptr};
  std::ostringstream out;
  {
    const FuzzerSignalsKept kept;
    status = InfoMain(4, argv, out);
  }
  const std::string line = out.str();
  Check(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1);
  nlohmann::json object = nlohmann::json::parse(line);
  Check(object.at("file") == path);
  const bool read = !object.contains("error");
  Check(object.size() == (read ? 14u : 2u));
  Check(status == (read && object.at("problems").empty() ? 0 : 1));
  return object;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes movie(reinterpret_cast<const char*>(data), size);
  const std::string path = Folder() + "/movie.swf";
  WriteWhole(path, movie);
  int info_status = 1;
  const nlohmann::json info = Info(path, info_status);
  Check(ReadWhole(path) == movie);
  const char* unpack_argv[] = {"Kestrune-unpack", path.c_str(), nullptr};
  std::ostringstream unpack_out;
  int unpack_status = 1;
  {
    const FuzzerSignalsKept kept;
    unpack_status = UnpackMain(2, unpack_argv, unpack_out);
  }

  const bool compressed =
      size >= 8 && (movie.compare(0, 3, "CWS") == 0 || movie.compare(0, 3, "ZWS") == 0);
  if (compressed && info_status == 0) {
    Check(unpack_status == 0);
  }
  if (compressed && unpack_status == 0) {
    Check(info_status == 0);
    int fws_status = 1;
    const nlohmann::json fws = Info(path, fws_status);
    nlohmann::json expected = info;
    expected["signature"] = "FWS";
    expected["file_size"] = info.at("file_length");
    Check(fws_status == info_status && fws == expected);
  }
  unlink(path.c_str());
  return 0;
}
