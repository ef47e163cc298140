// Downloads against the local stand-ins of the sources: a fake Binance archive (one without delay,
// one answering after a pause so a job can be caught while it runs), kline archives made by
// Python's zipfile, and helpers to wait for a job of the job table to finish.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/routes/routes_fixture.hpp"
#include "download/fetch.hpp"
#include "download/fetch_internal.hpp"
#include "fakes/market_fakes.hpp"
#include "platform/fs.hpp"
#include "server/routes/download_routes.hpp"
#include "sources/binance.hpp"
#include "sources/dukascopy.hpp"
#include "sources/histdata.hpp"
#include "sources/net_internal.hpp"

namespace pelorin::download_test {

using namespace routes_test;
namespace fs = std::filesystem;

inline int64_t month_start(int y, int m) {
  using namespace std::chrono;
  return int64_t(sys_days(year(y) / month(unsigned(m)) / day(1)).time_since_epoch().count()) * 86400;
}

// Klines of the first `n` minutes of a month, prices with four decimals around `base`.
inline std::string month_csv(int y, int m, int n = 2880, double base = 0.5) {
  std::string out;
  const int64_t t0 = month_start(y, m);
  char line[256];
  for (int i = 0; i < n; ++i) {
    const double o = base + 0.0001 * (i % 37), h = o + 0.0009, l = o - 0.0004, c = o + 0.0002;
    const long long ms = (t0 + 60LL * i) * 1000;
    std::snprintf(line, sizeof line, "%lld,%.4f,%.4f,%.4f,%.4f,%d.0,%lld,0,1,0,0,0\n", ms, o, h, l, c, 1 + i % 5,
                  ms + 59999);
    out += line;
  }
  return out;
}

inline std::string spot_month_path(const std::string& code, int y, int m) {
  char b[64];
  std::snprintf(b, sizeof b, "-1m-%04d-%02d.zip", y, m);
  return "spot/monthly/klines/" + code + "/1m/" + code + b;
}

// The suite's fake archives, started once.
struct Fakes {
  std::string dir, www;
  fakes::MarketFake* quick = nullptr;
  fakes::MarketFake* slow = nullptr;
  fakes::MarketFake* sluggish = nullptr;
};
inline Fakes& fakes_once() {
  static Fakes& f = *[] {
    auto* f = new Fakes;
    char tmpl[] = "/tmp/pelorin-download-fakes-XXXXXX";
    f->dir = mkdtemp(tmpl);
    f->www = f->dir + "/www";
    fs::create_directories(f->www);
    f->quick = new fakes::MarketFake("binance", f->www);
    f->slow = new fakes::MarketFake("binance", f->www, 250);
    f->sluggish = new fakes::MarketFake("binance", f->www, 1500);
    return f;
  }();
  // The archive's files go when the test program ends (the fakes die with it).
  static struct Remover {
    std::string dir;
    ~Remover() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remover{f.dir};
  return f;
}

class DownloadTest : public RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                          "ALL_PROXY", "NO_PROXY"})
      unsetenv(v);
    use(*fakes_once().quick);
    sources::net::_set_backoff([](int) { return 0.0; });
    sources::net::_set_local_proxies({});
  }
  void TearDown() override {
    fetch::_set_free_space({});
    platform::set_fault_hook({});
    sources::binance::set_root("");
    sources::net::_set_backoff({});
    RoutesTest::TearDown();
  }
  static void use(const fakes::MarketFake& f) { sources::binance::set_root(f.base() + "/data"); }

  // Monthly archives of `code` for the months given, in one run of the maker.
  static void months(const std::string& code, const std::vector<std::pair<int, int>>& ms, int n = 2880) {
    fakes::Plan p(fakes_once().dir);
    for (auto [y, m] : ms) {
      char name[64];
      std::snprintf(name, sizeof name, "-1m-%04d-%02d.csv", y, m);
      p.zip(fakes_once().www + "/" + spot_month_path(code, y, m), {{code + name, month_csv(y, m, n)}});
    }
    p.make();
  }
  // Requests the quick fake has seen for `code`.
  static std::size_t asked_for(const std::string& code) {
    std::size_t n = 0;
    for (auto& p : fakes_once().quick->paths())
      if (p.find("/" + code + "/") != std::string::npos) ++n;
    return n;
  }

  // The table's record of `symbol`.
  static server::Job job_of(const std::string& symbol) {
    std::lock_guard lock(server::_jobs_lock());
    return server::_jobs().find(symbol);
  }
  // Waits (up to 60 s) for the record of `symbol` to finish; its last snapshot.
  static json::Object wait_done(const std::string& symbol) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      server::Job j = job_of(symbol);
      if (j) {
        json::Object s = j->snapshot();
        if (s.find("finished")->as_bool()) return s;
      }
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << symbol << " did not finish";
        return j ? j->snapshot() : json::Object{};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  static std::vector<std::string> texts(const json::Value* v) {
    std::vector<std::string> out;
    if (v && v->is_array())
      for (auto& x : v->as_array()) out.push_back(x.is_string() ? x.as_string() : json::dump_line(x));
    return out;
  }
};

}  // namespace pelorin::download_test
