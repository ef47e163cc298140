// Ten years of a Dukascopy index (US30, every day but Saturday from 2014 to 2023, about 3,130 day
// units of 1440 minutes a side) through the command-line downloader, from the local stand-in of
// the feed answering every request after 20 ms. Figures: wall time, units per second, the tool's
// peak memory (its maximum resident set), and units per second beside the bound of the pools'
// concurrency (16 days at once, each waiting one answer: 16 / 0.02 s = 800 days a second), and the
// tool's own CPU time (user + system).
// Goals: bounded by that concurrency, not by merging; peak memory under 300 MB.
//
//   build/release/bench_download
// BENCH_YEARS (default 10) and BENCH_LATENCY_MS (default 20) change the span and the latency.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "build_config.hpp"

#define PELORIN_SOURCE_DIR pelorin::build::SOURCE_DIR
#include "../tests/fakes/market_fakes.hpp"

namespace fs = std::filesystem;
namespace fakes = pelorin::fakes;
using namespace std::chrono;

extern char** environ;

namespace {

int env_int(const char* name, int dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : dflt;
}

std::string here() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path().string();
}

std::string feed_path(int y, unsigned m, unsigned d, const char* file) {
  char b[96];
  std::snprintf(b, sizeof b, "USA30IDXUSD/%04d/%02u/%02u/%s", y, m - 1, d, file);
  return b;
}

struct Feed {
  std::string dir, www;
  int units = 0;
  fakes::MarketFake* fake = nullptr;
};

// One bid and one ask day of 1440 minutes, linked under every day of the span.
Feed& feed() {
  static Feed& f = *[] {
    auto* f = new Feed;
    char tmpl[] = "/tmp/pelorin-bench-download-XXXXXX";
    f->dir = mkdtemp(tmpl);
    f->www = f->dir + "/www";
    fs::create_directories(f->www);
    std::vector<std::vector<double>> bid, ask;
    for (int i = 0; i < 1440; ++i) {
      const double o = 37000000 + (i % 97) * 100;
      bid.push_back({60.0 * i, o, o + 50, o - 200, o + 300, 3.5});
      ask.push_back({60.0 * i, o + 1500, o + 1550, o + 1300, o + 1800, 3.5});
    }
    fakes::Plan(f->dir).candles(f->dir + "/bid.bi5", bid).candles(f->dir + "/ask.bi5", ask).make();
    const int years = env_int("BENCH_YEARS", 10);
    const sys_days first = sys_days(year(2024 - years) / January / 1), last = sys_days(year(2023) / December / 31);
    for (sys_days d = first; d <= last; d += days(1)) {
      if (weekday(d) == Saturday) continue;
      year_month_day ymd(d);
      const int y = int(ymd.year());
      const unsigned m = unsigned(ymd.month()), dd = unsigned(ymd.day());
      for (auto [file, from] : {std::pair{"BID_candles_min_1.bi5", "/bid.bi5"}, std::pair{"ASK_candles_min_1.bi5", "/ask.bi5"}}) {
        fs::path p = f->www + "/" + feed_path(y, m, dd, file);
        fs::create_directories(p.parent_path());
        fs::create_hard_link(f->dir + from, p);
      }
      ++f->units;
    }
    f->fake = new fakes::MarketFake("dukascopy", f->www, env_int("BENCH_LATENCY_MS", 20));
    return f;
  }();
  return f;
}

void BM_TenYearsOfDaysThroughTheTool(benchmark::State& state) {
  Feed& f = feed();
  const int years = env_int("BENCH_YEARS", 10);
  const double latency = env_int("BENCH_LATENCY_MS", 20) / 1000.0;
  double peak_mb = 0, seconds = 0, cpu = 0;
  int status = -1;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string store = f.dir + "/store-" + std::to_string(state.iterations());
    fs::remove_all(store);
    fs::create_directories(store);
    setenv("CORVANE_DATA", store.c_str(), 1);
    setenv("LOCALAPPDATA", store.c_str(), 1);
    const std::string tool = here() + "/download";
    const std::string from = std::to_string(2024 - years) + "-01-01";
    std::vector<std::string> args = {tool, "US30", "--from", from, "--to", "2023-12-31", "--dukascopy-feed", f.fake->base()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    state.ResumeTiming();
    const auto t0 = steady_clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("cannot start the download tool (build it beside this benchmark)");
      posix_spawn_file_actions_destroy(&fa);
      return;
    }
    int st = 0;
    rusage ru{};
    wait4(pid, &st, 0, &ru);
    seconds = duration<double>(steady_clock::now() - t0).count();
    posix_spawn_file_actions_destroy(&fa);
    status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    peak_mb = double(ru.ru_maxrss) / 1024.0;  // kilobytes on Linux
    state.PauseTiming();
    fs::remove_all(store);  // ten years of minutes: not left behind in the temporary folder
    state.ResumeTiming();
    cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  if (status != 0) state.SkipWithError(("the tool ended with status " + std::to_string(status)).c_str());
  const double bound = 16.0 / latency;
  const double rate = seconds > 0 ? f.units / seconds : 0;
  state.counters["units"] = f.units;
  state.counters["wall_s"] = seconds;
  state.counters["units_per_s"] = rate;
  state.counters["bound_units_per_s"] = bound;
  state.counters["ratio_to_bound"] = rate / bound;
  state.counters["peak_MB"] = peak_mb;
  state.counters["tool_cpu_s"] = cpu;  // far below wall_s: the tool waits on the feed, not on merging
}
BENCHMARK(BM_TenYearsOfDaysThroughTheTool)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
