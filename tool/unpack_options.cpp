/*
 * Describes the program's help and turns its arguments into the settings of a run. The reading is
 * left to the shared one-movie reader, whose result is copied over and then adjusted for the one
 * case where a movie's name may be absent. The process is prepared before anything else, as the
 * run expects of its file system.
 */
#include "tool/unpack_options.h"

namespace {

constexpr char kRecoverOption[] = "--recover";

}  // namespace

CompanionProgram UnpackProgram() {
  return {"Kestrune-unpack",
          "[--recover] filename.swf",
          "Turns the compressed (CWS or ZWS) SWF movie filename.swf, in place, into the\n"
          "uncompressed (FWS) movie it holds. Kestrune-pack compresses it again.\n"
          "On a terminal, a run longer than a second shows its progress on standard error.\n",
          {{kRecoverOption,
            "only put back what an interrupted run left half rewritten; with no movie, list the "
            "state folder's journals and remove those no movie needs"}}};
}

Command<UnpackSettings> ParseUnpackCommandLine(int argc, const char* const argv[]) {
  const OneMovieLine line = ReadOneMovieLine(argc, argv, {kRecoverOption}, 0);
  Command<UnpackSettings> command;
  command.verdict = line.verdict;
  command.unknown_option = line.unknown_option;
  command.settings.path = line.path;
  // The flags follow the order of the option list passed above, so index 0 is --recover; the list
  // may be empty, which is checked first.
  command.settings.recover = !line.flags.empty() && line.flags[0];
  // --recover alone tidies the state folder.
  if (command.settings.recover && line.only_name_missing) {
    command.verdict = Verdict::kRun;
  }
  return command;
}

int UnpackMain(int argc, const char* const argv[], std::ostream& out, FileSystem& fs) {
  fs.process().PrepareProcess();
  return RunOrAnswer(UnpackProgram(), ParseUnpackCommandLine(argc, argv), out,
                     [&](const UnpackSettings& settings) { return RunUnpack(settings, out, fs); });
}
