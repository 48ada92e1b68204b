/*
 * Turns a filled SetReport into text, either a sentence for people or a JSON object on a line of
 * its own. Both set the fields as read beside those of the plan: the sentence names the fields
 * that differ, while the JSON writes out the old and new values whole and leaves the comparison to
 * its reader. The wording of the outcome is shared by both forms. Nothing here opens or changes a
 * movie.
 */
#include "tool/set_report.h"

#include "swf/compressed_header.h"
#include "tool/info_format.h"
#include "tool/messages.h"

namespace {

// The rectangle is in twips, 20 to a pixel, so x from 0 to 11000 is 550 pixels wide. Widening the
// first operand makes the subtraction 64-bit, so a far negative minimum cannot overflow it.
std::string SizeText(const FrameRect& rect) {
  return TwipsAsPixels(std::int64_t{rect.x_max} - rect.x_min) + "x" +
         TwipsAsPixels(std::int64_t{rect.y_max} - rect.y_min);
}

bool SameRect(const FrameRect& a, const FrameRect& b) {
  return a.x_min == b.x_min && a.x_max == b.x_max && a.y_min == b.y_min && a.y_max == b.y_max;
}

bool BackgroundKnown(const MovieFields& fields) {
  return fields.background == BackgroundSearchState::kFound;
}

// These words are also the value of "done" in the JSON, so rewording one for people changes what
// scripts read. The switch has no default and lists kFailed too, which lets a compiler warn when a
// new outcome is left out.
const char* OutcomeWords(SetOutcome outcome) {
  switch (outcome) {
    case SetOutcome::kInPlace:
      return "changed in place";
    case SetOutcome::kRewritten:
      return "rewritten";
    case SetOutcome::kWouldChangeInPlace:
      return "would be changed in place";
    case SetOutcome::kWouldRewrite:
      return "would be rewritten";
    case SetOutcome::kNothing:
      return "already as asked";
    case SetOutcome::kKeptElsewhere:
      return "kept elsewhere";
    case SetOutcome::kSameMovie:
      return "same movie";
    case SetOutcome::kFailed:
      break;
  }
  return "failed";
}

// "old -> new" for each field that changes, in the order of the header.
std::string Changes(const SetReport& report) {
  const MovieFields& old = report.old;
  const SetPlan& plan = report.plan;
  std::string text;
  const auto add = [&text](const std::string& field, const std::string& from,
                           const std::string& to) {
    // The separator goes before every entry but the first, giving for example "version 9 -> 10,
    // FileLength 500 -> 520".
    text += (text.empty() ? "" : ", ") + field + " " + from + " -> " + to;
  };
  if (plan.version != old.version) {
    add("version", std::to_string(old.version), std::to_string(plan.version));
  }
  if (plan.file_length != old.file_length) {
    add("FileLength", std::to_string(old.file_length), std::to_string(plan.file_length));
  }
  if (!SameRect(plan.rect, old.frame.frame_size)) {
    add("size", SizeText(old.frame.frame_size), SizeText(plan.rect));
  }
  if (plan.rate != old.frame.frame_rate) {
    add("rate", FrameRateText(old.frame.frame_rate), FrameRateText(plan.rate));
  }
  // kSearching is the state MovieFields starts with, so a background that was not looked for gives
  // no entry. After a search, a movie without the tag gets "none" as its old value, and a tag that
  // already has the planned colour gives no entry.
  if (old.background != BackgroundSearchState::kSearching &&
      (!BackgroundKnown(old) || old.background_colour != plan.background)) {
    add("background", BackgroundKnown(old) ? RgbText(old.background_colour) : "none",
        RgbText(plan.background));
  }
  // The plan's LZMA length has a meaning only for a change in place, so for any other outcome a
  // difference here would tell nothing.
  if (old.kind == MovieKind::kLzma && plan.zws_length != old.zws.compressed_length &&
      (report.outcome == SetOutcome::kInPlace ||
       report.outcome == SetOutcome::kWouldChangeInPlace)) {
    add("LZMA length", std::to_string(old.zws.compressed_length), std::to_string(plan.zws_length));
  }
  return text;
}

// Serves both the old and the new object. The frame count comes from the fields as read in either
// case, since the plan has none. Sizes and the rate go in without quotes, so their text must stay
// a valid JSON number.
std::string FieldsJson(const MovieFields& fields, std::uint8_t version, std::uint32_t file_length,
                       const FrameRect& rect, std::uint16_t rate, bool background_known,
                       const RgbColour& background) {
  std::string text = "{\"version\":";
  text += std::to_string(version);
  text += ",\"file_length\":";
  text += std::to_string(file_length);
  text += ",\"width\":" + TwipsAsPixels(std::int64_t{rect.x_max} - rect.x_min);
  text += ",\"height\":" + TwipsAsPixels(std::int64_t{rect.y_max} - rect.y_min);
  text += ",\"x_min\":" + TwipsAsPixels(rect.x_min);
  text += ",\"y_min\":" + TwipsAsPixels(rect.y_min);
  text += ",\"rate\":" + FrameRateText(rate);
  text += ",\"background\":";
  text += background_known ? JsonString(RgbText(background)) : std::string("null");
  text += ",\"frame_count\":";
  text += std::to_string(fields.frame.frame_count);
  return text + "}";
}

// The messages without the program's name, one after another, as one string.
std::string MessageText(const std::string& messages) {
  static const std::string kPrefix = "Kestrune-set: ";
  std::string text;
  std::size_t at = 0;
  while (at < messages.size()) {
    std::size_t end = messages.find('\n', at);
    // A last line without a newline runs to the end of the text; the step past it then ends the
    // loop.
    if (end == std::string::npos) {
      end = messages.size();
    }
    std::string line = messages.substr(at, end - at);
    // Only a prefix at the start of a line goes, so "Kestrune-set: a\nKestrune-set: b\n" becomes
    // "a b". A line shorter than the prefix simply compares unequal.
    if (line.compare(0, kPrefix.size(), kPrefix) == 0) {
      line.erase(0, kPrefix.size());
    }
    text += (text.empty() ? "" : " ") + line;
    at = end + 1;
  }
  return text;
}

}  // namespace

std::string ChangeLine(const SetReport& report) {
  const std::string changes = Changes(report);
  return Quoted(report.path) + ": " + (changes.empty() ? "" : changes + "; ") +
         OutcomeWords(report.outcome) + ".\n";
}

std::string SetJsonLine(const SetReport& report) {
  std::string line = "{\"file\":" + JsonString(report.path);
  if (report.has_fields) {
    const MovieFields& old = report.old;
    const SetPlan& plan = report.plan;
    // Once a search has ended the plan's colour counts as known, so a movie without the tag has
    // null in "old" and a colour in "new". Without a search both are null.
    const bool new_background_known =
        old.background == BackgroundSearchState::kSearching ? BackgroundKnown(old) : true;
    line += ",\"form\":" + JsonString(FormOf(old.kind).signature);
    line +=
        ",\"old\":" + FieldsJson(old, old.version, old.file_length, old.frame.frame_size,
                                 old.frame.frame_rate, BackgroundKnown(old), old.background_colour);
    line += ",\"new\":" + FieldsJson(old, plan.version, plan.file_length, plan.rect, plan.rate,
                                     new_background_known, plan.background);
  }
  line += ",\"done\":" + JsonString(OutcomeWords(report.outcome));
  line += ",\"message\":" + JsonString(MessageText(report.messages));
  return line + "}\n";
}
