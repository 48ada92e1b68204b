// --help and --version as every companion program answers them.
#include "tool/companion_options.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

const CompanionProgram kProgram = {"Kestrune-try",
                                   "[--fast] [--level N] filename.swf",
                                   "Tries a movie.\n",
                                   {{"--fast", "go fast"}, {"--level N", "at level N"}}};

const std::string kHelp =
    "Usage: Kestrune-try [--fast] [--level N] filename.swf\n"
    "Tries a movie.\n"
    "\n"
    "Options:\n"
    "  --fast     go fast\n"
    "  --level N  at level N\n"
    "  --help     print this help and exit\n"
    "  --version  print the program's name and version and exit\n"
    "\n"
    "man Kestrune-try lists every message and status.\n";

const std::string kVersion =
    std::string("Kestrune-try (Kestrune) ") + KESTRUNE_PROJECT_VERSION + "\n";

TEST(CompanionOptions, HelpAndVersionEndTheRunWithStatusZero) {
  struct Case {
    const char* name;
    std::vector<const char*> args;
    bool answered;
    std::string out;
  };
  const Case cases[] = {
      {"--help", {"--help"}, true, kHelp},
      {"--version", {"--version"}, true, kVersion},
      {"after a file", {"movie.swf", "--version"}, true, kVersion},
      {"the first of them counts", {"--fast", "--version", "--help"}, true, kVersion},
      {"no argument", {}, false, ""},
      {"a file", {"movie.swf"}, false, ""},
      {"the program's own option", {"--fast", "movie.swf"}, false, ""},
      {"not quite --help", {"--helpme", "-h", "--Help"}, false, ""},
      {"a file named so", {"./--help"}, false, ""},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"Kestrune-try"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::ostringstream out;
    int status = 7;
    EXPECT_EQ(AnswerCommonOption(kProgram, static_cast<int>(argv.size()), argv.data(), out, status),
              c.answered)
        << c.name;
    EXPECT_EQ(out.str(), c.out) << c.name;
    EXPECT_EQ(status, c.answered ? 0 : 7) << c.name;
  }
}

TEST(CompanionOptions, AnAnswerThatCannotBeWrittenFails) {
  for (const char* option : {"--help", "--version"}) {
    std::ostream out(nullptr);  // every write fails
    const char* argv[] = {"Kestrune-try", option};
    int status = 0;
    EXPECT_TRUE(AnswerCommonOption(kProgram, 2, argv, out, status)) << option;
    EXPECT_EQ(status, 1) << option;
  }
}

TEST(CompanionOptions, TheSyntaxLineUsesTheSynopsis) {
  EXPECT_EQ(SyntaxLine(kProgram), "Syntax: Kestrune-try [--fast] [--level N] filename.swf\n");
}

}  // namespace
