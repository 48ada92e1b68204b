// --help and --version as every companion program answers them, its usage errors, and how its
// command line is read one argument at a time.
#include "tool/companion_options.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// The first string of an option row is printed as it stands, so "--level N" carries its
// placeholder with it.
const CompanionProgram kProgram = {"Kestrune-try",
                                   "[--fast] [--level N] filename.swf",
                                   "Tries a movie.\n",
                                   {{"--fast", "go fast"}, {"--level N", "at level N"}}};

// Spelled out in full so that one changed word or space fails the test. The program's own rows
// come first, then the shared ones. The descriptions start 15 characters after the option does:
// "-V, --version" takes 13 and two spaces follow, so "--fast" gets nine spaces.
const std::string kHelp =
    "Syntax: Kestrune-try [--fast] [--level N] filename.swf\n"
    "Tries a movie.\n"
    "\n"
    "Options:\n"
    "  --fast         go fast\n"
    "  --level N      at level N\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the program's name and version and exit\n"
    "  --             end the options: every argument after it is a file name\n"
    "\n"
    "man Kestrune-try lists every message and status.\n";

// The number comes from the build's macro, so a new project version needs no edit here.
const std::string kVersion =
    std::string("Kestrune-try (Kestrune) ") + KESTRUNE_PROJECT_VERSION + "\n";

