// What the journals on a scripted file system say, for the tests and fuzz targets that end a run
// at any call and check what the next run must do.
#ifndef KESTRUNE_TESTS_FAKE_JOURNALS_H
#define KESTRUNE_TESTS_FAKE_JOURNALS_H

#include <string>

#include "fake_file_system.h"

// Whether a whole journal (its record written) lies in the movie folder or the state folder.
bool AWholeJournalExists(FakeFileSystem& fs);

// Whether the run recorded the new movie as synced over the movie: in the movie's mark, or in a
// journal's record where the file system keeps no marks. Until then, a movie that holds the new
// bytes is one whose run did not finish (what the write removed not given back, nothing synced),
// which the next run says it put back.
bool NewMovieRecorded(FakeFileSystem& fs, const std::string& movie);

#endif
