// The common set-up of the network client's tests: a sandbox folder, no proxy variables, no real
// pauses between tries, no local proxies, the fake servers on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "fakes/http_fake.hpp"
#include "sources/net.hpp"
#include "sources/net_internal.hpp"

namespace pelorin::sources::net::testing {

inline const char* const PROXY_VARS[] = {"http_proxy", "https_proxy", "all_proxy", "no_proxy",
                                         "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};

// The fake's pattern: byte i is i % 251.
inline std::string pattern(std::size_t from, std::size_t to) {
  std::string s;
  s.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) s += static_cast<char>(i % 251);
  return s;
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class NetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/pelorin-net-XXXXXX";
    dir_ = new std::string(mkdtemp(tmpl));
    for (const char* v : {"CORVANE_DATA", "LOCALAPPDATA", "HOME", "XDG_RUNTIME_DIR", "TMPDIR"})
      setenv(v, dir_->c_str(), 1);
    ca_ = new fakes::TestCa(fakes::make_test_ca(*dir_));
    plain_ = new fakes::HttpFake();
    tls_ = new fakes::HttpFake(fakes::HttpFake::Options{ca_->cert, ca_->key, ""});
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete tls_;
    std::filesystem::remove_all(*dir_);
    delete ca_;
    delete dir_;
  }
  void SetUp() override {
    for (const char* v : PROXY_VARS) unsetenv(v);
    set_proxy("");
    _set_local_proxies({});
    _set_backoff([this](int next) {
      pauses_.push_back(next);
      return 0.0;
    });
    _trust_extra_ca(ca_->ca);
  }
  void TearDown() override {
    for (const char* v : PROXY_VARS) unsetenv(v);
    set_proxy("");
    _set_backoff({});
    _trust_extra_ca("");
  }

  static std::string url(const std::string& path) { return plain_->url(path); }
  static std::string tls_url(const std::string& path) { return tls_->url(path); }
  static std::string dir() { return *dir_; }
  // How many requests the fake has had under `key`.
  static int hits(const std::string& key) { return std::stoi(fetch(url("/hits/" + key), {.attempts = 1})); }
  // A fresh key for the fake's counters.
  static std::string key() {
    static int n = 0;
    return "k" + std::to_string(::getpid()) + "_" + std::to_string(++n);
  }

  std::vector<int> pauses_;
  static inline std::string* dir_ = nullptr;
  static inline fakes::TestCa* ca_ = nullptr;
  static inline fakes::HttpFake* plain_ = nullptr;
  static inline fakes::HttpFake* tls_ = nullptr;
};

}  // namespace pelorin::sources::net::testing
