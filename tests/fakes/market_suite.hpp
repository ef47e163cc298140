// The fixture the market-data source suites share: one fake server of the source over a sandbox
// of the suite's own (removed when the suite ends), no back-off and no local proxies in tests, and
// the count of requests made before each test so a test can see only its own.
// `Suite::SOURCE` names the fake ("binance", "dukascopy", "histdata").
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/market_fakes.hpp"
#include "sources/net_internal.hpp"

namespace pelorin::fakes {

template <class Suite>
class MarketSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(sandbox(Suite::SOURCE));
    www_ = new std::string(*dir_ + "/www");
    std::filesystem::create_directories(*www_);
    fake_ = new MarketFake(Suite::SOURCE, *www_);
  }
  static void TearDownTestSuite() {
    delete fake_;
    std::filesystem::remove_all(*dir_);
    delete www_;
    delete dir_;
  }
  void SetUp() override {
    sources::net::_set_backoff([](int) { return 0.0; });
    sources::net::_set_local_proxies({});
    before_ = fake_->requests().size();
  }
  void TearDown() override { sources::net::_set_backoff({}); }

  static Plan plan() { return Plan(*dir_); }

  static inline std::string* dir_ = nullptr;
  static inline std::string* www_ = nullptr;
  static inline MarketFake* fake_ = nullptr;
  std::size_t before_ = 0;
};

}  // namespace pelorin::fakes
