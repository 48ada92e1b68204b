/*
 * Hands the command line and standard output to SetMain's run.
 */
#include <iostream>

#include "tool/set_options.h"

int main(int argc, char* argv[]) {
  return SetMain(argc, argv, std::cout);
}
