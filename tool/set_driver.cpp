#include "tool/set_driver.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "file/journal.h"
#include "file/movie.h"
#include "file/movie_change.h"
#include "file/new_movie.h"
#include "file/platform_file.h"
#include "swf/compressed_header.h"
#include "swf/compression.h"
#include "swf/movie_splice.h"
#include "swf/parallel_deflate.h"
#include "tool/byte_pipe.h"
#include "tool/codec_streams.h"
#include "tool/info_pool.h"
#include "tool/messages.h"
#include "tool/movie_checks.h"
#include "tool/movie_run.h"
#include "tool/set_plan.h"
#include "tool/set_report.h"
#include "tool/terminal_progress.h"
#include "tool/usable_processors.h"
#include "tool/worker_threads.h"

namespace {

constexpr char kProgram[] = "Kestrune-set";
// Each movie's share of the progress line.
constexpr std::uint64_t kProgressPerMovie = std::uint64_t{1} << 20;

// The header bytes the plan gives, as they stand from offset 0.
ByteBuffer NewHeaderBytes(const MovieFields& fields, const SetPlan& plan) {
  if (fields.kind == MovieKind::kLzma) {
    const ZwsHeader header =
        BuildZwsHeader(plan.version, plan.file_length, plan.zws_length, fields.zws.properties);
    return ByteBuffer(header.begin(), header.end());
  }
  const MovieHeader header =
      BuildMovieHeader(FormOf(fields.kind).compression, plan.version, plan.file_length);
  return ByteBuffer(header.begin(), header.end());
}

// The bytes that keep their length, over the movie itself: the old ones from the first to the
// last changed byte, with the new fields and splices written over them.
WriteResult ChangeInPlace(Movie& movie, const MovieFields& fields, const SetPlan& plan) {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  InPlaceRange(plan, first, end);
  ByteBuffer bytes(static_cast<std::size_t>(end - first));
  const WriterFiles files = movie.OldContent();
  if (!ReadOldBytes(files, bytes.data(), bytes.size(), first)) {
    return WriteResult::kReadFailed;
  }
  if (plan.header_changed) {
    const ByteBuffer header = NewHeaderBytes(fields, plan);
    for (std::uint64_t at = first; at < std::min<std::uint64_t>(end, header.size()); ++at) {
      bytes[at - first] = header[at];
    }
  }
  for (const Splice& splice : plan.splices) {
    std::copy(splice.inserted.begin(), splice.inserted.end(),
              bytes.begin() + static_cast<std::ptrdiff_t>(splice.offset - first));
  }
  return RewriteInPlace(movie, bytes.data(), bytes.size(), first);
}

// An uncompressed movie: the new header, then the old bytes between the splices, copied, with
// each splice's new bytes in between.
CodecResult RewriteUncompressed(WriterFiles& files, const MovieFields& fields, const SetPlan& plan,
                                std::uint64_t new_length) {
  const ByteBuffer header = NewHeaderBytes(fields, plan);
  if (!ReserveNewMovie(files, new_length) || !AppendBytes(files, header.data(), header.size())) {
    return CodecResult::kWriteFailed;
  }
  std::uint64_t at = kMovieHeaderLength;
  const auto copy_to = [&](std::uint64_t end) {
    const WriteResult copied = AppendOldBytes(files, at, end - at);
    at = end;
    return copied == WriteResult::kWritten      ? CodecResult::kOk
           : copied == WriteResult::kReadFailed ? CodecResult::kReadFailed
                                                : CodecResult::kWriteFailed;
  };
  for (const Splice& splice : plan.splices) {
    const CodecResult copied = copy_to(splice.offset);
    if (copied != CodecResult::kOk) {
      return copied;
    }
    if (!AppendBytes(files, splice.inserted.data(), splice.inserted.size())) {
      return CodecResult::kWriteFailed;
    }
    at += splice.removed;
  }
  return copy_to(files.old_size);
}

// A compressed movie: its body decoded through the splices and encoded again in the same form,
// in one pass.
CodecResult RewriteCompressed(WriterFiles& files, const MovieFields& fields, const SetPlan& plan,
                              std::uint64_t new_length, unsigned threads,
                              const ReadProgress& progress) {
  const std::uint64_t old_body = fields.real_length - kMovieHeaderLength;
  const std::uint64_t new_body = new_length - kMovieHeaderLength;
  const bool lzma = fields.kind == MovieKind::kLzma;
  const ByteBuffer header = NewHeaderBytes(fields, plan);  // for ZWS, room until the end
  if (!AppendBytes(files, header.data(), header.size())) {
    return CodecResult::kWriteFailed;
  }
  const Producer decode = [&](const ByteWriter& write) {
    SpliceStream spliced(plan.splices, kMovieHeaderLength, write);
    const ByteWriter put = [&spliced](const std::uint8_t* data, std::size_t length) {
      return spliced.Put(data, length);
    };
    if (!lzma) {
      return InflateZlib(OldMovieReader(files, kMovieHeaderLength, progress), put, old_body);
    }
    return DecodeLzma(OldMovieReader(files, kZwsHeaderLength, progress), put, fields.zws.properties,
                      fields.zws_stream_length, old_body);
  };
  LzmaEncoded encoded;
  const Consumer encode = [&](const ByteReader& read) {
    if (!lzma) {
      return DeflateZlibParallel(read, NewMovieWriter(files), new_body, threads, SystemThreads());
    }
    return EncodeLzma(read, NewMovieWriter(files), new_body, fields.zws.properties, encoded);
  };
  const CodecResult result = RunThroughPipe(decode, encode);
  if (result != CodecResult::kOk || !lzma) {
    return result;
  }
  const ZwsHeader zws =
      BuildZwsHeader(plan.version, plan.file_length,
                     static_cast<std::uint32_t>(encoded.compressed_length), encoded.properties);
  return OverwriteAppended(files, zws.data(), zws.size(), 0) ? CodecResult::kOk
                                                             : CodecResult::kWriteFailed;
}

std::string RewriteRefusal(CodecResult result, const char* path, const MovieFields& fields) {
  if (result == CodecResult::kOutputTooLarge) {
    return Quoted(path) + " is too large to pack with LZMA.\n";
  }
  return DecodeFailure(result, path, fields.file_length);
}

struct RunContext {
  const SetSettings& settings;
  FileSystem& fs;
  unsigned threads;  // of the run
  // How many movies are under way, this one among them: the run's threads are shared among them.
  const std::atomic<unsigned>* under_way;
  // Where one movie is done at a time: the progress line, shown as the movie is read. Null where
  // several are under way, and the line moves as each movie's lines are written.
  TerminalProgress* within;
  std::size_t index;  // of the movie in the run, for the progress line
};

// The threads that deflate a CWS movie: the run's, shared among the movies under way as its
// deflate starts. A movie alone (one given alone, or the last one still under way) deflates on
// them all; among as many movies as threads, each deflates on one, as its 100 KiB body is one
// piece anyway. The bytes are the same on any number.
unsigned DeflateThreads(const RunContext& run) {
  return std::max(1U, run.threads / std::max(1U, run.under_way->load()));
}

WriterResult RewriteMovie(WriterFiles& files, const RunContext& run, const char* path,
                          const MovieFields& fields, const SetPlan& plan) {
  const std::uint64_t new_length = static_cast<std::uint64_t>(
      static_cast<std::int64_t>(fields.real_length) + LengthChange(plan.splices));
  const std::size_t count = run.settings.files.size();
  TerminalProgress* progress = run.within;
  const std::size_t index = run.index;
  const ReadProgress shown = [progress, index, count](std::uint64_t read, std::uint64_t size) {
    if (progress == nullptr) {
      return;
    }
    const std::uint64_t within = size == 0 ? 0 : read * kProgressPerMovie / size;
    progress->Show(index * kProgressPerMovie + within, count * kProgressPerMovie);
  };
  const CodecResult result =
      fields.kind == MovieKind::kUncompressed
          ? RewriteUncompressed(files, fields, plan, new_length)
          : RewriteCompressed(files, fields, plan, new_length, DeflateThreads(run), shown);
  WriterResult written{ToWriteResult(result), ""};
  if (written.result == WriteResult::kContentRefused) {
    written.refusal = RewriteRefusal(result, path, fields);
  }
  return written;
}

// Opens the movie as the run needs it: to change it, or to read it alone for a dry run, which
// opens nothing for writing and puts nothing back.
bool OpenMovie(std::ostream& out, const RunContext& run, const char* path, Movie& movie) {
  if (!run.settings.dry_run) {
    return OpenToChange(out, kProgram, run.fs, path, movie);
  }
  if (!movie.OpenToRead(run.fs, path)) {
    Fail(out, kProgram, CouldNotOpen(path));
    return false;
  }
  // A movie half rewritten is judged by its old content, which the next run that writes it puts
  // back and then changes.
  (void)OpenPendingJournal(movie);
  if (!movie.ReadHead()) {
    Fail(out, kProgram, CouldNotRead(path));
    return false;
  }
  return true;
}

SetOutcome Planned(WriteWay way, bool dry_run) {
  if (way == WriteWay::kNothing) {
    return SetOutcome::kNothing;
  }
  if (way == WriteWay::kInPlace) {
    return dry_run ? SetOutcome::kWouldChangeInPlace : SetOutcome::kInPlace;
  }
  return dry_run ? SetOutcome::kWouldRewrite : SetOutcome::kRewritten;
}

// Open, read, plan, change the movie and report; the movie's exit status.
int SetOne(std::ostream& out, const RunContext& run, const char* path, SetReport& report) {
  Movie movie;
  if (!OpenMovie(out, run, path, movie)) {
    return 1;
  }
  const Classified classified = ClassifyOpenedMovie(movie, path);
  if (!classified.refusal.empty()) {
    return Fail(out, kProgram, classified.refusal);
  }
  report.old.kind = classified.kind;
  std::string refusal = ReadMovieFields(movie, run.settings, report.old);
  if (refusal.empty()) {
    refusal = PlanChange(run.settings, report.old, path, report.plan);
  }
  if (!refusal.empty()) {
    return Fail(out, kProgram, refusal);
  }
  report.has_fields = true;
  report.outcome = Planned(report.plan.way, run.settings.dry_run);
  if (report.plan.way == WriteWay::kNothing || run.settings.dry_run) {
    Say(out, kProgram, ChangeLine(report));
    return 0;
  }
  if (!MayWrite(out, kProgram, movie)) {
    report.outcome = SetOutcome::kFailed;
    return 1;
  }
  const WriteResult written =
      report.plan.way == WriteWay::kInPlace
          ? ChangeInPlace(movie, report.old, report.plan)
          : Replace(movie, [&](WriterFiles& files) {
              return RewriteMovie(files, run, path, report.old, report.plan);
            });
  if (run.within != nullptr) {
    run.within->End();  // before any message
  }
  if (written == WriteResult::kWritten) {
    Say(out, kProgram, ChangeLine(report));
    return 0;
  }
  const int status = ReportChange(out, kProgram, movie, written);
  report.outcome = status == kMovieKeptElsewhere ? SetOutcome::kKeptElsewhere : SetOutcome::kFailed;
  return status;
}

// How many threads the run uses, as asked, by default one per processor.
unsigned RunThreads(const SetSettings& settings) {
  return settings.threads != 0 ? settings.threads
                               : std::min(UsableProcessors(), kMostDeflateThreads);
}

// How many movies are under way at once: one per thread of the run, as far as there are movies
// to change. Most of a movie's time is spent waiting for the disk (the lock, the new file's sync,
// the exchange of names, the folder's sync), which other movies' waits then overlap. A file
// system other than the system's own (a test's) is called on the calling thread alone: nothing
// says that it may be called from several at once.
unsigned MovieThreads(unsigned run_threads, std::size_t movies, const FileSystem& fs) {
  if (&fs != &SystemFileSystem()) {
    return 1;
  }
  return static_cast<unsigned>(
      std::max<std::size_t>(1, std::min<std::size_t>(run_threads, movies)));
}

// The file each name holds, as far as it can be opened to read: a name of a file named before is
// done once.
class SeenMovies {
 public:
  explicit SeenMovies(FileSystem& fs) : fs_(fs) {}

