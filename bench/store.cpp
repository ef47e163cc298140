// The bar store on ten years of synthetic minutes (about 3.7 million records): merging a new
// year, rolling up every stored timeframe, windows read straight from a file or rolled up on the
// fly, the whole-file load and the bars answer's straight read, each printed beside one plain
// sequential read of the same bytes into a buffer already touched (page cache, same run). Every
// ratio is printed only after the two reads were found to give the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "settings/paths.hpp"
#include "store/store.hpp"
#include "store/store_internal.hpp"

namespace {

using pelorin::store::BAR;
namespace store = pelorin::store;

const int64_t START = 1420070400;  // 2015-01-01

// Weekday minutes from `from` for `years` years (Saturdays and Sunday before 22:00 left out).
std::vector<BAR> synthetic(int64_t from, int years) {
  std::vector<BAR> out;
  int64_t to = from + int64_t(years) * 365 * 86400;
  out.reserve(size_t((to - from) / 60 * 5 / 7 + 1000));
  int32_t p = 110000;
  uint32_t seed = 12345;
  for (int64_t t = from; t < to; t += 60) {
    int64_t dow = ((t / 86400) + 4) % 7;  // 0 = Sunday
    if (dow == 6 || (dow == 0 && t % 86400 < 22 * 3600) || (dow == 5 && t % 86400 >= 22 * 3600)) continue;
    seed = seed * 1664525u + 1013904223u;
    int32_t step = int32_t(seed >> 27) - 16;
    int32_t o = p, c = p + step;
    out.push_back(BAR{uint32_t(t), o, std::max(o, c) + 3, std::min(o, c) - 2, c, (seed >> 8) % 20, 1 + (seed >> 16) % 50});
    p = c;
  }
  return out;
}

struct World {
  std::string dir;
  std::vector<BAR> m1, next_year;
  std::string m1_bytes;  // the original M1.bin, put back after each merge
  World() {
    char tmpl[] = "/tmp/pelorin-bench-store-XXXXXX";
    dir = ::mkdtemp(tmpl);
    for (const char* v : {"CORVANE_DATA", "LOCALAPPDATA", "HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) ::setenv(v, dir.c_str(), 1);
    m1 = synthetic(START, 10);
    next_year = synthetic(START + 10LL * 365 * 86400, 1);
    store::_write_bars(store::bar_path("EURUSD", "M1"), m1, "EURUSD");
    store::refresh_meta("EURUSD");
    // A shorter history (4 years) beside it: window costs must not grow with the file's length.
    auto one = synthetic(START + 6LL * 365 * 86400, 4);
    store::_write_bars(store::bar_path("GBPUSD", "M1"), one, "GBPUSD");
    store::refresh_meta("GBPUSD");
    m1_bytes.assign(reinterpret_cast<const char*>(m1.data()), m1.size() * sizeof(BAR));
    std::fprintf(stderr, "store: %zu M1 bars (%.1f MB), %zu H1 bars\n", m1.size(), m1_bytes.size() / 1e6,
                 size_t(store::bar_count("EURUSD", "H1")));
  }
};
World& world() {
  static World& w = *new World;
  return w;
}

// One plain sequential read of `bytes` bytes ending at the end of `path`.
void plain_read(const std::string& path, int64_t bytes, std::vector<char>& buf) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int64_t size = ::lseek(fd, 0, SEEK_END);
  int64_t off = std::max<int64_t>(0, size - bytes);
  buf.resize(size_t(size - off));
  int64_t done = 0;
  while (done < int64_t(buf.size())) {
    ssize_t n = ::pread(fd, buf.data() + done, buf.size() - size_t(done), off + done);
    if (n <= 0) break;
    done += n;
  }
  ::close(fd);
  benchmark::DoNotOptimize(buf.data());
}

// The same read into the kind of memory the store reads a whole file into: past BIG_ROOM a
// huge-page block taken from the store's room and given back after, as each load takes and gives
// back its own; below it the ordinary heap, as the store's smaller answers use.
void plain_read_room(const std::string& path, int64_t bytes, std::vector<char>* check = nullptr) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int64_t size = ::lseek(fd, 0, SEEK_END);
  int64_t off = std::max<int64_t>(0, size - bytes);
  const size_t n = size_t(size - off);
  const bool big = n >= store::BIG_ROOM;
  std::vector<char> small;
  if (!big) small.resize(n);
  char* p = big ? static_cast<char*>(store::_big_room(n)) : small.data();
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, p + done, n - done, off + int64_t(done));
    if (r <= 0) break;
    done += size_t(r);
  }
  ::close(fd);
  benchmark::DoNotOptimize(p);
  if (check) check->assign(p, p + done);
  if (big) store::_give_back_room(p, n);
}

