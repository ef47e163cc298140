// libFuzzer target of the request reader. Built by fuzz/fuzz.cmake when clang is present and run
// by fuzz/run.sh for a set time; every find goes into corpus/http_parser as a regression row.
#include <cstdint>
#include <cstdlib>

#include "http_parser_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!pelorin::server::http::check_one_input(std::string_view(reinterpret_cast<const char*>(data), size))) std::abort();
  return 0;
}
