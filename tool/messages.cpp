#include "tool/messages.h"

bool Say(std::ostream& out, const char* program, const std::string& message) {
  out << program << ": " << message;
  return static_cast<bool>(out.flush());
}

int Fail(std::ostream& out, const char* program, const std::string& message) {
  Say(out, program, message);
  return 1;
}

std::string Quoted(const char* path) {
  return std::string("\"") + path + "\"";
}

std::string CouldNotOpen(const char* path) {
  return "Couldn't open " + Quoted(path) + ".\n";
}

std::string CouldNotOpenForWriting(const char* path) {
  return "Couldn't open " + Quoted(path) + " for writing.\n";
}

std::string CouldNotRead(const char* path) {
  return "Couldn't read " + Quoted(path) + ".\n";
}

std::string CouldNotWrite(const char* path) {
  return "Couldn't write " + Quoted(path) + ".\n";
}

std::string NotEnoughMemory(const char* path) {
  return "Not enough memory to rewrite " + Quoted(path) + ".\n";
}

std::string NotComplete(const char* path) {
  return Quoted(path) + " is not a complete SWF movie.\n";
}

std::string WaitingForLock(const char* path) {
  return "Waiting for another program to release " + Quoted(path) + ".\n";
}

std::string LeftOverCopyFound(const char* path, const std::string& copy) {
  return Quoted(copy.c_str()) + " is a whole copy of " + Quoted(path) +
         " that an interrupted run left: move it back over " + Quoted(path) +
         " to undo that run, or delete it.\n";
}

std::string KeptElsewhere(WriteResult result, const char* path, const std::string& kept_in) {
  const std::string what = result == WriteResult::kChangedOldMovieKept ? "read" : "write";
  const std::string which = result == WriteResult::kNewMovieKept ? "new" : "old";
  return "Couldn't " + what + " " + Quoted(path) + ". Its " + which + " content is kept in " +
         Quoted(kept_in.c_str()) + ".\n";
}

bool LooksLikeAnOption(const char* argument) {
  return argument[0] == '-' && argument[1] == '-';
}

std::string WriteFailure(WriteResult result, const char* path) {
  switch (result) {
    case WriteResult::kReadFailed:
      return CouldNotRead(path);
    case WriteResult::kOutOfMemory:
      return NotEnoughMemory(path);
    default:
      return CouldNotWrite(path);
  }
}