// The baseline of every whole-file line: like for like with the store's memory.
void BM_plain_read_M1(benchmark::State& s) {
  auto& w = world();
  for (auto _ : s) plain_read_room(store::bar_path("EURUSD", "M1"), int64_t(w.m1_bytes.size()));
}
// The same into fresh room each time, beside the store's load into fresh room.
void BM_plain_read_M1_fresh_room(benchmark::State& s) {
  auto& w = world();
  for (auto _ : s) {
    store::_forget_room();
    plain_read_room(store::bar_path("EURUSD", "M1"), int64_t(w.m1_bytes.size()));
  }
}
// The former baseline, a vector of 4 KiB pages kept across reads: printed beside, to show how much
// kinder it was.
void BM_plain_read_M1_small_pages(benchmark::State& s) {
  auto& w = world();
  std::vector<char> buf;
  for (auto _ : s) plain_read(store::bar_path("EURUSD", "M1"), int64_t(w.m1_bytes.size()), buf);
}
void BM_plain_read_bytes(benchmark::State& s) {
  world();
  std::vector<char> buf;
  std::string tf = s.range(1) == 0 ? "M1" : s.range(1) == 1 ? "H1" : "M30";
  for (auto _ : s) plain_read(store::bar_path("EURUSD", tf), s.range(0) * 28, buf);
}

std::string_view bytes_of(const BAR* p, size_t n) { return {reinterpret_cast<const char*>(p), n * sizeof(BAR)}; }

void BM_load_M1(benchmark::State& s) {
  auto& w = world();
  for (auto _ : s) {
    auto bars = store::load("EURUSD", "M1");
    benchmark::DoNotOptimize(bars.data());
  }
  (void)w;
}

// The same into fresh room: no block kept from an earlier load, every page taken anew (on huge
// pages).
void BM_load_M1_fresh_room(benchmark::State& s) {
  world();
  for (auto _ : s) {
    store::_forget_room();
    auto bars = store::load("EURUSD", "M1");
    benchmark::DoNotOptimize(bars.data());
  }
}

