// Whole-file reading and writing for the tests' own fixtures.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace pelorin::fakes {

// The file's bytes, or nothing when it cannot be read.
inline std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Writes `bytes` as the whole file, making its folder first.
inline void spit(const std::string& p, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace pelorin::fakes
