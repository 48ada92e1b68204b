// What a change of the movie came to, as every act of the file layer and every writer of a new
// movie reports it. The message a program prints for each is the program's (tool/messages.h).
#ifndef KESTRUNE_FILE_WRITE_RESULT_H
#define KESTRUNE_FILE_WRITE_RESULT_H

enum class WriteResult {
  kWritten,
  kReadFailed,      // the movie could not be read whole, or changed while it was read
  kWriteFailed,     // the new movie could not be written whole; the old one is kept
  kOutOfMemory,     // memory ran out; the old movie is kept
  kContentRefused,  // the writer refused the old movie's content; its refusal says why
  // The movie is no longer what it was and could not be finished: the whole old movie is in the
  // file kept_in names. kOtherWriteOldMovieKept: because another program wrote to it meanwhile.
  kOldMovieKept,
  kOtherWriteOldMovieKept,
  kNewMovieKept,  // the movie's name names nothing now; the whole new movie is in kept_in
  // Bytes rewritten in place could be neither written nor put back: the movie may hold the new
  // bytes or the old ones, which are old_bytes, from old_bytes_offset on.
  kOldBytesNotPutBack,
  // The movie must be rewritten over itself, and no folder takes a journal of it: it is untouched.
  kNoJournalPlace,
};

#endif