void BM_window_stored_into_last_200000_M1(benchmark::State& s) {
  world();
  store::Records out;
  for (auto _ : s) {
    store::window_stored_into("EURUSD", "M1", 0, 2147483647, std::nullopt, 200000, 0, false, out);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_merge_one_year(benchmark::State& s) {
  auto& w = world();
  for (auto _ : s) {
    benchmark::DoNotOptimize(store::merge_m1("EURUSD", w.next_year));
    s.PauseTiming();
    store::_write_bars(store::bar_path("EURUSD", "M1"), w.m1, "EURUSD");
    s.ResumeTiming();
  }
}

// A refresh after the last day's minutes changed (the derived files rolled forward from that week,
// what a download's refresh does) and after a change at the first minute (everything rolled
// again, a piece of the minutes at a time). Both replace all seven files.
void BM_refresh_last_day_changed(benchmark::State& s) {
  auto& w = world();
  store::refresh_meta("EURUSD");  // the derived files as M1.bin says, after the merges above
  for (auto _ : s) {
    s.PauseTiming();
    store::_mark_changed("EURUSD", int64_t(w.m1.back().t) - 86400);
    s.ResumeTiming();
    benchmark::DoNotOptimize(store::refresh_meta("EURUSD"));
  }
}
void BM_refresh_first_minute_changed(benchmark::State& s) {
  world();
  for (auto _ : s) {
    s.PauseTiming();
    store::_mark_changed("EURUSD", 0);
    s.ResumeTiming();
    benchmark::DoNotOptimize(store::refresh_meta("EURUSD"));
  }
}

void BM_rollup_every_timeframe(benchmark::State& s) {
  auto& w = world();
  for (auto _ : s) benchmark::DoNotOptimize(store::_rollup_stored(w.m1, store::WEEK_SHIFT_SUNDAY));
  s.counters["bars/s"] = benchmark::Counter(double(w.m1.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_rollup_each_from_minutes(benchmark::State& s) {
  auto& w = world();
  for (auto _ : s)
    for (size_t k = 1; k < 8; ++k)
      benchmark::DoNotOptimize(store::aggregate(w.m1, store::TIMEFRAMES[k].seconds, store::WEEK_SHIFT_SUNDAY));
}

void BM_window_any_H4_eu_last5000(benchmark::State& s) {
  world();
  auto cut = store::parse_cut("120:eu");
  std::string sym = s.range(0) ? "EURUSD" : "GBPUSD";
  int64_t spent = 0;
  for (auto _ : s) {
    store::_forget_rolled();  // the roll itself, not the answer kept from the last one
    benchmark::DoNotOptimize(store::window_any(sym, "H4", 0, 2147483647, cut, 5000, 0, false, &spent));
  }
  s.counters["base_bars"] = double(spent);
}

void BM_window_last_200000_M1(benchmark::State& s) {
  world();
  std::string sym = s.range(0) ? "EURUSD" : "GBPUSD";
  for (auto _ : s) benchmark::DoNotOptimize(store::window(sym, "M1", 0, 2147483647, 200000));
}

// The first D1 answer on a half-hour clock (rolled from M30: nothing kept from an earlier one),
// then the same request again (the answer kept from the last one).
void BM_window_any_D1_ir_last5000(benchmark::State& s) {
  world();
  auto cut = store::parse_cut("210:ir");
  int64_t spent = 0;
  for (auto _ : s) {
    store::_forget_rolled();
    benchmark::DoNotOptimize(store::window_any("EURUSD", "D1", 0, 2147483647, cut, 5000, 0, false, &spent));
  }
  s.counters["base_bars"] = double(spent);
  s.counters["bars/s"] = benchmark::Counter(double(spent), benchmark::Counter::kIsIterationInvariantRate);
}
void BM_window_any_D1_ir_last5000_again(benchmark::State& s) {
  world();
  auto cut = store::parse_cut("210:ir");
  int64_t spent = 0;
  for (auto _ : s)
    benchmark::DoNotOptimize(store::window_any("EURUSD", "D1", 0, 2147483647, cut, 5000, 0, false, &spent));
  s.counters["base_bars"] = double(spent);
  s.counters["bars/s"] = benchmark::Counter(double(spent), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_plain_read_M1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_read_M1_fresh_room)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_read_M1_small_pages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_load_M1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_load_M1_fresh_room)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_merge_one_year)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_refresh_last_day_changed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_refresh_first_minute_changed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rollup_every_timeframe)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rollup_each_from_minutes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_read_bytes)->Args({20012, 1})->Args({200000, 0})->Args({125132, 2})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_window_any_H4_eu_last5000)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_window_last_200000_M1)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_window_stored_into_last_200000_M1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_window_any_D1_ir_last5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_window_any_D1_ir_last5000_again)->Unit(benchmark::kMicrosecond);

