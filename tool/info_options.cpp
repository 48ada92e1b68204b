/*
 * Turns the command line into the settings of a run and starts that run. ParseInfoCommandLine lets
 * FirstAnswer look at the line first, walks the arguments only if the verdict is still to run, and
 * then settles the verdict from what the walk found. InfoMain hands the result, with RunInfo as
 * the function to call, to RunOrAnswer.
 */
#include "tool/info_options.h"

#include <cstring>

namespace {

constexpr char kJsonOption[] = "--json";
constexpr char kCheckOption[] = "--check";

}  // namespace

CompanionProgram InfoProgram() {
  // The help gives the range of N in words, which must be kept in step with kMostReadingThreads,
  // the bound the parser hands to its reader.
  return {
      "Kestrune-info",
      "[--json] [--check] [--threads N] filename.swf...",
      "Prints what the header of each SWF movie says, one line per movie: the signature and\n"
      "version, the frame size in pixels, the frame rate, the frame count, the stored FileLength\n"
      "and the file's size; then what the tags of its first frame say (the background,\n"
      "FileAttributes, Metadata, ScriptLimits, Protect), looked for in the body's first MiB.\n"
      "Reads only the start of each movie and writes no file.\n"
      "Status 0 when every movie was read (and, with --check, is whole), 1 otherwise.\n",
      {{kJsonOption, "one JSON object per line instead"},
       {kCheckOption, "also decode the whole movie and every tag, and say whether it is whole"},
       {"-T N, --threads N", "read on at most N threads, 1 to 256 (default: one per processor)"}}};
}

Command<InfoSettings> ParseInfoCommandLine(int argc, const char* const argv[]) {
  Command<InfoSettings> command;
  command.verdict = FirstAnswer(argc, argv);
  // The settings are left at their defaults here and describe no run.
  if (command.verdict != Verdict::kRun) {
    return command;
  }
  InfoSettings& settings = command.settings;
  bool threads_refused = false;
  ArgumentReader reader(argc, argv, {kJsonOption, kCheckOption}, kMostReadingThreads);
  Argument argument;
  while (reader.Next(argument)) {
    switch (argument.kind) {
      case ArgumentKind::kName:
        settings.files.Add(argument.where);
        break;
      case ArgumentKind::kEndOfOptions:
        break;
      case ArgumentKind::kFlag:
        // The reader is given two flags, so one that is not --json must be --check; a third would
        // need its own test.
        if (std::strcmp(*argument.where, kJsonOption) == 0) {
          settings.json = true;
        } else {
          settings.check = true;
        }
        break;
      case ArgumentKind::kThreads:
        // A count of 0 marks a refused number. The refusal sticks, so a later valid --threads does
        // not undo it, and 0 cannot pass for the default of one per processor.
        threads_refused = threads_refused || argument.threads == 0;
        settings.threads = argument.threads;
        break;
      case ArgumentKind::kValued:   // none: they take no valued options
      case ArgumentKind::kUnknown:  // the reader keeps the first
        break;
    }
  }
  command.unknown_option = reader.first_unknown();
  command.verdict = VerdictOf(command.unknown_option, threads_refused, settings.files.empty());
  return command;
}

int InfoMain(int argc, const char* const argv[], std::ostream& out, FileSystem& fs) {
  // Comes before anything else because RunInfo expects a file system whose process is already
  // prepared.
  fs.process().PrepareProcess();
  return RunOrAnswer(InfoProgram(), ParseInfoCommandLine(argc, argv), out,
                     [&](const InfoSettings& settings) { return RunInfo(settings, out, fs); });
}
