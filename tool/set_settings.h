// What a run of Kestrune-set is asked to do, as its command line (set_options.h) fills it and its
// driver (set_driver.h) takes it.
#ifndef KESTRUNE_TOOL_SET_SETTINGS_H
#define KESTRUNE_TOOL_SET_SETTINGS_H

#include <cstdint>

#include "swf/header_fields.h"
#include "tool/movie_names.h"

// What a run of Kestrune-set changes, and how: its command line fills it, or a test.
struct SetSettings {
  MovieNames files;       // the movies, in the order given
  bool set_size = false;  // --size WxH
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool set_rate = false;  // --rate FPS, in 1/256 frames per second
  std::uint16_t rate = 0;
  bool set_background = false;  // --background RRGGBB
  RgbColour background{};
  bool set_version = false;  // --swf-version N
  std::uint8_t version = 0;
  bool fix_length = false;  // --fix-length
  bool dry_run = false;     // -n, --dry-run
  bool json = false;        // --json
  unsigned threads = 0;     // --threads: how many the run uses; 0: one per processor
};

#endif
