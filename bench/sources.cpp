// The market-data readers on files in the sources' real formats, made at run time by the tests'
// fixture maker (Python's zipfile and struct, Debian's lzma_alone):
//   one Dukascopy day pair (bid and ask, 1440 minutes each) decoded into bars   goal < 2 ms
//   a year of such day pairs (313 days)
//   a full Binance month (44,640 rows) unzipped and parsed                       goal < 100 ms
//   a HistData year (about 372,000 rows) parsed and put on UTC                   goal < 300 ms
//   16 callers at once fetching Dukascopy days from the local stand-in with 50 ms of latency on
//   every answer: days per second, beside the 320 a perfect overlap gives (16 / 0.05 s)
//
//   build/release/bench_sources [--benchmark_filter=...]
// BENCH_CALLERS and BENCH_LATENCY_MS change the last one's 16 callers and 50 ms (1 caller shows the
// cost of one day alone; 0 ms the stand-in's own ceiling).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "core/civil.hpp"
#include "core/thread.hpp"
#include "sources/binance.hpp"
#include "sources/dukascopy.hpp"
#include "sources/dukascopy_internal.hpp"
#include "sources/histdata.hpp"

#define PELORIN_SOURCE_DIR pelorin::build::SOURCE_DIR
#include "../tests/fakes/market_fakes.hpp"

namespace fs = std::filesystem;
using namespace pelorin::sources;
namespace fakes = pelorin::fakes;
using namespace std::chrono;

namespace {

struct Fixtures {
  std::string dir;
  std::string bid, ask;       // one day pair, compressed
  std::string binance_zip;    // a month archive
  std::string histdata_csv;   // a year's CSV text
};
Fixtures* F = nullptr;

std::vector<std::vector<double>> day_rows(double p, double spread) {
  std::vector<std::vector<double>> rows;
  uint32_t seed = 7;
  for (int i = 0; i < 1440; ++i) {
    seed = seed * 1664525u + 1013904223u;
    double step = double(int(seed >> 28) - 8);
    p += step;
    rows.push_back({60.0 * i, p, p + step + spread, p - 9, p + 11, 0.5 + double(seed >> 20) / 1000.0});
  }
  return rows;
}

void make_fixtures() {
  F = new Fixtures;
  F->dir = fakes::sandbox("bench-sources");
  fakes::Plan plan(F->dir);
  plan.candles(F->dir + "/bid.bi5", day_rows(109512, 0)).candles(F->dir + "/ask.bi5", day_rows(109512, 7));
  std::string csv;
  char line[160];
  const int64_t jan = 1704067200;
  for (int i = 0; i < 44640; ++i) {
    int64_t t = (jan + 60LL * i) * 1000;
    std::snprintf(line, sizeof line, "%lld,42000.%02d,42010.50,41990.25,42005.%02d,12.34567,%lld,518000.12,1234,6.1,256000.5,0\n",
                  (long long)t, i % 100, (i * 7) % 100, (long long)(t + 59999));
    csv += line;
  }
  plan.zip(F->dir + "/month.zip", {{"BTCUSDT-1m-2024-01.csv", csv}});
  plan.make();
  F->bid = fakes::slurp(F->dir + "/bid.bi5");
  F->ask = fakes::slurp(F->dir + "/ask.bi5");
  F->binance_zip = fakes::slurp(F->dir + "/month.zip");
  // A HistData year: every weekday minute of 2024 on the site's clock.
  for (int64_t d = pelorin::core::days_from_civil(2024, 1, 1); d < pelorin::core::days_from_civil(2025, 1, 1); ++d) {
    int dow = int((d + 3) % 7);  // Monday 0
    if (dow == 5) continue;
    year_month_day ymd{sys_days(days(d))};
    for (int m = 0; m < 1440; m += (dow == 6 ? 2 : 1)) {
      std::snprintf(line, sizeof line, "%04d%02u%02u %02d%02d00;2021.%03d;2021.%03d;2020.%03d;2021.%03d;0\n",
                    int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), m / 60, m % 60, m % 1000,
                    (m + 5) % 1000, m % 997, (m + 2) % 1000);
      F->histdata_csv += line;
    }
  }
}

std::vector<pelorin::store::BAR> one_day() {
  auto bid = dukascopy::_decode(F->bid);
  auto ask = dukascopy::_decode(F->ask);
  return dukascopy::_day_bars(std::move(*bid), std::move(ask), 1704844800, 1.0 / (100000 * 0.00001));
}

