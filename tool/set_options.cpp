/*
 * Turns an argument list into a verdict, settings and possibly a refusal message, then acts on
 * them. ParseSetCommandLine walks the arguments once, and ReadValue checks the text of each option
 * that takes a value. The verdict is settled after that walk, because it depends on the repeats,
 * refused thread counts and file names gathered on the way. SetMain prepares the process first,
 * then either prints the refusal or passes the command to RunOrAnswer, which gets RunSet as the
 * work to do.
 */
#include "tool/set_options.h"

#include <cstring>

#include "swf/frame_header.h"
#include "swf/parallel_deflate.h"
#include "tool/messages.h"
#include "tool/set_driver.h"

namespace {

constexpr char kProgram[] = "Kestrune-set";
constexpr char kSizeOption[] = "--size";
constexpr char kRateOption[] = "--rate";
constexpr char kBackgroundOption[] = "--background";
constexpr char kVersionOption[] = "--swf-version";
constexpr char kFixLengthOption[] = "--fix-length";
constexpr char kDryRunOption[] = "--dry-run";
constexpr char kDryRunShort[] = "-n";
constexpr char kJsonOption[] = "--json";

// The limit of 255 makes the cast to a byte lossless; version is left untouched when the text is
// refused.
bool ParseVersion(const char* text, std::uint8_t& version) {
  unsigned threads = 0;  // the same digits-only reading as a number of threads
  if (!ParseThreadCount(text, 255, threads)) {
    return false;
  }
  version = static_cast<std::uint8_t>(threads);
  return true;
}

// Reads the value of one of the options that take one into settings; the refusal when it is
// out of range or missing.
std::string ReadValue(const char* option, const char* value, SetSettings& settings) {
  // A missing value arrives as a null pointer, so the parsers below are given a string in either
  // case.
  const char* text = value != nullptr ? value : "";
  if (Is(option, kSizeOption)) {
    // Set before the text is parsed, so a refused value still counts as a change asked for; its
    // own message is then shown, not "Nothing to change".
    settings.set_size = true;
    return ParseStageSize(text, settings.width, settings.height)
               ? ""
               : "--size takes the stage's width and height in pixels, WxH, each from 1 to " +
                     std::to_string(kMaxFramePixels) + ".\n";
  }
  if (Is(option, kRateOption)) {
    settings.set_rate = true;
    return ParseFrameRate(text, settings.rate)
               ? ""
               : "--rate takes a frame rate from 0 to 255.99, such as 30 or 29.97.\n";
  }
  if (Is(option, kBackgroundOption)) {
    settings.set_background = true;
    return ParseRgbColour(text, settings.background)
               ? ""
               : "--background takes a colour as RRGGBB or #RRGGBB, such as 000000 for black.\n";
  }
  // Only --swf-version is left here, as the other three options given to TakeValues returned
  // above. A fifth one added there needs its own branch, or its value would be read as a version.
  settings.set_version = true;
  return ParseVersion(text, settings.version) ? ""
                                              : "--swf-version takes a version from 1 to 255.\n";
}

// Dry run, JSON and threads are left out: they shape the run but change no movie.
bool AsksForAChange(const SetSettings& settings) {
  return settings.set_size || settings.set_rate || settings.set_background ||
         settings.set_version || settings.fix_length;
}

}  // namespace

CompanionProgram SetProgram() {
  // Several option names are spelled out again in these texts, so renaming a constant above means
  // changing them here too.
  return {kProgram,
          "[options] filename.swf...",
          "Sets the frame size, frame rate and other header fields of each SWF movie, compressed\n"
          "or not, and keeps its form: an FWS movie stays FWS, a CWS stays CWS, a ZWS stays ZWS.\n"
          "Give at least one change. Each movie is done on its own, and reported on its own line.\n"
          "On a terminal, a run longer than a second shows its progress on standard error.\n",
          {{"--size WxH", "the stage's width and height in pixels, from its origin"},
           {"--rate FPS", "the frame rate, 0 to 255.99, to the nearest 1/256 (30, 29.97)"},
           {"--background RRGGBB", "the background colour (#RRGGBB too)"},
           {"--swf-version N", "the SWF version, 1 to 255 (13 or later for ZWS)"},
           {kFixLengthOption, "FileLength (and a ZWS movie's LZMA length) as the movie is"},
           {"-n, --dry-run", "say what each movie would become; write nothing"},
           {kJsonOption, "one JSON object per movie and line instead"},
           {"-T N, --threads N", "work on N threads, 1 to 256 (default: one per processor)"}}};
}

