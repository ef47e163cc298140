// A private profile folder, the sales-server model on 127.0.0.1 as HOME, and clocks the test moves.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "account/account.hpp"
#include "account/account_internal.hpp"
#include "fakes/files.hpp"
#include "fakes/sales_fake.hpp"
#include "log/log_internal.hpp"

namespace pelorin::testing {

// The test's wall and monotonic time. They are global so that the captureless clock functions can
// read them, and atomic because other threads may ask the time.
inline std::atomic<double> g_wall{1800000000.0}, g_mono{5000.0};

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pelorin-acct-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    for (const char* v : {"CORVANE_DATA", "LOCALAPPDATA", "HOME", "XDG_RUNTIME_DIR", "TMPDIR"})
      ::setenv(v, dir_.c_str(), 1);
    // Proxy settings from the caller's shell could divert requests meant for 127.0.0.1.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY", "USERPROFILE", "XDG_CONFIG_HOME"})
      ::unsetenv(v);
    log::_reset_for_tests();
    account::_reset_for_tests();
    g_wall = 1800000000.0;
    g_mono = 5000.0;
    account::_set_clocks([] { return g_wall.load(); }, [] { return g_mono.load(); });
    account::_set_today([] { return std::string("2026-12-27"); });
    // A derived fixture that wants no server at the start must clear start_fake_ before SetUp
    // runs, in its constructor for example.
    if (start_fake_) start();
  }
  void TearDown() override {
    account::_set_clocks(nullptr, nullptr);
    account::_set_today(nullptr);
    fake_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // May be called again within a test: the new model replaces the old one and the account code is
  // pointed at its address. References from fake() to the old one are then dead.
  void start(fakes::SalesFake::Options o = {}) {
    fake_ = std::make_unique<fakes::SalesFake>(o);
    account::_set_home(fake_->url());
  }
  fakes::SalesFake& fake() { return *fake_; }
  std::string session_path() const { return account::_token_path(); }
  void hold(const std::string& text) { fakes::spit(session_path(), text); }
  json::Object held() const { return account::_held(); }
  // Requests the model received for `path`.
  json::Array asked(const std::string& path) const {
    json::Array out;
    for (auto& r : fake_->received())
      if (r.as_object().find("path")->as_string() == path) out.push_back(r);
    return out;
  }
  static std::string header(const json::Value& request, const std::string& name) {
    for (const auto& [k, v] : request.as_object().find("headers")->as_object())
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v.as_string();
    return "<none>";
  }
  // Throws if the body is not JSON, so it suits requests that carried some.
  static json::Object body_of(const json::Value& request) {
    return json::parse(request.as_object().find("body")->as_string()).as_object();
  }

  std::string dir_;
  // While this is false, fake() and asked() must wait for a call of start().
  bool start_fake_ = true;
  std::unique_ptr<fakes::SalesFake> fake_;
};

}  // namespace pelorin::testing
