/*
 * Answers questions about a run's leftovers by decoding the journals in both folders until one
 * record fits, though a movie's own mark takes precedence over them.
 */
#include "fake_journals.h"

#include "file/journal_record.h"

namespace {

// Whether some journal's record in either folder passes the test.
template <typename Test>
bool AnyRecord(FakeFileSystem& fs, Test test) {
  for (FakeFileSystem::Folder* folder : {&fs.movies(), &fs.state()}) {
    for (const std::string& name : fs.Names(*folder)) {
      JournalRecord record;
      const FakeBytes bytes = fs.ContentIn(*folder, name);
      // The order matters: the test sees only a record that decoded, so a half-written journal
      // counts as none.
      if (name.find("journal") != std::string::npos &&
          DecodeJournalRecord(bytes.data(), bytes.size(), record) && test(record)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

bool AWholeJournalExists(FakeFileSystem& fs) {
  return AnyRecord(
      fs, [](const JournalRecord& record) { return record.state == JournalState::kWhole; });
}

bool NewMovieRecorded(FakeFileSystem& fs, const std::string& movie) {
  JournalMark mark;
  // A mark that decodes settles the answer even when it says false; journals are searched only
  // without one.
  if (fs.NodeNamed(movie).marked && DecodeJournalMark(fs.NodeNamed(movie).mark, mark)) {
    return mark.new_known;
  }
  // The record is not matched to the movie, so a journal of another movie would count too.
  return AnyRecord(fs, [](const JournalRecord& record) { return record.new_known; });
}
