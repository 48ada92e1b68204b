/*
 * Hands the arguments and std::cout to PackMain and returns its status.
 */
#include <iostream>

#include "tool/pack_options.h"

int main(int argc, char* argv[]) {
  return PackMain(argc, argv, std::cout);
}
