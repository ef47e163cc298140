// The account client against the sales-server model over HTTPS on loopback:
//   status() against one bare libcurl request of the same path with the same trust context and
//            cookie, in the same run, the accounts they read checked equal      goal: within 1.3x
//   50 support() calls at once: one request to the sales server, and the wall time
//
//   build/release/bench_account [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "build_config.hpp"
#define PELORIN_SOURCE_DIR pelorin::build::SOURCE_DIR
#include "account/account.hpp"
#include "account/account_internal.hpp"
#include "core/json.hpp"
#include "../tests/fakes/files.hpp"
#include "../tests/fakes/sales_fake.hpp"
#include "settings/certs.hpp"

using namespace pelorin;
using namespace std::chrono;

namespace {

struct World {
  std::string dir;
  fakes::TestCa ca;
  std::unique_ptr<fakes::SalesFake> sales;
};

World& world() {
  static World& w = *[] {
    auto* w = new World;
    char tmpl[] = "/tmp/pelorin-bench-account-XXXXXX";
    w->dir = mkdtemp(tmpl);
    setenv("LOCALAPPDATA", w->dir.c_str(), 1);
    setenv("HOME", w->dir.c_str(), 1);
    w->ca = fakes::make_test_ca(w->dir);
    setenv("SSL_CERT_FILE", w->ca.ca.c_str(), 1);  // before the one trust context is made
    w->sales = std::make_unique<fakes::SalesFake>(fakes::SalesFake::Options{w->ca.cert, w->ca.key, w->ca.ca});
    w->sales->account(json::Object{{"username", "bench"}, {"password", "pass-word-1"}, {"token", "bench-token"}});
    account::_set_home(w->sales->url());
    fakes::spit(account::_token_path(), R"({"token": "bench-token"})");
    return w;
  }();
  return w;
}

size_t keep_body(char* d, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(d, s * n);
  return s * n;
}

// The peer: one request as any client would make it, with the same roots and the same cookie.
std::string bare_me() {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
  std::string body, url = world().sales->url() + "/v1/account/me";
  curl_slist* h = curl_slist_append(nullptr, "Cookie: cv_session=bench-token");
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, 6000L);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &body);
  certs::apply(c.get());
  curl_easy_perform(c.get());
  curl_slist_free_all(h);
  return body;
}

double seconds_since(steady_clock::time_point t0) { return duration<double>(steady_clock::now() - t0).count(); }

void BM_StatusAgainstBareCurl(benchmark::State& state) {
  world();
  const int rounds = 200;
  for (auto _ : state) {
    const std::string ours = json::dump_compact(*account::status().find("account"));
    const std::string peer = json::dump_compact(*json::parse(bare_me()).as_object().find("account"));
    if (ours != peer) {
      state.SkipWithError(("the two answers differ: " + ours + " / " + peer).c_str());
      return;
    }
    // Alternate the two so a loaded machine slows both alike.
    double our_s = 0, peer_s = 0;
    for (int i = 0; i < rounds; ++i) {
      auto t0 = steady_clock::now();
      benchmark::DoNotOptimize(account::status());
      our_s += seconds_since(t0);
      t0 = steady_clock::now();
      benchmark::DoNotOptimize(bare_me());
      peer_s += seconds_since(t0);
    }
    state.counters["ours_ms"] = our_s / rounds * 1000;
    state.counters["curl_ms"] = peer_s / rounds * 1000;
    state.counters["time_ratio"] = our_s / peer_s;  // goal: at most 1.3
  }
}
BENCHMARK(BM_StatusAgainstBareCurl)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FiftySupportAsksAtOnce(benchmark::State& state) {
  world();
  for (auto _ : state) {
    account::_reset_for_tests();
    world().sales->fake("reset");
    const auto t0 = steady_clock::now();
    std::vector<std::thread> askers;
    for (int i = 0; i < 50; ++i) askers.emplace_back([] { benchmark::DoNotOptimize(account::support()); });
    for (auto& a : askers) a.join();
    const double wall = seconds_since(t0);
    size_t asked = 0;
    for (const auto& r : world().sales->received()) asked += r.as_object().find("path")->as_string() == "/v1/support";
    if (asked != 1) {
      state.SkipWithError(("the sales server was asked " + std::to_string(asked) + " times").c_str());
      return;
    }
    state.counters["requests"] = double(asked);  // goal: 1
    state.counters["wall_ms"] = wall * 1000;
  }
}
BENCHMARK(BM_FiftySupportAsksAtOnce)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
