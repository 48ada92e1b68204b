// The write check: whether another program wrote to the movie since the run read it, ignoring
// the lock, so that the run never writes over what that program wrote. Seen by the movie's size
// and modification time, as Git sees its racily clean files; where those cannot show a write,
// by the movie's head or its whole content.
#ifndef KESTRUNE_FILE_WRITE_CHECK_H
#define KESTRUNE_FILE_WRITE_CHECK_H

#include <cstdint>

#include "file/file_system.h"
#include "file/movie.h"
#include "file/movie_state.h"

// Whether the content of a file changed between two readings of its facts.
bool FactsShowAWrite(const FileFacts& then, const FileFacts& now);

// Whether a change made to the file now could leave its modification time as it is: where the
// file system keeps whole seconds and the time is in this second, or where the time is within
// a step of the kernel's coarse clock from now (or after it).
bool WriteCouldHide(Process& process, const FileFacts& facts);

// Makes the movie's facts, as they are now, what the write check compares with, and tells
// whether a write could hide from them. Call once the movie is as the run's work finds it, after
// an interrupted run was rolled back. False when the facts cannot be read.
bool ReadyWriteCheck(Movie& opened);

// For a reader: whether the path still names the movie that was opened, with the facts it had
// then. False when another program replaced it or wrote to it meanwhile, and what was read may
// be neither the old movie nor the new one; true for a movie that was never opened.
bool StillAsOpened(const Movie& opened);

// Before a change that reads the whole movie, where a change could hide from its facts: a movie
// written within the last step of a fine clock is waited for until a later write would show,
// and its head checked again; otherwise the movie's checksum is taken, for the check to compare.
// Once per run. False when the movie cannot be read, or its head changed.
bool ReadyWholeWriteCheck(MovieState& movie);

// For a change of the head's bytes only: whether another program changed the movie's facts, or,
// where the check compares content, the head's bytes, since they were read. What it wrote
// further in is kept by such a change, and needs no look.
bool HeadWrittenSinceRead(const MovieState& movie);

// As WrittenSinceOpened, where the movie was just copied whole and checksum is what the copy
// read: that takes the place of reading the movie once more.
bool WrittenSinceCopied(const MovieState& movie, std::uint64_t checksum);

// Someone ignored the lock and changed the movie since it was opened: its new content would
// be lost. Facts that cannot be read count as a change; where a change could hide from the
// facts, the content is compared too.
bool WrittenSinceOpened(const MovieState& movie);

#endif
