// A store of the test's own: every folder variable points into a fresh temporary folder, the
// file-system seams and the store's test hook are cleared before and after each test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "platform/fs.hpp"
#include "settings/paths.hpp"
#include "store/store.hpp"
#include "store/store_internal.hpp"
#include "fakes/files.hpp"

namespace pelorin::store_test {

using store::BAR;

using fakes::slurp;
using fakes::spit;
inline bool exists(const std::string& p) { return std::filesystem::exists(std::filesystem::symlink_status(p)); }
inline std::string bytes_of(std::span<const BAR> v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(BAR));
}
inline std::string bytes_of(const std::vector<BAR>& v) { return bytes_of(std::span<const BAR>(v)); }

// A minute bar whose prices follow from its time, so any bar can be checked on its own.
inline BAR bar_at(int64_t t, int32_t base = 100000) {
  int32_t p = base + int32_t((t / 60) % 97);
  return BAR{uint32_t(t), p, p + 5, p - 4, p + 1, uint32_t((t / 60) % 3), uint32_t(1 + (t / 60) % 11)};
}
inline std::vector<BAR> minutes(int64_t from, int64_t count, int64_t step = 60) {
  std::vector<BAR> out;
  for (int64_t i = 0; i < count; ++i) out.push_back(bar_at(from + i * step));
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  std::string dir;

  void SetUp() override {
    char tmpl[] = "/tmp/pelorin-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    for (const char* v : {"CORVANE_DATA", "LOCALAPPDATA", "HOME", "XDG_RUNTIME_DIR", "TMPDIR"})
      ::setenv(v, dir.c_str(), 1);
    platform::set_fault_hook({});
    platform::set_sleeper({});
    store::_set_test_hook({});
    store::_forget_rolled();
  }
  void TearDown() override {
    platform::set_fault_hook({});
    platform::set_sleeper({});
    store::_set_test_hook({});
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::string data() const { return paths::data_dir(); }
  void put_bars(const std::string& symbol, const std::string& tf, const std::vector<BAR>& bars) {
    spit(data() + "/" + symbol + "/" + tf + ".bin", bytes_of(bars));
  }
  // Warnings the log holds with this message.
  static std::vector<json::Value> logged(std::string_view msg) {
    std::vector<json::Value> out;
    for (auto& row : log::tail(2000)) {
      const json::Value* m = row.get("msg");
      if (m && m->is_string() && m->as_string() == msg) out.push_back(row);
    }
    return out;
  }
};

}  // namespace pelorin::store_test