// Puts the program's name at index 0, as main's argv has it. The vector ends without a null
// pointer, so the code under test has to stop at the count it is given. It holds pointers alone:
// the strings must outlive it, which literals do.
std::vector<const char*> CommandLine(const std::vector<const char*>& args) {
  std::vector<const char*> argv = {"Kestrune-try"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

TEST(CompanionOptions, HelpAndVersionEndTheRunWithStatusZero) {
  struct Case {
    const char* name;
    std::vector<const char*> args;
    // False where FirstAnswer has to return kRun; out is then not looked at.
    bool answered;
    std::string out;
  };
  // The scan goes from the left and compares whole arguments, and "--" ends it. {"--level", "-V"}
  // is answered although a number belongs there, because FirstAnswer is not told which options
  // take a value. "-hV" and "--help=1" match nothing: short options are not bundled and a prefix
  // does not count.
  const Case cases[] = {
      {"--help", {"--help"}, true, kHelp},
      {"-h", {"-h"}, true, kHelp},
      {"--version", {"--version"}, true, kVersion},
      {"-V", {"-V"}, true, kVersion},
      {"after a file", {"movie.swf", "--version"}, true, kVersion},
      {"the first of them counts", {"--fast", "--version", "--help"}, true, kVersion},
      {"the first of the short ones counts", {"-h", "-V"}, true, kHelp},
      {"after an unknown option", {"-x", "--help"}, true, kHelp},
      {"where a number belongs", {"--level", "-V"}, true, kVersion},
      {"before --", {"-V", "--", "--help"}, true, kVersion},
      {"no argument", {}, false, ""},
      {"a file", {"movie.swf"}, false, ""},
      {"the program's own option", {"--fast", "movie.swf"}, false, ""},
      {"not quite --help", {"--helpme", "--Help", "-H", "-v", "-hV", "--help=1"}, false, ""},
      {"a file named so", {"./--help"}, false, ""},
      {"after --", {"--", "--help", "-V"}, false, ""},
  };
  for (const Case& c : cases) {
    const std::vector<const char*> argv = CommandLine(c.args);
    const Verdict verdict = FirstAnswer(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(verdict != Verdict::kRun, c.answered) << c.name;
    if (verdict == Verdict::kRun) {
      continue;
    }
    std::ostringstream out;
    // The null pointer is the unknown option, which neither of these verdicts has to name.
    EXPECT_EQ(Answer(kProgram, verdict, nullptr, out), 0) << c.name;
    EXPECT_EQ(out.str(), c.out) << c.name;
  }
}

// A stream without a buffer has its bad bit set from the start, so Answer can return 1 here only
// by looking at the stream's state after writing. Without that look a full disk would still end in
// status 0.
TEST(CompanionOptions, AnAnswerThatCannotBeWrittenFails) {
  for (const Verdict verdict : {Verdict::kHelp, Verdict::kVersion}) {
    std::ostream out(nullptr);  // every write fails
    EXPECT_EQ(Answer(kProgram, verdict, nullptr, out), 1)
        << (verdict == Verdict::kHelp ? "--help" : "--version");
  }
}

TEST(CompanionOptions, TheSyntaxLineUsesTheSynopsis) {
  EXPECT_EQ(SyntaxLine(kProgram), "Syntax: Kestrune-try [--fast] [--level N] filename.swf\n");
}

TEST(CompanionOptions, UsageErrorsSayWhatIsWrongWithStatusOne) {
  // In a usage error the program's name and a colon stand before what SyntaxLine returns, so the
  // name appears twice.
  const std::string syntax =
      "Kestrune-try: Syntax: Kestrune-try [--fast] [--level N] filename.swf\n";
  struct Case {
    const char* name;
    Verdict verdict;
    const char* unknown_option;
    std::string out;
  };
  // An unknown option is quoted whole, value included: "--threads=4", not "--threads". A refused
  // number of threads gets its own line without the Syntax line.
  const Case cases[] = {
      {"the Syntax line", Verdict::kSyntaxError, nullptr, syntax},
      {"an unknown option", Verdict::kUnknownOption, "-x",
       syntax + "Kestrune-try: Unknown option \"-x\".\n"},
      {"an unknown long option", Verdict::kUnknownOption, "--threads=4",
       syntax + "Kestrune-try: Unknown option \"--threads=4\".\n"},
      {"a refused number of threads", Verdict::kThreadsRefused, nullptr,
       "Kestrune-try: --threads takes a number of threads from 1 to 256.\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    EXPECT_EQ(Answer(kProgram, c.verdict, c.unknown_option, out), 1) << c.name;
    EXPECT_EQ(out.str(), c.out) << c.name;
  }
}

// What the reader makes of each argument: its kind, the argument itself, and for --threads the
// number (0: refused).
struct Read {
  ArgumentKind kind;
  std::string text;
  unsigned threads;

  // EXPECT_EQ on two vectors of Read compares them element by element with this.
  bool operator==(const Read& other) const {
    return kind == other.kind && text == other.text && threads == other.threads;
  }
};

// GoogleTest finds this function by argument-dependent lookup and prints a failed comparison with
// it. The kind is shown as a number because a scoped enum has no stream output of its own.
void PrintTo(const Read& read, std::ostream* out) {
  *out << "{" << static_cast<int>(read.kind) << ", \"" << read.text << "\", " << read.threads
       << "}";
}

std::vector<Read> ReadAll(const std::vector<const char*>& args, unsigned most_threads) {
  const std::vector<const char*> argv = CommandLine(args);
  ArgumentReader reader(static_cast<int>(argv.size()), argv.data(), {"--fast", "--slow"},
                        most_threads);
  std::vector<Read> reads;
  Argument argument;
  while (reader.Next(argument)) {
    // Of an option and its separate number, where points at the option: "-T" "6" becomes one Read
    // with the text "-T" and threads 6.
    reads.push_back({argument.kind, *argument.where, argument.threads});
  }
  return reads;
}

TEST(CompanionOptions, TheReaderTellsNamesOptionsAndThreadCountsApart) {
  constexpr ArgumentKind kName = ArgumentKind::kName;
  constexpr ArgumentKind kEnd = ArgumentKind::kEndOfOptions;
  constexpr ArgumentKind kFlag = ArgumentKind::kFlag;
  constexpr ArgumentKind kThreads = ArgumentKind::kThreads;
  constexpr ArgumentKind kUnknown = ArgumentKind::kUnknown;
  struct Case {
    const char* name;
    std::vector<const char*> args;
    unsigned most_threads;  // 0: the program takes no --threads
    std::vector<Read> reads;
  };
  // A separate number is taken whatever it looks like: "a.swf" after --threads is used up and
  // refused, and so is "-4" after -T. "--" is the exception: {"--threads", "--", "4"} gives a
  // refused count, the end of options, then the name "4". With a limit of 0 nothing is used up, so
  // --threads is unknown and the "4" after it is a name.
  const Case cases[] = {
      {"nothing", {}, 256, {}},
      {"names", {"a.swf", "./-b.swf"}, 256, {{kName, "a.swf", 0}, {kName, "./-b.swf", 0}}},
      {"a lone -", {"-"}, 256, {{kName, "-", 0}}},
      {"flags anywhere",
       {"--fast", "a.swf", "--slow"},
       256,
       {{kFlag, "--fast", 0}, {kName, "a.swf", 0}, {kFlag, "--slow", 0}}},
      {"unknown options",
       {"-x", "--fastest", "-", "---", "-T4", "--fast=1"},
       256,
       {{kUnknown, "-x", 0},
        {kUnknown, "--fastest", 0},
        {kName, "-", 0},
        {kUnknown, "---", 0},
        {kUnknown, "-T4", 0},
        {kUnknown, "--fast=1", 0}}},
      {"-- ends the options",
       {"--fast", "--", "--fast", "-x", "--", "--help", "--threads"},
       256,
       {{kFlag, "--fast", 0},
        {kEnd, "--", 0},
        {kName, "--fast", 0},
        {kName, "-x", 0},
        {kName, "--", 0},
        {kName, "--help", 0},
        {kName, "--threads", 0}}},
      {"the three forms of --threads",
       {"--threads", "4", "--threads=5", "-T", "6"},
       256,
       {{kThreads, "--threads", 4}, {kThreads, "--threads=5", 5}, {kThreads, "-T", 6}}},
      {"the most threads",
       {"-T", "256", "--threads=1"},
       256,
       {{kThreads, "-T", 256}, {kThreads, "--threads=1", 1}}},
      {"refused numbers",
       {"--threads", "0", "--threads=257", "-T", "+4", "--threads=", "--threads=4x", "-T", "-4"},
       256,
       {{kThreads, "--threads", 0},
        {kThreads, "--threads=257", 0},
        {kThreads, "-T", 0},
        {kThreads, "--threads=", 0},
        {kThreads, "--threads=4x", 0},
        {kThreads, "-T", 0}}},
      {"the most is the program's",
       {"--threads", "9", "--threads=8"},
       8,
       {{kThreads, "--threads", 0}, {kThreads, "--threads=8", 8}}},
      {"a name where the number belongs",
       {"--threads", "a.swf"},
       256,
       {{kThreads, "--threads", 0}}},
      {"no number at the end", {"a.swf", "-T"}, 256, {{kName, "a.swf", 0}, {kThreads, "-T", 0}}},
      {"-- is no number",
       {"--threads", "--", "4"},
       256,
       {{kThreads, "--threads", 0}, {kEnd, "--", 0}, {kName, "4", 0}}},
      {"a program without --threads",
       {"--threads", "4", "-T", "4", "--threads=4"},
       0,
       {{kUnknown, "--threads", 0},
        {kName, "4", 0},
        {kUnknown, "-T", 0},
        {kName, "4", 0},
        {kUnknown, "--threads=4", 0}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadAll(c.args, c.most_threads), c.reads) << c.name;
  }
}

}  // namespace
