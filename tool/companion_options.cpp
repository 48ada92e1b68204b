/*
 * Reads the companions' command lines and prints the answers that need no run. FirstAnswer scans
 * the whole line for help or version first; only then does ArgumentReader walk it, sorting each
 * argument into a kind and taking an option's value along with it. ReadOneMovieLine applies the
 * rules of order and repetition to those kinds, and VerdictOf reduces what was found to one
 * verdict. Answer turns a verdict into text and an exit status.
 */
#include "tool/companion_options.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "tool/messages.h"

#ifndef KESTRUNE_VERSION
#error "KESTRUNE_VERSION must be the project's version (the build defines it)"
#endif

namespace {

constexpr char kHelpOption[] = "--help";
constexpr char kVersionOption[] = "--version";
constexpr char kHelpShort[] = "-h";
constexpr char kVersionShort[] = "-V";
constexpr char kEndOfOptions[] = "--";
constexpr char kThreadsOption[] = "--threads";
constexpr char kThreadsShort[] = "-T";

std::string HelpText(const CompanionProgram& program) {
  std::vector<OptionHelp> options = program.options;
  options.push_back({"-h, --help", "print this help and exit"});
  options.push_back({"-V, --version", "print the program's name and version and exit"});
  options.push_back({"--", "end the options: every argument after it is a file name"});
  // The widest option sets the column, and two blanks follow it: with "-V, --version" (13
  // characters) the widest, "--lzma" (6) is padded with 13 - 6 + 2 = 9 blanks.
  std::size_t column = 0;
  for (const OptionHelp& option : options) {
    column = std::max(column, std::strlen(option.option));
  }

  std::string text = SyntaxLine(program);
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

int Print(std::ostream& out, const std::string& text) {
  out << text;
  // Flushed here so that a failed write shows in the exit status and is not lost in the stream's
  // buffer.
  return out.flush() ? 0 : 1;
}

}  // namespace

bool Is(const char* argument, const char* option) {
  return std::strcmp(argument, option) == 0;
}

const char* ProjectVersion() {
  return KESTRUNE_VERSION;
}

std::string SyntaxLine(const CompanionProgram& program) {
  return std::string("Syntax: ") + program.name + " " + program.synopsis + "\n";
}

// The scan does not know which arguments are values of others, so "--threads -h" asks for help
// too. A "--help" after "--" is a file name and is not seen.
Verdict FirstAnswer(int argc, const char* const argv[]) {
  for (int i = 1; i < argc && !Is(argv[i], kEndOfOptions); ++i) {
    if (Is(argv[i], kHelpOption) || Is(argv[i], kHelpShort)) {
      return Verdict::kHelp;
    }
    if (Is(argv[i], kVersionOption) || Is(argv[i], kVersionShort)) {
      return Verdict::kVersion;
    }
  }
  return Verdict::kRun;
}

int Answer(const CompanionProgram& program, Verdict verdict, const char* unknown_option,
           std::ostream& out) {
  switch (verdict) {
    case Verdict::kHelp:
      return Print(out, HelpText(program));
    case Verdict::kVersion:
      return Print(out, VersionText(program));
    case Verdict::kThreadsRefused:
      return Fail(out, program.name, kThreadsRefused);
    case Verdict::kUnknownOption:
      Say(out, program.name, SyntaxLine(program));
      return Fail(out, program.name, "Unknown option " + Quoted(unknown_option) + ".\n");
    case Verdict::kSyntaxError:
    case Verdict::kRun:
      break;
  }
  return Fail(out, program.name, SyntaxLine(program));
}

// threads is set only on success. Leading zeros are accepted: "007" gives 7.
bool ParseThreadCount(const char* text, unsigned most, unsigned& threads) {
  unsigned value = 0;
  const char* digit = text;
  for (; *digit >= '0' && *digit <= '9'; ++digit) {
    value = value * 10 + static_cast<unsigned>(*digit - '0');
    // Checked after each digit, so that value cannot overflow however long the text is: with most
    // 256 it is at most 256 before the next digit, hence at most 2569 after it.
    if (value > most) {
      return false;
    }
  }
  // Refuses an empty text, anything after the digits, as in "4x", and zero.
  if (digit == text || *digit != '\0' || value == 0) {
    return false;
  }
  threads = value;
  return true;
}

Verdict VerdictOf(const char* unknown_option, bool threads_refused, bool syntax_error) {
  if (unknown_option != nullptr) {
    return Verdict::kUnknownOption;
  }
  if (threads_refused) {
    return Verdict::kThreadsRefused;
  }
  return syntax_error ? Verdict::kSyntaxError : Verdict::kRun;
}

ArgumentReader::ArgumentReader(int argc, const char* const argv[], std::vector<const char*> flags,
                               unsigned most_threads)
    : argc_(argc), argv_(argv), flags_(std::move(flags)), most_threads_(most_threads) {}

bool ArgumentReader::Next(Argument& argument) {
  if (next_ >= argc_) {
    return false;
  }
  // Cleared so that no value or number of the previous argument stays behind in the caller's
  // object.
  argument = Argument{};
  argument.where = argv_ + next_;
  // next_ moves on before the argument is sorted, because NextValue takes whatever next_ points at
  // as the value.
  const char* text = argv_[next_++];
  // A lone "-" is a file name, as it always was; so is everything after "--".
  if (options_ended_ || text[0] != '-' || text[1] == '\0') {
    argument.kind = ArgumentKind::kName;
  } else if (Is(text, kEndOfOptions)) {
    // Only the first "--" gets here: a second one is caught by the test above and becomes a file
    // name.
    options_ended_ = true;
    argument.kind = ArgumentKind::kEndOfOptions;
  } else if (IsFlag(text)) {
    // The order of the tests decides: a program with most_threads_ 0 skips the next one, so its
    // "--threads" ends as kUnknown unless it is listed among the valued options.
    argument.kind = ArgumentKind::kFlag;
  } else if (most_threads_ != 0 && ReadThreads(text, argument)) {
    argument.kind = ArgumentKind::kThreads;
  } else if (ReadValued(text, argument)) {
    argument.kind = ArgumentKind::kValued;
  } else {
    argument.kind = ArgumentKind::kUnknown;
    if (first_unknown_ == nullptr) {
      first_unknown_ = text;
    }
  }
  return true;
}

bool ArgumentReader::IsFlag(const char* text) const {
  return std::any_of(flags_.begin(), flags_.end(),
                     [text](const char* flag) { return Is(text, flag); });
}

// True means that the argument is the threads option, even when its number is refused. In
// "--threads=8" the "=" stands at index 9 and the number starts at 10; "--threadsx" matches
// neither form, and "-T8" is not taken as "-T 8".
bool ArgumentReader::ReadThreads(const char* text, Argument& argument) {
  const std::size_t length = std::strlen(kThreadsOption);
  const char* number = nullptr;
  if (std::strncmp(text, kThreadsOption, length) == 0 && text[length] == '=') {
    number = text + length + 1;
  } else if (Is(text, kThreadsOption) || Is(text, kThreadsShort)) {
    number = NextValue();
  } else {
    return false;
  }
  if (number == nullptr || !ParseThreadCount(number, most_threads_, argument.threads)) {
    argument.threads = 0;
  }
  return true;
}

// Leaves "--" unread, so that Next still meets it and ends the options. Any other argument is
// consumed, even one that begins with "-": "-T --lzma" reads "--lzma" as the number, which is then
// refused.
const char* ArgumentReader::NextValue() {
  if (next_ < argc_ && !Is(argv_[next_], kEndOfOptions)) {
    return argv_[next_++];
  }
  return nullptr;
}

bool ArgumentReader::ReadValued(const char* text, Argument& argument) {
  for (const char* option : valued_) {
    const std::size_t length = std::strlen(option);
    if (std::strncmp(text, option, length) == 0 && text[length] == '=') {
      argument.option = option;
      // "--rate=" gives an empty value here, whereas a bare "--rate" at the end of the line gives
      // nullptr.
      argument.value = text + length + 1;
      return true;
    }
    if (Is(text, option)) {
      argument.option = option;
      argument.value = NextValue();
      return true;
    }
  }
  return false;
}

OneMovieLine ReadOneMovieLine(int argc, const char* const argv[],
                              const std::vector<const char*>& flags, unsigned most_threads) {
  OneMovieLine line;
  line.verdict = FirstAnswer(argc, argv);
  // Returns before flags is sized: after help or version it is empty and must not be indexed.
  if (line.verdict != Verdict::kRun) {
    return line;
  }
  line.flags.assign(flags.size(), false);
  bool threads_given = false;
  bool threads_refused = false;
  bool misplaced = false;  // an option after the name, one given twice, or a second name
  ArgumentReader reader(argc, argv, flags, most_threads);
  Argument argument;
  while (reader.Next(argument)) {
    // An option after the movie's name, or given twice, is a usage error, whatever its value.
    const bool after_name = line.path != nullptr;
    switch (argument.kind) {
      case ArgumentKind::kName:
        // after_name was taken before this name is stored, so the first name passes and a second
        // one is misplaced.
        misplaced = misplaced || after_name;
        line.path = *argument.where;
        break;
      case ArgumentKind::kEndOfOptions:
        break;
      case ArgumentKind::kFlag: {
        // The search cannot fail, since the reader reports kFlag only for members of this same
        // list; the index therefore fits line.flags.
        const auto flag = static_cast<std::size_t>(
            std::find_if(flags.begin(), flags.end(),
                         [&argument](const char* f) { return Is(*argument.where, f); }) -
            flags.begin());
        misplaced = misplaced || after_name || line.flags[flag];
        line.flags[flag] = true;
        break;
      }
      case ArgumentKind::kThreads:
        // Position comes before value: in "--threads 4 --threads 0" the second option counts as
        // misplaced, not as a refused number.
        if (after_name || threads_given) {
          misplaced = true;
        } else if (argument.threads == 0) {
          threads_refused = true;
        }
        threads_given = true;
        line.threads = argument.threads;
        break;
      case ArgumentKind::kValued:   // none: they take no valued options
      case ArgumentKind::kUnknown:  // the reader keeps the first
        break;
    }
  }
  line.unknown_option = reader.first_unknown();
  line.verdict = VerdictOf(line.unknown_option, threads_refused, misplaced || line.path == nullptr);
  // With nothing misplaced, the missing path is the only cause left for a syntax error.
  line.only_name_missing = line.verdict == Verdict::kSyntaxError && !misplaced;
  return line;
}