SetCommand ParseSetCommandLine(int argc, const char* const argv[]) {
  SetCommand parsed;
  Command<SetSettings>& command = parsed.command;
  command.verdict = FirstAnswer(argc, argv);
  if (command.verdict != Verdict::kRun) {
    return parsed;
  }
  SetSettings& settings = command.settings;
  bool threads_given = false;
  bool threads_refused = false;
  bool twice = false;
  std::vector<const char*> seen;
  ArgumentReader reader(argc, argv, {kFixLengthOption, kDryRunOption, kDryRunShort, kJsonOption},
                        kMostDeflateThreads);
  reader.TakeValues({kSizeOption, kRateOption, kBackgroundOption, kVersionOption});
  // -n and --dry-run are one option.
  const auto once = [&](const char* option) {
    // Both spellings are kept as --dry-run, so "-n --dry-run" counts as a repeat and the flag case
    // has one name to test.
    const char* name = Is(option, kDryRunShort) ? kDryRunOption : option;
    for (const char* earlier : seen) {
      twice = twice || Is(earlier, name);
    }
    seen.push_back(name);
    return name;
  };
  Argument argument;
  while (reader.Next(argument)) {
    switch (argument.kind) {
      case ArgumentKind::kName:
        settings.files.Add(argument.where);
        break;
      case ArgumentKind::kEndOfOptions:
        break;
      case ArgumentKind::kFlag: {
        const char* flag = once(*argument.where);
        settings.fix_length = settings.fix_length || Is(flag, kFixLengthOption);
        settings.dry_run = settings.dry_run || Is(flag, kDryRunOption);
        settings.json = settings.json || Is(flag, kJsonOption);
        break;
      }
      case ArgumentKind::kThreads:
        twice = twice || threads_given;
        threads_given = true;
        // A count of 0 marks a refused one. It is remembered separately, so a later good count
        // cannot hide it.
        threads_refused = threads_refused || argument.threads == 0;
        settings.threads = argument.threads;
        break;
      case ArgumentKind::kValued: {
        const std::string refusal = ReadValue(once(argument.option), argument.value, settings);
        // The first refusal wins: "--size 0x5 --rate 999" is answered about --size.
        if (parsed.refusal.empty()) {
          parsed.refusal = refusal;
        }
        break;
      }
      case ArgumentKind::kUnknown:  // the reader keeps the first
        break;
    }
  }
  command.unknown_option = reader.first_unknown();
  // A line without a file name gets the same verdict as one with a repeated option.
  command.verdict =
      VerdictOf(command.unknown_option, threads_refused, twice || settings.files.empty());
  // "-n a.swf" ends up here: valid as a command line, but with no change to try out.
  if (command.verdict == Verdict::kRun && parsed.refusal.empty() && !AsksForAChange(settings)) {
    parsed.refusal =
        "Nothing to change: give --size, --rate, --background, --swf-version or --fix-length.\n";
  }
  return parsed;
}

int SetMain(int argc, const char* const argv[], std::ostream& out, FileSystem& fs) {
  fs.process().PrepareProcess();
  const SetCommand parsed = ParseSetCommandLine(argc, argv);
  // A refusal matters only when the line would otherwise run; an unknown or repeated option is
  // answered by RunOrAnswer instead.
  if (parsed.command.verdict == Verdict::kRun && !parsed.refusal.empty()) {
    return Fail(out, kProgram, parsed.refusal);
  }
  return RunOrAnswer(SetProgram(), parsed.command, out,
                     [&](const SetSettings& settings) { return RunSet(settings, out, fs); });
}