  // The earlier name of the same file, or nullptr.
  const char* Earlier(const char* path) {
    Movie movie;
    if (!movie.OpenToRead(fs_, path)) {
      return nullptr;
    }
    const std::pair<std::uint64_t, std::uint64_t> identity{movie.facts().device,
                                                           movie.facts().file_id};
    const auto found = std::find_if(seen_.begin(), seen_.end(), [&identity](const auto& seen) {
      return seen.first == identity;
    });
    if (found != seen_.end()) {
      return found->second;
    }
    seen_.emplace_back(identity, path);
    return nullptr;
  }

 private:
  FileSystem& fs_;
  std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, const char*>> seen_;
};

// Counts a movie as under way for as long as it lives.
class MovieUnderWay {
 public:
  explicit MovieUnderWay(std::atomic<unsigned>& count) : count_(count) { ++count_; }
  ~MovieUnderWay() { --count_; }
  MovieUnderWay(const MovieUnderWay&) = delete;
  MovieUnderWay& operator=(const MovieUnderWay&) = delete;

 private:
  std::atomic<unsigned>& count_;
};

// One movie done, its lines and JSON object made in full, to be written in its turn.
InfoOutput DoMovie(const RunContext& run, const char* path, const char* earlier, int& status) {
  const SetSettings& settings = run.settings;
  std::ostringstream lines;
  SetReport report;
  report.path = path;
  if (earlier != nullptr) {
    report.outcome = SetOutcome::kSameMovie;
    Say(lines, kProgram,
        Quoted(path) + " is the same file as " + Quoted(earlier) + "; it is done once.\n");
  } else {
    try {
      status = SetOne(lines, run, path, report);
    } catch (const std::bad_alloc&) {
      report.outcome = SetOutcome::kFailed;
      status = OutOfMemory(lines, kProgram, path);
    }
  }
  InfoOutput output;
  if (settings.json) {
    report.messages = lines.str();
    output.text = SetJsonLine(report);
  } else {
    output.text = lines.str();
  }
  output.fails = status != 0;
  return output;
}

}  // namespace

