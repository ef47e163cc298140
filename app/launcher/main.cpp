// The program's entry: the launcher.
#include "launcher/run.hpp"

int main(int argc, char** argv) { return pelorin::run::entry(argc, argv); }