// Keeps each run's time per iteration (in ns) so the ratios can be printed after the table.
class Capture : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns, base_bars;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("base_bars");
      if (it != r.counters.end()) base_bars[r.benchmark_name()] = double(it->second);
      ns[r.benchmark_name()] = r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMillisecond   ? 1e6
                                                          : r.time_unit == benchmark::kMicrosecond ? 1e3
                                                                                                    : 1.0);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Ours and the plain read must give the same bytes before any ratio means anything.
  {
    auto& w = world();
    std::vector<char> whole, tail, roomed;
    plain_read(store::bar_path("EURUSD", "M1"), int64_t(w.m1_bytes.size()), whole);
    plain_read_room(store::bar_path("EURUSD", "M1"), int64_t(w.m1_bytes.size()), &roomed);
    plain_read(store::bar_path("EURUSD", "M1"), 200000 * 28, tail);
    auto loaded = store::load("EURUSD", "M1");
    store::Records into;
    store::window_stored_into("EURUSD", "M1", 0, 2147483647, std::nullopt, 200000, 0, false, into);
    auto last = store::window("EURUSD", "M1", 0, 2147483647, 200000);
    auto ir = store::parse_cut("210:ir");
    store::_forget_rolled();
    auto rolled = store::window_any("EURUSD", "D1", 0, 2147483647, ir, 5000);
    auto kept = store::window_any("EURUSD", "D1", 0, 2147483647, ir, 5000);
    store::_forget_rolled();
    bool same = bytes_of(loaded.data(), loaded.size()) == std::string_view(whole.data(), whole.size()) &&
                std::string_view(whole.data(), whole.size()) == w.m1_bytes && roomed == whole &&
                bytes_of(into.data(), into.size()) == std::string_view(tail.data(), tail.size()) &&
                bytes_of(last.data(), last.size()) == std::string_view(tail.data(), tail.size()) && !rolled.empty() &&
                rolled == kept;
    if (!same) {
      std::fprintf(stderr, "the store's reads and the plain read differ: no ratio printed\n");
      std::error_code ec;
      std::filesystem::remove_all(w.dir, ec);
      return 1;
    }
  }
  Capture cap;
  benchmark::RunSpecifiedBenchmarks(&cap);
  auto get = [&](const std::string& n) {
    auto it = cap.ns.find(n);
    return it == cap.ns.end() ? 0.0 : it->second;
  };
  const double small_pages = get("BM_plain_read_M1_small_pages");
  auto line = [&](const char* what, const std::string& a, const std::string& base, const char* goal) {
    double x = get(a), y = get(base);
    if (x > 0 && y > 0) {
      std::printf("%-46s %10.3f ms  plain read %9.3f ms  ratio %6.2f   %s", what, x / 1e6, y / 1e6, x / y, goal);
      if (base.rfind("BM_plain_read_M1", 0) == 0 && small_pages > 0)
        std::printf("  (against 4 KiB pages %.2f)", x / small_pages);
      std::printf("\n");
    }
  };
  std::printf("\nRatios against one plain sequential read of the same bytes into the same kind of memory:\n");
  line("merge one year into ten", "BM_merge_one_year/iterations:3", "BM_plain_read_M1", "(read + write + fsync)");
  line("load() of ten years of M1", "BM_load_M1", "BM_plain_read_M1", "goal <= 1.3");
  line("load() into fresh room (none kept)", "BM_load_M1_fresh_room", "BM_plain_read_M1_fresh_room", "");
  line("refresh, the last day changed (rolls forward)", "BM_refresh_last_day_changed", "BM_plain_read_M1", "");
  line("refresh, the first minute changed (all again)", "BM_refresh_first_minute_changed", "BM_plain_read_M1", "");
  line("roll-up into every stored timeframe", "BM_rollup_every_timeframe", "BM_plain_read_M1", "goal <= 3");
  line("roll-up, each timeframe from the minutes", "BM_rollup_each_from_minutes", "BM_plain_read_M1", "");
  line("window_any H4 120:eu last 5000 (10 years)", "BM_window_any_H4_eu_last5000/1", "BM_plain_read_bytes/20012/1",
       "goal < 1 ms");
  line("window_any H4 120:eu last 5000 (4 years)", "BM_window_any_H4_eu_last5000/0", "BM_plain_read_bytes/20012/1",
       "same as 10 years");
  line("last 200000 M1 bars (10 years)", "BM_window_last_200000_M1/1", "BM_plain_read_bytes/200000/0", "");
  line("last 200000 M1 bars (4 years)", "BM_window_last_200000_M1/0", "BM_plain_read_bytes/200000/0", "");
  line("window_stored_into last 200000 M1 (10 years)", "BM_window_stored_into_last_200000_M1",
       "BM_plain_read_bytes/200000/0", "what the bars answer reads");
  line("window_any D1 210:ir last 5000 (reads M30)", "BM_window_any_D1_ir_last5000", "BM_plain_read_bytes/125132/2", "");
  line("the same again (the kept answer)", "BM_window_any_D1_ir_last5000_again", "BM_plain_read_bytes/125132/2", "");
  double roll = get("BM_rollup_every_timeframe"), ir = get("BM_window_any_D1_ir_last5000");
  if (roll > 0 && ir > 0) {
    double read = cap.base_bars["BM_window_any_D1_ir_last5000"];
    double per_bar_roll = roll / double(world().m1.size()), per_bar_ir = ir / std::max(1.0, read);
    std::printf("%-46s %10.2f ns/bar vs roll-up %.2f ns/bar  ratio %.2f\n", "D1 210:ir window per base bar", per_bar_ir,
                per_bar_roll, per_bar_ir / per_bar_roll);
  }
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(world().dir, ec);  // ten years of minutes: not left in /tmp
  return 0;
}