int RunSet(const SetSettings& settings, std::ostream& out, FileSystem& fs) {
  TerminalProgress progress(kProgram);
  const std::size_t count = settings.files.size();
  // Each file is known before any is changed: a change may give a movie a new file.
  SeenMovies seen(fs);
  std::vector<const char*> earlier(count);
  for (std::size_t i = 0; i < count; ++i) {
    earlier[i] = seen.Earlier(settings.files[i]);
  }
  // The run's threads go to the movies under way first, and what is left over to the pieces
  // each one deflates (DeflateThreads).
  const unsigned run_threads = RunThreads(settings);
  const unsigned movie_threads = MovieThreads(run_threads, count, fs);
  std::atomic<unsigned> under_way{0};
  // Each movie's status, set by the thread that does it and read once all are done.
  std::vector<int> statuses(count, 0);
  const auto read = [&](std::size_t i) {
    const RunContext run{
        settings, fs, run_threads, &under_way, movie_threads == 1 ? &progress : nullptr, i};
    const MovieUnderWay counted(under_way);
    return DoMovie(run, settings.files[i], earlier[i], statuses[i]);
  };
  std::size_t written = 0;
  const auto write = [&](const InfoOutput& output) {
    progress.End();  // before any message
    out << output.text;
    out.flush();
    ++written;
    progress.Show(written * kProgressPerMovie, count * kProgressPerMovie);
    return true;  // a closed output stops no change: every movie is done
  };
  ReadInOrder(count, movie_threads, read, write);
  progress.End();
  out.flush();
  const int status = statuses.empty() ? 0 : *std::max_element(statuses.begin(), statuses.end());
  return out ? status : std::max(status, 1);
}
