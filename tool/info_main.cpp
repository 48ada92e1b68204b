#include <iostream>

#include "tool/info_driver.h"

int main(int argc, char* argv[]) {
  return RunInfo(argc, argv, std::cout);
}
