#include "tool/pack_options.h"

#include "swf/compression.h"
#include "swf/parallel_deflate.h"

namespace {

constexpr char kLzmaOption[] = "--lzma";

}  // namespace

CompanionProgram PackProgram() {
  return {"Kestrune-pack",
          "[--lzma] [--threads N] filename.swf",
          "Compresses the uncompressed (FWS) SWF movie filename.swf in place: with zlib into a\n"
          "CWS movie, or with --lzma into a ZWS movie. Kestrune-unpack turns it back.\n"
          "On a terminal, a run longer than a second shows its progress on standard error.\n",
          {{kLzmaOption, "compress with LZMA (a ZWS movie, SWF 13 and later) instead of zlib"},
           {"-T N, --threads N", "deflate on N threads, 1 to 256 (default: one per processor)"}}};
}

Command<PackSettings> ParsePackCommandLine(int argc, const char* const argv[]) {
  Command<PackSettings> command;
  command.verdict = FirstAnswer(argc, argv);
  if (command.verdict != Verdict::kRun) {
    return command;
  }
  PackSettings& settings = command.settings;
  bool lzma_given = false;
  bool threads_given = false;
  bool threads_refused = false;
  bool misplaced = false;  // an option after the name, one given twice, or a second name
  ArgumentReader reader(argc, argv, {kLzmaOption}, kMostDeflateThreads);
  Argument argument;
  while (reader.Next(argument)) {
    // An option after the movie's name, or given twice, is a usage error, whatever its value.
    const bool after_name = settings.path != nullptr;
    switch (argument.kind) {
      case ArgumentKind::kName:
        misplaced = misplaced || after_name;
        settings.path = *argument.where;
        break;
      case ArgumentKind::kEndOfOptions:
        break;
      case ArgumentKind::kFlag:
        misplaced = misplaced || after_name || lzma_given;
        lzma_given = true;
        settings.compression = Compression::kLzma;
        break;
      case ArgumentKind::kThreads:
        if (after_name || threads_given) {
          misplaced = true;
        } else if (argument.threads == 0) {
          threads_refused = true;
        }
        threads_given = true;
        settings.threads = argument.threads;
        break;
      case ArgumentKind::kUnknown:
        if (command.unknown_option == nullptr) {
          command.unknown_option = *argument.where;
        }
        break;
    }
  }
  if (command.unknown_option != nullptr) {
    command.verdict = Verdict::kUnknownOption;
  } else if (threads_refused) {
    command.verdict = Verdict::kThreadsRefused;
  } else if (misplaced || settings.path == nullptr) {
    command.verdict = Verdict::kSyntaxError;
  }
  return command;
}

int PackMain(int argc, const char* const argv[], std::ostream& out, FileSystem& fs) {
  fs.process().PrepareProcess();
  const Command<PackSettings> command = ParsePackCommandLine(argc, argv);
  if (command.verdict != Verdict::kRun) {
    return Answer(PackProgram(), command.verdict, command.unknown_option, out);
  }
  return RunPack(command.settings, out, fs);
}
