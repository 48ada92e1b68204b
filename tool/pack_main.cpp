#include <iostream>

#include "tool/pack_driver.h"

int main(int argc, char* argv[]) {
  return RunPack(argc, argv, std::cout);
}
