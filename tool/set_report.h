// What Kestrune-set says of each movie: a line for people, or one JSON object per line, with
// each field's old and new value, what was done, and the messages of the run.
#ifndef KESTRUNE_TOOL_SET_REPORT_H
#define KESTRUNE_TOOL_SET_REPORT_H

#include <string>

#include "tool/set_plan.h"

// What became of a movie.
enum class SetOutcome {
  kFailed,         // refused, or not written: as it was
  kKeptElsewhere,  // neither changed nor as it was: the message says where it is
  kNothing,        // already as asked
  kInPlace,
  kRewritten,
  kWouldChangeInPlace,  // --dry-run
  kWouldRewrite,
  kSameMovie,  // named again: done once
};

struct SetReport {
  const char* path = nullptr;
  SetOutcome outcome = SetOutcome::kFailed;
  bool has_fields = false;  // whether old and plan hold the movie's fields
  MovieFields old;
  SetPlan plan;
  std::string messages;  // the run's own lines for the movie, each "Kestrune-set: ...\n"
};

// The line that says what changed, for people: "\"m.swf\": rate 24 -> 30; rewritten.\n"
std::string ChangeLine(const SetReport& report);

// The movie's JSON object, on one line.
std::string SetJsonLine(const SetReport& report);

#endif
