// A fresh root folder per test (the default runs folder lives in it), files written and dated by
// hand, the log read back.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "app/server/server_fixture.hpp"
#include "core/json.hpp"
#include "log/log.hpp"
#include "platform/fs.hpp"
#include "runs/sessionfiles.hpp"
#include "runs/sessionfiles_internal.hpp"
#include "settings/paths.hpp"
#include "fakes/files.hpp"

namespace pelorin::runs_test {

namespace sf = sessionfiles;

using fakes::slurp;
using fakes::spit;
// Sets a file's modification time to `sec` seconds and `nsec` nanoseconds.
inline void date(const std::string& p, int64_t sec, long nsec = 0) {
  timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}
inline size_t count_of(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}
inline json::Object obj(std::string_view text) { return json::parse(text).as_object(); }

class RunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sf::_forget_caches();
    sf::_set_bounds({});
  }
  void TearDown() override {
    platform::set_fault_hook({});
    platform::set_sleeper({});
    sf::_set_bounds({});
    sf::_forget_caches();
  }
  std::string runs() const { return paths::sessions_dir(); }
  std::string file(std::string_view name) const { return runs() + "/" + std::string(name); }
  // The run "symbol X" with these closed rows, saved as a file by hand.
  void put(std::string_view name, std::string_view text) const { spit(file(name), text); }
  size_t warnings() const { return count_of(slurp(log::path()), "a saved run could not be read"); }
  json::Object save(std::string_view name, std::string_view data = R"({"symbol": "EURUSD"})",
                    std::optional<uint64_t> room = std::nullopt) {
    json::Object body{{"name", std::string(name)}, {"data", json::parse(data)}};
    return sf::save_session(body, std::nullopt, room);
  }
  server::testing::Sandbox sandbox_;
};

// A folder of its own for tests that need no sandbox.
inline std::string sandbox_dir() {
  static const std::string d = server::testing::make_temp_dir();
  return d;
}

inline uint64_t server_room() { return 2147483648ULL; }

// The sentence a call refuses with, or "" when it does not refuse.
template <class F>
std::string refusal_of(F&& f) {
  try {
    f();
  } catch (const core::Refusal& r) {
    return r.what();
  }
  return "";
}

}  // namespace pelorin::runs_test
