// The command lines of Kestrune-pack, Kestrune-unpack and Kestrune-info read into their
// settings, with no process, file or output: what each line asks for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool/info_options.h"
#include "tool/pack_options.h"
#include "tool/unpack_options.h"

namespace {

// The tables below rank the verdicts for a line that earns several: help or version wins over an
// unknown option, and an unknown option over a refused number or a missing name, wherever each
// stands among the options.
constexpr Verdict kRun = Verdict::kRun;
constexpr Verdict kHelp = Verdict::kHelp;
constexpr Verdict kVersion = Verdict::kVersion;
constexpr Verdict kSyntax = Verdict::kSyntaxError;
constexpr Verdict kUnknown = Verdict::kUnknownOption;
constexpr Verdict kRefused = Verdict::kThreadsRefused;

// The result holds pointers, not copies, so the argument strings must outlive it. Unlike the argv
// of main, it has no null pointer after the last argument; a parser must stop at the count it is
// given.
std::vector<const char*> CommandLine(const char* program, const std::vector<const char*>& args) {
  std::vector<const char*> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Turns a C string into one that EXPECT_EQ compares by its text and not by its address. Null needs
// its own branch, since a std::string cannot be built from it, and "(none)" lets an expected null
// match a null result.
std::string Text(const char* text) {
  return text == nullptr ? "(none)" : text;
}

// Pack takes one movie, with its options before the name and each at most once. Help, version and
// unknown options are still recognised after the name, up to a "--"; a known option there is a
// usage error.
TEST(PackCommandLine, FillsTheSettingsOrSaysWhy) {
  constexpr Compression kZlib = Compression::kZlib;
  constexpr Compression kLzma = Compression::kLzma;
  struct Case {
    const char* name;
    std::vector<const char*> args;
    Verdict verdict;
    const char* unknown_option;
    const char* path;  // for kRun: the settings
    Compression compression;
    // 0 stands for a line without --threads. It cannot be asked for: an explicit 0 is refused, as
    // 257 is.
    unsigned threads;
  };
  // Some rows turn on which argument an option consumes. In "-T m.swf" the name is taken as the
  // number, so the verdict is a refused number and not a missing name. "-T4" is not split into
  // option and number, and counts as unknown. Between a refused number and a usage error, the one
  // met first decides: "-T x a b" is refused, while "m.swf --threads 0" is a syntax error because
  // the option comes after the name.
  const Case cases[] = {
      {"a movie", {"m.swf"}, kRun, nullptr, "m.swf", kZlib, 0},
      {"--lzma", {"--lzma", "m.swf"}, kRun, nullptr, "m.swf", kLzma, 0},
      {"--threads N", {"--threads", "4", "m.swf"}, kRun, nullptr, "m.swf", kZlib, 4},
      {"--threads=N", {"--threads=4", "m.swf"}, kRun, nullptr, "m.swf", kZlib, 4},
      {"-T N", {"-T", "4", "m.swf"}, kRun, nullptr, "m.swf", kZlib, 4},
      {"--threads before --lzma", {"-T", "3", "--lzma", "m.swf"}, kRun, nullptr, "m.swf", kLzma, 3},
      {"--lzma before --threads",
       {"--lzma", "--threads=3", "m.swf"},
       kRun,
       nullptr,
       "m.swf",
       kLzma,
       3},
      {"a lone -", {"-"}, kRun, nullptr, "-", kZlib, 0},
      {"-- then a name like an option", {"--", "-x.swf"}, kRun, nullptr, "-x.swf", kZlib, 0},
      {"-- then --help", {"--lzma", "--", "--help"}, kRun, nullptr, "--help", kLzma, 0},
      {"-- after the name", {"m.swf", "--"}, kRun, nullptr, "m.swf", kZlib, 0},
      {"-h", {"-h", "m.swf"}, kHelp, nullptr, nullptr, kZlib, 0},
      {"--version after the name", {"m.swf", "--version"}, kVersion, nullptr, nullptr, kZlib, 0},
      {"-V among errors",
       {"-x", "--threads", "0", "-V", "a", "b"},
       kVersion,
       nullptr,
       nullptr,
       kZlib,
       0},
      {"an unknown option", {"-x", "m.swf"}, kUnknown, "-x", nullptr, kZlib, 0},
      {"an unknown option after the name",
       {"m.swf", "--zstd"},
       kUnknown,
       "--zstd",
       nullptr,
       kZlib,
       0},
      {"the first unknown option",
       {"--fast", "-x", "m.swf"},
       kUnknown,
       "--fast",
       nullptr,
       kZlib,
       0},
      {"an unknown option before a refused number",
       {"--best", "-T", "0", "m.swf"},
       kUnknown,
       "--best",
       nullptr,
       kZlib,
       0},
      {"an unknown option without a name", {"-T4"}, kUnknown, "-T4", nullptr, kZlib, 0},
      {"0 threads", {"--threads", "0", "m.swf"}, kRefused, nullptr, nullptr, kZlib, 0},
      {"257 threads", {"--threads=257", "m.swf"}, kRefused, nullptr, nullptr, kZlib, 0},
      {"the name as the number", {"-T", "m.swf"}, kRefused, nullptr, nullptr, kZlib, 0},
      {"a refused number, and two names",
       {"-T", "x", "a", "b"},
       kRefused,
       nullptr,
       nullptr,
       kZlib,
       0},
      {"no argument", {}, kSyntax, nullptr, nullptr, kZlib, 0},
      {"--lzma alone", {"--lzma"}, kSyntax, nullptr, nullptr, kZlib, 0},
      {"two names", {"a.swf", "b.swf"}, kSyntax, nullptr, nullptr, kZlib, 0},
      {"--lzma after the name", {"m.swf", "--lzma"}, kSyntax, nullptr, nullptr, kZlib, 0},
      {"--lzma twice", {"--lzma", "--lzma", "m.swf"}, kSyntax, nullptr, nullptr, kZlib, 0},
      {"--threads after the name", {"m.swf", "-T", "4"}, kSyntax, nullptr, nullptr, kZlib, 0},
      {"--threads twice", {"-T", "2", "--threads=3", "m.swf"}, kSyntax, nullptr, nullptr, kZlib, 0},
      {"a refused --threads after the name",
       {"m.swf", "--threads", "0"},
       kSyntax,
       nullptr,
       nullptr,
       kZlib,
       0},
      {"two names after --", {"--", "a", "b"}, kSyntax, nullptr, nullptr, kZlib, 0},
  };
  for (const Case& c : cases) {
    const std::vector<const char*> argv = CommandLine("Kestrune-pack", c.args);
    const Command<PackSettings> command =
        ParsePackCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(command.verdict, c.verdict) << c.name;
    // Checked for every verdict, not just kUnknown: the row "-V among errors" contains -x, yet
    // must report no unknown option, because the version request won.
    EXPECT_EQ(Text(command.unknown_option), Text(c.unknown_option)) << c.name;
    // For other verdicts the settings are not compared, so the path, compression and threads in
    // those rows are only fillers.
    if (c.verdict == kRun) {
      EXPECT_EQ(Text(command.settings.path), Text(c.path)) << c.name;
      EXPECT_EQ(command.settings.compression, c.compression) << c.name;
      EXPECT_EQ(command.settings.threads, c.threads) << c.name;
    }
  }
}

// Unpack follows pack's rules on order and repetition, but --recover is its one option besides
// help and version. Pack's --lzma, --threads and -T are unknown here, and the number after
// --threads is never reached as a movie name.
TEST(UnpackCommandLine, FillsTheSettingsOrSaysWhy) {
  struct Case {
    const char* name;
    std::vector<const char*> args;
    Verdict verdict;
    const char* unknown_option;
    const char* path;  // for kRun: the settings
    bool recover;
  };
  // After "--" everything is a name: "-- --recover" runs on a movie called --recover with recover
  // false, while "--recover -- -h" sets recover and names the movie -h instead of asking for help.
  const Case cases[] = {
      {"a movie", {"m.swf"}, kRun, nullptr, "m.swf", false},
      {"--recover", {"--recover", "m.swf"}, kRun, nullptr, "m.swf", true},
      {"a lone -", {"-"}, kRun, nullptr, "-", false},
      {"-- then --recover", {"--", "--recover"}, kRun, nullptr, "--recover", false},
      {"--recover, -- then -h", {"--recover", "--", "-h"}, kRun, nullptr, "-h", true},
      {"-h", {"-h"}, kHelp, nullptr, nullptr, false},
      {"--help after --recover", {"--recover", "--help"}, kHelp, nullptr, nullptr, false},
      {"-V", {"m.swf", "-V"}, kVersion, nullptr, nullptr, false},
      {"an unknown option", {"-x"}, kUnknown, "-x", nullptr, false},
      {"--lzma is pack's", {"--lzma", "m.swf"}, kUnknown, "--lzma", nullptr, false},
      {"--threads is not taken",
       {"--threads", "4", "m.swf"},
       kUnknown,
       "--threads",
       nullptr,
       false},
      {"-T is not taken", {"m.swf", "-T", "4"}, kUnknown, "-T", nullptr, false},
      {"no argument", {}, kSyntax, nullptr, nullptr, false},
      // --recover alone tidies the state folder; with the name missing for another reason it
      // is still a usage error.
      {"--recover alone", {"--recover"}, kRun, nullptr, nullptr, true},
      {"--recover and -- alone", {"--recover", "--"}, kRun, nullptr, nullptr, true},
      {"--recover twice, alone", {"--recover", "--recover"}, kSyntax, nullptr, nullptr, false},
      {"--recover after the name", {"m.swf", "--recover"}, kSyntax, nullptr, nullptr, false},
      {"--recover twice", {"--recover", "--recover", "m.swf"}, kSyntax, nullptr, nullptr, false},
      {"two names", {"a.swf", "b.swf"}, kSyntax, nullptr, nullptr, false},
      {"-- alone", {"--"}, kSyntax, nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    const std::vector<const char*> argv = CommandLine("Kestrune-unpack", c.args);
    const Command<UnpackSettings> command =
        ParseUnpackCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(command.verdict, c.verdict) << c.name;
    EXPECT_EQ(Text(command.unknown_option), Text(c.unknown_option)) << c.name;
    // A run need not have a path here: for --recover alone both sides are null, and Text makes
    // them equal as "(none)".
    if (c.verdict == kRun) {
      EXPECT_EQ(Text(command.settings.path), Text(c.path)) << c.name;
      EXPECT_EQ(command.settings.recover, c.recover) << c.name;
    }
  }
}

// Reads the names through size() and operator[] alone, whatever runs they are stored in, and
// copies them into strings so that a whole list is compared by text in one check.
std::vector<std::string> Names(const MovieNames& names) {
  std::vector<std::string> list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    list.emplace_back(names[i]);
  }
  return list;
}

// Info is looser than the other two programs: it takes any number of movies, at least one, and
// lets options stand before, between or after them and be repeated.
TEST(InfoCommandLine, FillsTheSettingsOrSaysWhy) {
  using Files = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<const char*> args;
    Verdict verdict;
    const char* unknown_option;
    Files files;  // for kRun: the settings
    bool json;
    bool check;
    unsigned threads;
  };
  // A later --threads replaces an earlier good one, so "-T 2 a --threads=5" gives 5, but it does
  // not make up for a refused one: "-T x a -T 4" stays refused. A refused number also wins over a
  // missing name. Only the first "--" ends the options; a second is a movie name, as are --check
  // and -T after it, so check stays false in that row.
  const Case cases[] = {
      {"a movie", {"m.swf"}, kRun, nullptr, {"m.swf"}, false, false, 0},
      {"movies and options among them",
       {"a", "--json", "b", "c", "--check", "d"},
       kRun,
       nullptr,
       {"a", "b", "c", "d"},
       true,
       true,
       0},
      {"options twice",
       {"--json", "a", "--json", "--check", "--check"},
       kRun,
       nullptr,
       {"a"},
       true,
       true,
       0},
      {"--threads N among the names",
       {"a", "--threads", "4", "b"},
       kRun,
       nullptr,
       {"a", "b"},
       false,
       false,
       4},
      {"--threads=N", {"--threads=8", "a"}, kRun, nullptr, {"a"}, false, false, 8},
      {"-T N after the names", {"a", "b", "-T", "2"}, kRun, nullptr, {"a", "b"}, false, false, 2},
      {"the last --threads counts",
       {"-T", "2", "a", "--threads=5"},
       kRun,
       nullptr,
       {"a"},
       false,
       false,
       5},
      {"a lone -", {"-", "a"}, kRun, nullptr, {"-", "a"}, false, false, 0},
      {"names after --",
       {"--json", "a", "--", "--check", "-x.swf", "--", "-T"},
       kRun,
       nullptr,
       {"a", "--check", "-x.swf", "--", "-T"},
       true,
       false,
       0},
      {"-h", {"a", "-h"}, kHelp, nullptr, {}, false, false, 0},
      {"--help before an unknown option",
       {"--help", "--lzma"},
       kHelp,
       nullptr,
       {},
       false,
       false,
       0},
      {"-V after an unknown option", {"--lzma", "-V"}, kVersion, nullptr, {}, false, false, 0},
      {"an unknown option", {"--lzma", "m.swf"}, kUnknown, "--lzma", {}, false, false, 0},
      {"an unknown option among the names",
       {"a", "-x", "b", "-y"},
       kUnknown,
       "-x",
       {},
       false,
       false,
       0},
      {"an unknown option and no name", {"-J"}, kUnknown, "-J", {}, false, false, 0},
      {"an unknown option after a refused number",
       {"-T", "0", "a", "--fast"},
       kUnknown,
       "--fast",
       {},
       false,
       false,
       0},
      {"0 threads", {"--threads", "0", "a"}, kRefused, nullptr, {}, false, false, 0},
      {"a sign", {"a", "--threads=+4"}, kRefused, nullptr, {}, false, false, 0},
      {"no number at the end", {"a", "-T"}, kRefused, nullptr, {}, false, false, 0},
      {"a refused number before a good one",
       {"-T", "x", "a", "-T", "4"},
       kRefused,
       nullptr,
       {},
       false,
       false,
       0},
      {"a refused number and no name", {"--threads=0"}, kRefused, nullptr, {}, false, false, 0},
      {"no argument", {}, kSyntax, nullptr, {}, false, false, 0},
      {"options but no name",
       {"--json", "--check", "-T", "4"},
       kSyntax,
       nullptr,
       {},
       false,
       false,
       0},
      {"-- and no name", {"--json", "--"}, kSyntax, nullptr, {}, false, false, 0},
  };
  for (const Case& c : cases) {
    // Kept in a variable because the parsed file names still point into the command line when they
    // are compared below.
    const std::vector<const char*> argv = CommandLine("Kestrune-info", c.args);
    const Command<InfoSettings> command =
        ParseInfoCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(command.verdict, c.verdict) << c.name;
    EXPECT_EQ(Text(command.unknown_option), Text(c.unknown_option)) << c.name;
    if (c.verdict == kRun) {
      EXPECT_EQ(Names(command.settings.files), c.files) << c.name;
      EXPECT_EQ(command.settings.json, c.json) << c.name;
      EXPECT_EQ(command.settings.check, c.check) << c.name;
      EXPECT_EQ(command.settings.threads, c.threads) << c.name;
    }
  }
}

// The names stay where the command line holds them: one run for each stretch of names between
// options, however many names there are.
TEST(InfoCommandLine, MovieNamesAreTheArgumentsInTheirOrder) {
  std::vector<std::string> words;
  std::vector<std::string> expected;
  for (int i = 0; i < 1000; ++i) {
    words.push_back("movie" + std::to_string(i) + ".swf");
    expected.push_back(words.back());
    // Options follow names 7, 307, 607 and 907, which cuts the thousand names into five stretches
    // of 8, 300, 300, 300 and 92. The last word is therefore a name, which the address check at
    // the end relies on.
    if (i % 300 == 7) {
      words.emplace_back(i % 2 == 0 ? "--json" : "--check");
    }
  }
  // The pointers are taken only once words is complete. Growing the vector moves its strings, and
  // a short string may keep its characters inside itself, so a pointer taken earlier could be left
  // dangling.
  std::vector<const char*> args;
  for (const std::string& word : words) {
    args.push_back(word.c_str());
  }
  const std::vector<const char*> argv = CommandLine("Kestrune-info", args);
  const Command<InfoSettings> command =
      ParseInfoCommandLine(static_cast<int>(argv.size()), argv.data());
  // Fatal, unlike the checks in the tables: without a successful parse there may be no name 999 to
  // read below.
  ASSERT_EQ(command.verdict, kRun);
  EXPECT_EQ(Names(command.settings.files), expected);
  // Compares the addresses of the two C strings, not their text: an equal name held in a copy
  // would fail.
  EXPECT_EQ(command.settings.files[999], argv.back()) << "the name is not copied";
}

// Add takes the address of a pointer in an array, just as the names lie in argv, so settings can
// be filled without the parser.
TEST(InfoCommandLine, ATestBuildsTheSettingsWithoutACommandLine) {
  const char* const names[] = {"a.swf", "b.swf", "c.swf"};
  InfoSettings settings;
  // The order covers both ways a name can follow another: a.swf does not lie after c.swf in the
  // array and so cannot extend its stretch, while b.swf lies right after a.swf. The result must
  // keep the order of the calls, not that of the array.
  settings.files.Add(&names[2]);
  settings.files.Add(&names[0]);
  settings.files.Add(&names[1]);
  EXPECT_EQ(Names(settings.files), (std::vector<std::string>{"c.swf", "a.swf", "b.swf"}));
}

}  // namespace
