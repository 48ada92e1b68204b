/*
 * Passes the command line to RunKestrune, which gets standard output to print to.
 */
#include <iostream>

#include "tool/driver.h"

int main(int argc, char* argv[]) {
  return RunKestrune(argc, argv, std::cout);
}
