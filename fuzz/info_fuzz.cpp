// Runs Kestrune-info --check --json on arbitrary file contents, through a real file, and checks
// what it says: one JSON line with either the fourteen keys of a movie or just file and error,
// the status 0 exactly when the movie was read and no problem was found, and the file
// untouched. Then Kestrune-unpack runs on the same file as the judge of compressed movies: it
// unpacks every movie that Kestrune-info finds whole, and refuses every one it finds damaged.
//
// Input: the movie.
#include <unistd.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "fuzz/fuzz_files.h"
#include "fuzz/fuzzer_signals.h"
#include "tool/info_driver.h"
#include "tool/unpack_driver.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  HoldEndingSignals();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes movie(reinterpret_cast<const char*>(data), size);
  const std::string path = Folder() + "/movie.swf";
  WriteWhole(path, movie);
  const char* info_argv[] = {"Kestrune-info", "--check", "--json", path.c_str(), nullptr};
  const char* unpack_argv[] = {"Kestrune-unpack", path.c_str(), nullptr};
  std::ostringstream info_out;
  std::ostringstream unpack_out;
  int info_status = 1;
  int unpack_status = 1;
  {
    const FuzzerSignalsKept kept;
    info_status = RunInfo(4, info_argv, info_out);
  }
  Check(ReadWhole(path) == movie);
  {
    const FuzzerSignalsKept kept;
    unpack_status = RunUnpack(2, unpack_argv, unpack_out);
  }

  const std::string line = info_out.str();
  Check(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1);
  const nlohmann::json object = nlohmann::json::parse(line);
  Check(object.at("file") == path);
  const bool read = !object.contains("error");
  Check(object.size() == (read ? 14u : 2u));
  Check(info_status == (read && object.at("problems").empty() ? 0 : 1));

  const bool compressed =
      size >= 8 && (movie.compare(0, 3, "CWS") == 0 || movie.compare(0, 3, "ZWS") == 0);
  if (compressed && info_status == 0) {
    Check(unpack_status == 0);
  }
  if (compressed && unpack_status == 0 && info_status == 1) {
    // Unpacked whole, yet not read: only a body too short to hold the frame fields.
    Check(!read && object.at("error").get<std::string>().find("is not a complete SWF movie") !=
                       std::string::npos);
  }
  unlink(path.c_str());
  return 0;
}
