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
