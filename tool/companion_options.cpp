#include "tool/companion_options.h"

#include <algorithm>
#include <cstring>

#ifndef KESTRUNE_VERSION
#error "KESTRUNE_VERSION must be the project's version (the build defines it)"
#endif

namespace {

constexpr char kHelpOption[] = "--help";
constexpr char kVersionOption[] = "--version";

std::string HelpText(const CompanionProgram& program) {
  std::vector<OptionHelp> options = program.options;
  options.push_back({kHelpOption, "print this help and exit"});
  options.push_back({kVersionOption, "print the program's name and version and exit"});
  std::size_t column = 0;
  for (const OptionHelp& option : options) {
    column = std::max(column, std::strlen(option.option));
  }

  std::string text = std::string("Usage: ") + program.name + " " + program.synopsis + "\n";
  text += program.description;
  text += "\nOptions:\n";
  for (const OptionHelp& option : options) {
    text += std::string("  ") + option.option;
    text += std::string(column - std::strlen(option.option) + 2, ' ');
    text += std::string(option.what) + "\n";
  }
  text += std::string("\nman ") + program.name + " lists every message and status.\n";
  return text;
}

std::string VersionText(const CompanionProgram& program) {
  return std::string(program.name) + " (Kestrune) " + ProjectVersion() + "\n";
}

}  // namespace

const char* ProjectVersion() {
  return KESTRUNE_VERSION;
}

std::string SyntaxLine(const CompanionProgram& program) {
  return std::string("Syntax: ") + program.name + " " + program.synopsis + "\n";
}

bool AnswerCommonOption(const CompanionProgram& program, int argc, const char* const argv[],
                        std::ostream& out, int& status) {
  for (int i = 1; i < argc; ++i) {
    const bool help = std::strcmp(argv[i], kHelpOption) == 0;
    if (help || std::strcmp(argv[i], kVersionOption) == 0) {
      out << (help ? HelpText(program) : VersionText(program));
      status = out.flush() ? 0 : 1;
      return true;
    }
  }
  return false;
}

bool ParseThreadCount(const char* text, unsigned most, unsigned& threads) {
  unsigned value = 0;
  const char* digit = text;
  for (; *digit >= '0' && *digit <= '9'; ++digit) {
    value = value * 10 + static_cast<unsigned>(*digit - '0');
    if (value > most) {
      return false;
    }
  }
  if (digit == text || *digit != '\0' || value == 0) {
    return false;
  }
  threads = value;
  return true;
}
