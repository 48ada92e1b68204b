// What a terminal shows on its last line after it has been sent some text: a carriage return
// moves the cursor to the start of the line, any other character is drawn over what is there.
#ifndef KESTRUNE_TESTS_TERMINAL_SCREEN_H
#define KESTRUNE_TESTS_TERMINAL_SCREEN_H

#include <string>

// The line as it reads, without the trailing blanks a terminal does not show.
inline std::string VisibleLine(const std::string& sent) {
  std::string line;
  std::size_t cursor = 0;
  for (const char c : sent) {
    if (c == '\r') {
      cursor = 0;
      continue;
    }
    if (cursor < line.size()) {
      line[cursor] = c;
    } else {
      line += c;
    }
    ++cursor;
  }
  return line.substr(0, line.find_last_not_of(' ') + 1);
}

#endif
