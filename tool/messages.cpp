/*
 * Words the programs' messages and prints them. The builders do no output: they return text,
 * mostly a whole sentence with its line feed, which a caller hands to Say, or to Fail when the run
 * ends there. Quoted and HexBytes return fragments that the other builders put into their
 * sentences.
 */
#include "tool/messages.h"

// Adds no line feed, so the message must bring its own. A stream error stays set, so the state
// tested after the flush also reveals a failure in the output before it.
bool Say(std::ostream& out, const char* program, const std::string& message) {
  out << program << ": " << message;
  return static_cast<bool>(out.flush());
}

// Say's result is dropped, since the status is 1 whether or not the message got out.
int Fail(std::ostream& out, const char* program, const std::string& message) {
  Say(out, program, message);
  return 1;
}

std::string Quoted(const char* path) {
  // Starting from a std::string makes each + join text. Quotes inside the path are not escaped.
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

std::string NotEnoughMemoryToRead(const char* path) {
  return "Not enough memory to read " + Quoted(path) + ".\n";
}

std::string NotComplete(const char* path) {
  return Quoted(path) + " is not a complete SWF movie.\n";
}

std::string WaitingForLock(const char* path) {
  return "Waiting for another program to release " + Quoted(path) + ".\n";
}

std::string InterruptedRunUndone(const char* path) {
  return "An interrupted run had left " + Quoted(path) +
         " half rewritten; its old content is back.\n";
}

std::string OthersJournal(const char* path, const std::string& journal, const std::string& owner) {
  // An empty owner stands for a journal whose owner could not be named, and the sentence then says
  // only that this user may not read it.
  const std::string whose =
      owner.empty() ? "which this user may not read" : "which belongs to " + owner;
  return "An interrupted run left " + Quoted(path) +
         " half rewritten. Its old content is kept in " + Quoted(journal.c_str()) + ", " + whose +
         ": only its owner can put it back.\n";
}

std::string JournalLost(const char* path, const std::string& journal) {
  // Without a journal name the message says just "its journal", which avoids printing an empty
  // pair of quotes.
  const std::string named =
      journal.empty() ? "its journal" : "its journal " + Quoted(journal.c_str());
  return "An interrupted run left " + Quoted(path) + " half rewritten, and " + named +
         " is gone or damaged: its old content cannot be put back. Removing its extended "
         "attribute user.kestrune.journal takes the movie as it is.\n";
}

// Two separate choices shape the sentence: kOtherWriteOldMovieKept gives "read" and "old",
// kNewMovieKept gives "write" and "new", and any other result gives "write" and "old".
std::string KeptElsewhere(WriteResult result, const char* path, const std::string& kept_in) {
  const std::string what = result == WriteResult::kOtherWriteOldMovieKept ? "read" : "write";
  const std::string which = result == WriteResult::kNewMovieKept ? "new" : "old";
  return "Couldn't " + what + " " + Quoted(path) + ". Its " + which + " content is kept in " +
         Quoted(kept_in.c_str()) + ".\n";
}

std::string HexBytes(const std::uint8_t* bytes, std::size_t length) {
  constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    // The space goes before each byte, so 0A FF becomes " 0A FF" and follows a word directly, as
    // in OldBytesNotPutBack. A length of 0 gives an empty string.
    text += ' ';
    text += kHexDigits[bytes[i] >> 4];
    text += kHexDigits[bytes[i] & 0x0F];
  }
  return text;
}

// The offset is printed in decimal, the bytes in hexadecimal.
std::string OldBytesNotPutBack(const char* path, const Movie& movie) {
  return "Couldn't write " + Quoted(path) + ". Its old bytes from offset " +
         std::to_string(movie.old_bytes_offset()) + " were" +
         HexBytes(movie.old_bytes(), movie.old_bytes_length()) + ".\n";
}

std::string WriteFailure(WriteResult result, const char* path) {
  switch (result) {
    case WriteResult::kReadFailed:
      return CouldNotRead(path);
    case WriteResult::kOutOfMemory:
      return NotEnoughMemory(path);
    case WriteResult::kNoJournalPlace:
      return "Couldn't write " + Quoted(path) +
             ": neither its folder nor the state folder can keep its old content while it is "
             "rewritten.\n";
    // Results that KeptElsewhere words would also end here, without the name of the file that
    // holds the content, so a caller has to pick those out first.
    default:
      return CouldNotWrite(path);
  }
}
