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
            "only put back what an interrupted run left half rewritten; change nothing else"}}};
}

Command<UnpackSettings> ParseUnpackCommandLine(int argc, const char* const argv[]) {
  Command<UnpackSettings> command;
  command.verdict = FirstAnswer(argc, argv);
  if (command.verdict != Verdict::kRun) {
    return command;
  }
  UnpackSettings& settings = command.settings;
  bool misplaced = false;  // --recover after the name or twice, or a second name
  ArgumentReader reader(argc, argv, {kRecoverOption}, 0);
  Argument argument;
  while (reader.Next(argument)) {
    const bool after_name = settings.path != nullptr;
    switch (argument.kind) {
      case ArgumentKind::kName:
        misplaced = misplaced || after_name;
        settings.path = *argument.where;
        break;
      case ArgumentKind::kEndOfOptions:
        break;
      case ArgumentKind::kFlag:
        misplaced = misplaced || after_name || settings.recover;
        settings.recover = true;
        break;
      case ArgumentKind::kThreads:  // not read: this program takes no --threads
      case ArgumentKind::kUnknown:
        if (command.unknown_option == nullptr) {
          command.unknown_option = *argument.where;
        }
        break;
    }
  }
  if (command.unknown_option != nullptr) {
    command.verdict = Verdict::kUnknownOption;
  } else if (misplaced || settings.path == nullptr) {
    command.verdict = Verdict::kSyntaxError;
  }
  return command;
}

int UnpackMain(int argc, const char* const argv[], std::ostream& out, FileSystem& fs) {
  fs.process().PrepareProcess();
  const Command<UnpackSettings> command = ParseUnpackCommandLine(argc, argv);
  if (command.verdict != Verdict::kRun) {
    return Answer(UnpackProgram(), command.verdict, command.unknown_option, out);
  }
  return RunUnpack(command.settings, out, fs);
}
