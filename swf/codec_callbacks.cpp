/*
 * Turns each CodecResult into its enumerator's own spelling, as a string literal that the caller
 * never frees. The switch has no default, so compilers that warn about unhandled enumerators can
 * point out a missing name; values outside the enumeration reach "unknown".
 */
#include "swf/codec_callbacks.h"

const char* CodecResultName(CodecResult result) {
  switch (result) {
    case CodecResult::kOk:
      return "kOk";
    case CodecResult::kReadFailed:
      return "kReadFailed";
    case CodecResult::kWriteFailed:
      return "kWriteFailed";
    case CodecResult::kDamaged:
      return "kDamaged";
    case CodecResult::kTruncated:
      return "kTruncated";
    case CodecResult::kTooLong:
      return "kTooLong";
    case CodecResult::kTooShort:
      return "kTooShort";
    case CodecResult::kTrailingData:
      return "kTrailingData";
    case CodecResult::kLengthMismatch:
      return "kLengthMismatch";
    case CodecResult::kOutputTooLarge:
      return "kOutputTooLarge";
    case CodecResult::kOutOfMemory:
      return "kOutOfMemory";
  }
  return "unknown";
}
