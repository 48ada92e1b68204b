// The command line of a whole-program fuzz target's run, picked by one byte of the input among
// the target's forms. A form is a list of words, in which kMovieWord stands for the movie's path
// and kArgumentWord for an argument taken from the input.
#ifndef KESTRUNE_FUZZ_COMMAND_LINE_H
#define KESTRUNE_FUZZ_COMMAND_LINE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr char kMovieWord[] = "<movie>";
constexpr char kArgumentWord[] = "<argument>";

using Form = std::vector<std::string>;

// The form that byte picks, its words filled in.
inline std::vector<std::string> PickWords(const std::vector<Form>& forms, std::uint8_t byte,
                                          const std::string& path,
                                          const std::string& argument = "") {
  std::vector<std::string> words = forms[byte % forms.size()];
  for (std::string& word : words) {
    word = word == kMovieWord ? path : word == kArgumentWord ? argument : word;
  }
  return words;
}

// argv for program and words, ending in a null pointer; it points into words.
inline std::vector<const char*> Argv(const char* program, const std::vector<std::string>& words) {
  std::vector<const char*> argv = {program};
  for (const std::string& word : words) {
    argv.push_back(word.c_str());
  }
  argv.push_back(nullptr);
  return argv;
}

#endif
