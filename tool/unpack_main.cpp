#include <iostream>

#include "tool/unpack_driver.h"

int main(int argc, char* argv[]) {
  return RunUnpack(argc, argv, std::cout);
}
