/*
 * Hands the command line and standard output to InfoMain.
 */
#include <iostream>

#include "tool/info_options.h"

int main(int argc, char* argv[]) {
  return InfoMain(argc, argv, std::cout);
}
