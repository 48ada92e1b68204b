/*
 * Turns the arguments into PackSettings and starts the packer with them. PackMain gives
 * RunOrAnswer the help text, the parsed command and a callback that passes the settings, out and
 * fs to RunPack.
 */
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
  const OneMovieLine line = ReadOneMovieLine(argc, argv, {kLzmaOption}, kMostDeflateThreads);
  Command<PackSettings> command;
  command.verdict = line.verdict;
  command.unknown_option = line.unknown_option;
  command.settings.path = line.path;
  // flags[0] belongs to kLzmaOption, the only flag listed above; without it the settings keep
  // their default, zlib.
  if (!line.flags.empty() && line.flags[0]) {
    command.settings.compression = Compression::kLzma;
  }
  // For 0, RunPack takes one thread per processor, up to kMostDeflateThreads.
  command.settings.threads = line.threads;
  return command;
}

int PackMain(int argc, const char* const argv[], std::ostream& out, FileSystem& fs) {
  // Comes first because RunPack expects the process of fs to be prepared already.
  fs.process().PrepareProcess();
  return RunOrAnswer(PackProgram(), ParsePackCommandLine(argc, argv), out,
                     [&](const PackSettings& settings) { return RunPack(settings, out, fs); });
}
