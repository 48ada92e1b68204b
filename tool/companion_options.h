// The options that every companion program (Kestrune-unpack, Kestrune-pack, ...) answers alike:
// --help and --version. Kestrune itself has neither: its Syntax line is its whole usage text.
#ifndef KESTRUNE_TOOL_COMPANION_OPTIONS_H
#define KESTRUNE_TOOL_COMPANION_OPTIONS_H

#include <ostream>
#include <string>
#include <vector>

// One of the program's own options, as --help lists it.
struct OptionHelp {
  const char* option;  // "--lzma"
  const char* what;    // what it does, one line
};

// What --help and the Syntax line say about a companion program.
struct CompanionProgram {
  const char* name;                 // "Kestrune-pack"
  const char* synopsis;             // the arguments after the name: "[--lzma] filename.swf"
  const char* description;          // what the program does: lines, each ending in a line feed
  std::vector<OptionHelp> options;  // its own; --help and --version are added to them
};

// The project's version, as project() in CMakeLists.txt sets it: "1.0.0".
const char* ProjectVersion();

// The Syntax line of a usage error, without the program's prefix: "Syntax: NAME SYNOPSIS\n".
std::string SyntaxLine(const CompanionProgram& program);

// When an argument is --help or --version (the first of them counts), prints the program's help
// or its name and the project's version to out, sets status (0, or 1 when out could not be
// written) and returns true: the run ends there, with no movie opened. Otherwise returns false
// and leaves status alone.
bool AnswerCommonOption(const CompanionProgram& program, int argc, const char* const argv[],
                        std::ostream& out, int& status);

// --threads N, as the companions that take it word its refusal.
constexpr char kThreadsRefused[] = "--threads takes a number of threads from 1 to 256.\n";

// A decimal number of threads from 1 to most, digits only; false otherwise.
bool ParseThreadCount(const char* text, unsigned most, unsigned& threads);

#endif