void BM_DukascopyDayPair(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(one_day());
}
BENCHMARK(BM_DukascopyDayPair)->Unit(benchmark::kMillisecond);

void BM_DukascopyYearOfDayPairs(benchmark::State& state) {
  for (auto _ : state)
    for (int d = 0; d < 313; ++d) benchmark::DoNotOptimize(one_day());
  state.counters["days"] = 313;
}
BENCHMARK(BM_DukascopyYearOfDayPairs)->Unit(benchmark::kMillisecond);

void BM_BinanceMonth(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) {
    auto raw = binance::_unzip(F->binance_zip, "BTCUSDT 2024-01");
    auto bars = binance::_parse_csv(raw, 0.01, binance::Span{1704067200, 1704067200 + 31 * 86400});
    n = bars.size();
    benchmark::DoNotOptimize(bars);
  }
  state.counters["rows"] = double(n);
}
BENCHMARK(BM_BinanceMonth)->Unit(benchmark::kMillisecond);

void BM_HistdataYear(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) {
    auto bars = histdata::_parse_csv(F->histdata_csv, 0.001, 2024);
    n = bars.size();
    benchmark::DoNotOptimize(bars);
  }
  state.counters["rows"] = double(n);
}
BENCHMARK(BM_HistdataYear)->Unit(benchmark::kMillisecond);

// 16 callers, as the download jobs run them, each fetching its own days through fetch_day (both
// sides on the shared side pool) from the stand-in feed answering after 50 ms.
void BM_SixteenCallersAgainstALatentFeed(benchmark::State& state) {
  const char* nc = getenv("BENCH_CALLERS");
  const int callers = nc ? atoi(nc) : 16, per_caller = 10;
  const std::string www = F->dir + "/www";
  static fakes::MarketFake* fake = nullptr;
  if (!fake) {
    const sys_days first = sys_days(year_month_day{year(2020), January, day(1)});
    for (int i = 0; i < callers * per_caller * 2; ++i) {
      year_month_day d{first + days(i)};
      char b[64];
      std::snprintf(b, sizeof b, "/SYM/%04d/%02u/%02u/", int(d.year()), unsigned(d.month()) - 1, unsigned(d.day()));
      fs::create_directories(www + b);
      fs::copy_file(F->dir + "/bid.bi5", www + b + "BID_candles_min_1.bi5", fs::copy_options::overwrite_existing);
      fs::copy_file(F->dir + "/ask.bi5", www + b + "ASK_candles_min_1.bi5", fs::copy_options::overwrite_existing);
    }
    const char* lat = getenv("BENCH_LATENCY_MS");
    fake = new fakes::MarketFake("dukascopy", www, lat ? atoi(lat) : 50);
    dukascopy::set_feed(fake->base());
  }
  int round = 0;
  double total_days = 0, total_s = 0;
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    int left = callers;
    std::atomic<int> good{0};
    const int offset = (round++ % 2) * callers * per_caller;
    auto t0 = steady_clock::now();
    for (int c = 0; c < callers; ++c)
      pelorin::core::start_thread("bench-caller", [&, c] {
        const sys_days first = sys_days(year_month_day{year(2020), January, day(1)});
        for (int k = 0; k < per_caller; ++k) {
          year_month_day d{first + days(offset + c * per_caller + k)};
          try {
            if (dukascopy::fetch_day("SYM", d, 0.00001, 100000, d).size() > 1000) ++good;
          } catch (...) {
          }
        }
        std::lock_guard lock(mu);
        if (--left == 0) cv.notify_all();
      });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return left == 0; });
    double s = duration<double>(steady_clock::now() - t0).count();
    if (good.load() != callers * per_caller) state.SkipWithError("a day failed");
    total_days += callers * per_caller;
    total_s += s;
    state.SetIterationTime(s);
  }
  state.counters["bid_bytes"] = double(F->bid.size());
  const double rate = total_days / total_s;
  state.counters["days_per_s"] = rate;
  state.counters["of_ideal"] = rate / (callers / 0.05);
}
BENCHMARK(BM_SixteenCallersAgainstALatentFeed)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) unsetenv(v);
  make_fixtures();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(F->dir);
  return 0;
}
