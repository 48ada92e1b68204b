// The command line that every companion program (Kestrune-unpack, Kestrune-pack, Kestrune-info)
// reads alike: --help (-h) and --version (-V), --threads N (--threads=N, -T N) where a program
// takes it, "--" ending the options, and the answer to each of them or to a usage error. Each
// program's parser fills its settings from these pieces; only the answer prints. Kestrune itself
// has none of this: its Syntax line is its whole usage text.
#ifndef KESTRUNE_TOOL_COMPANION_OPTIONS_H
#define KESTRUNE_TOOL_COMPANION_OPTIONS_H

#include <ostream>
#include <string>
#include <utility>
#include <vector>

// One of the program's own options, as --help lists it.
// Whether the argument is exactly that option.
bool Is(const char* argument, const char* option);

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

// The project's version, as project() in CMakeLists.txt sets it.
const char* ProjectVersion();

// The Syntax line of a usage error, without the program's prefix: "Syntax: NAME SYNOPSIS\n".
std::string SyntaxLine(const CompanionProgram& program);

// What a command line asks for, once read.
enum class Verdict {
  kRun,             // the settings are complete: the program runs on them
  kHelp,            // --help or -h: the help, status 0
  kVersion,         // --version or -V: the program's name and version, status 0
  kSyntaxError,     // the Syntax line, status 1
  kUnknownOption,   // the Syntax line and a line naming the option, status 1
  kThreadsRefused,  // --threads without a number from 1 to 256, status 1
};

// A program's reading of its command line: the verdict and, for kRun, the settings it runs on.
template <typename Settings>
struct Command {
  Verdict verdict = Verdict::kRun;
  const char* unknown_option = nullptr;  // kUnknownOption: the argument as given
  Settings settings;
};

// The first --help, -h, --version or -V before "--", wherever it stands: kHelp or kVersion,
// which win over anything else on the line. kRun when there is none.
Verdict FirstAnswer(int argc, const char* const argv[]);

// Prints what a verdict other than kRun says to out and returns the exit status: 0 after the help
// or the version (1 when out could not be written), 1 after a usage error.
int Answer(const CompanionProgram& program, Verdict verdict, const char* unknown_option,
           std::ostream& out);

// The verdict of a command line read to its end, from the worst of what it holds: an unknown
// option (unknown_option, or nullptr), a refused number of threads, or arguments that do not fit
// the synopsis.
Verdict VerdictOf(const char* unknown_option, bool threads_refused, bool syntax_error);

// The end of every companion's main: a command line that asks for a run runs on its settings
// (run(settings) gives the exit status); any other is answered.
template <typename Settings, typename RunOnSettings>
int RunOrAnswer(const CompanionProgram& program, const Command<Settings>& command,
                std::ostream& out, const RunOnSettings& run) {
  if (command.verdict != Verdict::kRun) {
    return Answer(program, command.verdict, command.unknown_option, out);
  }
  return run(command.settings);
}

// --threads N, as the companions that take it word its refusal.
constexpr char kThreadsRefused[] = "--threads takes a number of threads from 1 to 256.\n";

// A decimal number of threads from 1 to most, digits only; false otherwise.
bool ParseThreadCount(const char* text, unsigned most, unsigned& threads);

// One argument of a companion's command line, read before the program's own rules apply.
enum class ArgumentKind {
  kName,          // a file name: no option, the lone "-", or anything after "--"
  kEndOfOptions,  // the first "--"
  kFlag,          // one of the program's own options that take no value ("--lzma")
  kThreads,       // --threads N, --threads=N or -T N, where the program takes it
  kValued,        // one of the program's own options that take a value: "--rate 30", "--rate=30"
  kUnknown,       // any other argument that begins with "-" before "--"
};

struct Argument {
  ArgumentKind kind = ArgumentKind::kName;
  const char* const* where = nullptr;  // the argument in argv
  unsigned threads = 0;                // kThreads: the number, or 0 when it is refused
  const char* option = nullptr;        // kValued: the option, as the program named it
  const char* value = nullptr;         // kValued: its value; nullptr when the line gives none
};

// Reads a command line one argument at a time, from argv[1] on. --help, -h, --version and -V are
// not its business: FirstAnswer has read them before.
class ArgumentReader {
 public:
  // flags: the program's own options that take no value; most_threads: the most that its
  // --threads takes, or 0 for a program that takes no --threads.
  ArgumentReader(int argc, const char* const argv[], std::vector<const char*> flags,
                 unsigned most_threads);

  // The program's own options that take a value, as the next argument or after "=".
  void TakeValues(std::vector<const char*> valued) { valued_ = std::move(valued); }

  // Reads the next argument (for --threads N or -T N, the number after it too) into argument;
  // false at the end of the line.
  bool Next(Argument& argument);

  // The first kUnknown argument read, as given; nullptr while there is none.
  const char* first_unknown() const { return first_unknown_; }

 private:
  bool IsFlag(const char* text) const;
  // For --threads, -T and --threads=N: their number, read from the line; threads 0 when it is
  // missing or refused.
  bool ReadThreads(const char* text, Argument& argument);
  // For an option that takes a value: the option and its value, read from the line.
  bool ReadValued(const char* text, Argument& argument);
  // The argument after the current one, unless the line ends there or "--" ends the options.
  const char* NextValue();

  int argc_;
  const char* const* argv_;
  std::vector<const char*> flags_;
  std::vector<const char*> valued_;
  unsigned most_threads_;
  int next_ = 1;
  bool options_ended_ = false;
  const char* first_unknown_ = nullptr;
};

// A command line of one movie, as Kestrune-unpack and Kestrune-pack take it: their options
// stand before the movie's name, each at most once, and the name comes last, alone.
struct OneMovieLine {
  Verdict verdict = Verdict::kRun;
  const char* unknown_option = nullptr;  // kUnknownOption: the argument as given
  const char* path = nullptr;
  // kSyntaxError only because no movie was named, every option in its place.
  bool only_name_missing = false;
  std::vector<bool> flags;  // for each of the program's flags, whether it was given
  unsigned threads = 0;     // --threads: the number; 0 when it was not given
};
OneMovieLine ReadOneMovieLine(int argc, const char* const argv[],
                              const std::vector<const char*>& flags, unsigned most_threads);

#endif
