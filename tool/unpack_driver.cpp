#include "tool/unpack_driver.h"

#include <cstdint>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "file/journal.h"
#include "file/movie.h"
#include "file/movie_change.h"
#include "file/new_movie.h"
#include "swf/compressed_header.h"
#include "swf/compression.h"
#include "tool/codec_streams.h"
#include "tool/messages.h"
#include "tool/movie_checks.h"
#include "tool/movie_run.h"
#include "tool/terminal_progress.h"

namespace {

constexpr char kProgram[] = "Kestrune-unpack";

// Every writing run puts back what an interrupted one left half rewritten before its own work;
// this run does nothing else.
int Recover(std::ostream& out, FileSystem& fs, const char* path) {
  Movie movie;
  if (!OpenToChange(out, kProgram, fs, path, movie)) {
    return 1;
  }
  if (!movie.interrupted_run_undone()) {
    Say(out, kProgram, Quoted(path) + " has no interrupted run to undo; it is left as it is.\n");
  } else if (movie.rolled_back_quietly()) {
    // Any other run goes on to its own work without a word; this one says what it undid.
    Say(out, kProgram, InterruptedRunUndone(path));
  }
  return 0;
}

// When a journal was last written, as a date in UTC: from its age on the process's clock, so
// that the file system's own epoch does not matter.
std::string DateOf(FileSystem& fs, std::int64_t modified) {
  Process& process = fs.process();
  const std::int64_t age = (process.Now() - modified) / process.TicksPerSecond();
  const std::time_t when = std::time(nullptr) - static_cast<std::time_t>(age);
  char text[32] = "an unknown date";
  const std::tm* utc = std::gmtime(&when);
  if (utc != nullptr) {
    (void)std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", utc);
  }
  return text;
}

std::string Told(FileSystem& fs, const StateJournal& journal) {
  const std::string name = Quoted(journal.name.c_str());
  const std::string holds =
      name + " keeps the old content of " +
      (journal.movie.empty() ? std::string("a movie") : Quoted(journal.movie.c_str())) + ", " +
      std::to_string(journal.size) + " bytes, from " + DateOf(fs, journal.modified);
  switch (journal.fate) {
    case StateJournalFate::kNeeded:
      return holds + ": its movie still needs it, and the next run on the movie puts it back.\n";
    case StateJournalFate::kMovieElsewhere:
      return holds + ": its movie is not where it was; it is left as it is.\n";
    case StateJournalFate::kNotNeeded:
      return holds + ": no movie needs it any more; it is removed.\n";
    case StateJournalFate::kNeverWhole:
      return name + " was cut short before it was whole; it is removed.\n";
    case StateJournalFate::kDamaged:
      return name + " is damaged; it is left as it is.\n";
    case StateJournalFate::kOthers:
      return name + " is another user's, or this user may not read it; it is left as it is.\n";
    case StateJournalFate::kNotRemoved:
      break;
  }
  return "Couldn't remove " + name + ", which no movie needs.\n";
}

// --recover with no movie: what the state folder holds, and the journals no movie needs gone.
int TidyState(std::ostream& out, FileSystem& fs) {
  std::string folder;
  std::vector<StateJournal> journals;
  if (!TidyStateFolder(fs, folder, journals)) {
    return Fail(out, kProgram, CouldNotRead(folder.c_str()));
  }
  if (journals.empty()) {
    Say(out, kProgram, "The state folder " + Quoted(folder.c_str()) + " holds no journal.\n");
  }
  int status = 0;
  for (const StateJournal& journal : journals) {
    Say(out, kProgram, Told(fs, journal));
    if (journal.fate == StateJournalFate::kNotRemoved) {
      status = 1;
    }
  }
  return status;
}

// What the old movie's body is, as its checks found it, for the writer of the unpacked movie.
struct Body {
  MovieKind kind = MovieKind::kZlib;
  ZwsFields zws;
  std::uint32_t length = 0;  // what it decodes to
};

// The writer of the unpacked movie: its header, then the body, decoded.
WriterResult UnpackMovie(WriterFiles& files, const char* path, const Body& body,
                         std::uint8_t version, std::uint32_t file_length) {
  const MovieHeader header = BuildMovieHeader(Compression::kNone, version, file_length);
  // A movie that cannot fit fails before anything is decoded.
  if (!ReserveNewMovie(files, file_length) || !AppendBytes(files, header.data(), header.size())) {
    return WriterResult{WriteResult::kWriteFailed, ""};
  }
  TerminalProgress progress(kProgram);
  const ByteWriter write = NewMovieWriter(files);
  const CodecResult decoded =
      body.kind == MovieKind::kZlib
          ? InflateZlib(OldMovieReader(files, kMovieHeaderLength, progress.OnRead()), write,
                        body.length)
          : DecodeLzma(OldMovieReader(files, kZwsHeaderLength, progress.OnRead()), write,
                       body.zws.properties, body.zws.compressed_length, body.length);
  progress.End();  // before any message
  WriterResult written{ToWriteResult(decoded), ""};
  if (written.result == WriteResult::kContentRefused) {
    written.refusal = DecodeFailure(decoded, path, file_length);
  }
  return written;
}

// Open, check, change the movie and report.
int Unpack(std::ostream& out, FileSystem& fs, const char* path) {
  Movie movie;
  if (!OpenToChange(out, kProgram, fs, path, movie)) {
    return 1;
  }
  const Classified classified = ClassifyOpenedMovie(movie, path);
  if (!classified.refusal.empty()) {
    return Fail(out, kProgram, classified.refusal);
  }
  Body body;
  body.kind = classified.kind;
  if (body.kind == MovieKind::kUncompressed) {
    Say(out, kProgram, Quoted(path) + " is already uncompressed; it is left as it is.\n");
    return 0;
  }
  const std::string refusal = CheckFields(movie, body.kind, body.zws, body.length);
  if (!refusal.empty()) {
    return Fail(out, kProgram, refusal);
  }
  // Its data may be whole and still too short for the frame fields: Kestrune-info calls such a
  // movie incomplete, and so it is refused here too, before anything is written.
  if (BodyHoldsNoFrameFields(movie, body.kind, body.zws)) {
    return Fail(out, kProgram, NotComplete(path));
  }
  const std::uint8_t version = MovieVersion(movie.head());
  const std::uint32_t file_length = MovieFileLength(movie.head());
  if (!MayWrite(out, kProgram, movie)) {
    return 1;
  }
  const WriteResult written = Replace(movie, [&](WriterFiles& files) {
    return UnpackMovie(files, path, body, version, file_length);
  });
  return ReportChange(out, kProgram, movie, written);
}

}  // namespace

int RunUnpack(const UnpackSettings& settings, std::ostream& out, FileSystem& fs) {
  try {
    if (settings.recover) {
      return settings.path == nullptr ? TidyState(out, fs) : Recover(out, fs, settings.path);
    }
    return Unpack(out, fs, settings.path);
  } catch (const std::bad_alloc&) {
    return OutOfMemory(out, kProgram, settings.path);
  }
}
