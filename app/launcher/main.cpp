// The program's entry. Until the launcher lands it prints the version and its folders.
#include <cstdio>

#include "build_config.hpp"

int main(int, char**) {
  std::printf("Pelorin %s\n", pelorin::build::VERSION);
  return 0;
}
