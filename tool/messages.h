// The programs' messages: each goes to standard output, begins with the program's name, and is
// flushed as it is printed, so that a script reading the output sees each line when it happens.
#ifndef KESTRUNE_TOOL_MESSAGES_H
#define KESTRUNE_TOOL_MESSAGES_H

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "file/movie.h"
#include "file/new_movie.h"

// Prints "<program>: " and message. False when it could not be written.
bool Say(std::ostream& out, const char* program, const std::string& message);

// Prints the message and returns the exit status of a failure, 1.
int Fail(std::ostream& out, const char* program, const std::string& message);

// The path as the user gave it, in double quotes.
std::string Quoted(const char* path);

// The failures every program words alike.
std::string CouldNotOpen(const char* path);
std::string CouldNotOpenForWriting(const char* path);
std::string CouldNotRead(const char* path);
std::string CouldNotWrite(const char* path);
std::string NotEnoughMemory(const char* path);
std::string NotEnoughMemoryToRead(const char* path);  // for Kestrune-info, which rewrites nothing
std::string NotComplete(const char* path);

// Another program holds the movie's lock: the run waits for it.
std::string WaitingForLock(const char* path);

// What the look for an interrupted rewrite over itself found (file/journal.h): the old content
// put back; a journal of another user's; a mark whose journal is gone or damaged.
std::string InterruptedRunUndone(const char* path);
std::string OthersJournal(const char* path, const std::string& journal, const std::string& owner);
std::string JournalLost(const char* path, const std::string& journal);

// The movie could be neither changed nor left as it was: the file kept_in holds it whole (its
// old content, or for kNewMovieKept its new one).
std::string KeptElsewhere(WriteResult result, const char* path, const std::string& kept_in);

// " %02X" for each byte, in order: how the programs show bytes.
std::string HexBytes(const std::uint8_t* bytes, std::size_t length);

// Bytes rewritten in place could be neither written nor put back: the old bytes and their
// offset, which restore the movie when written back there.
std::string OldBytesNotPutBack(const char* path, const Movie& movie);

// The message for a failed write of the new movie: read, write or memory (a refused content has
// its own message, which the program prints).
std::string WriteFailure(WriteResult result, const char* path);

#endif
