// A temporary root for each test: every folder variable points inside it, the log state is fresh.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "log/log_internal.hpp"

namespace pelorin::testing {

inline std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
inline void spit(const std::string& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

class LogDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pelorin-log-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    for (const char* v : {"CORVANE_DATA", "LOCALAPPDATA", "HOME", "XDG_RUNTIME_DIR", "TMPDIR"})
      ::setenv(v, dir_.c_str(), 1);
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY"})
      ::unsetenv(v);
    log::_set_clock(nullptr);
    log::_reset_for_tests();
    log::_own_note(false);
  }
  void TearDown() override {
    log::_set_clock(nullptr);
    log::_own_note(false);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string logs() const { return dir_ + "/logs"; }
  // The rows of app.log (or another file of the folder) parsed.
  std::vector<json::Value> rows(const std::string& name = "app.log") const {
    std::vector<json::Value> out;
    std::istringstream in(slurp(logs() + "/" + name));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  std::vector<std::string> lines(const std::string& name = "app.log") const {
    std::vector<std::string> out;
    std::istringstream in(slurp(logs() + "/" + name));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string dir_;
};

}  // namespace pelorin::testing
