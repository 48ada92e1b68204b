/*
 * Runs UnpackMain with standard output and returns its exit status.
 */
#include <iostream>

#include "tool/unpack_options.h"

int main(int argc, char* argv[]) {
  return UnpackMain(argc, argv, std::cout);
}
