// The log's costs on the paths every module takes: one row with a few fields (one open, one write,
// one close), the scrub of a 2000-character text, and a fault mark with its stack.
//
//   build/release/bench_log_record
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "log/log.hpp"

using namespace pelorin;

namespace {

// Gives a benchmark a data folder of its own. CORVANE_DATA points at a fresh temporary directory
// until the destructor deletes it, so declare it ahead of the first log call and let it outlive
// the last.
struct Root {
  std::string dir;
  Root() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/pelorin-bench-log-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("CORVANE_DATA", dir.c_str(), 1);
  }
  ~Root() {
    // With an error_code a failed removal is dropped; the throwing overload would end the program
    // from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_Row(benchmark::State& state) {
  Root root;
  log::Fields d{{"symbol", "EURUSD"}, {"bars", 1440}, {"took", 0.25}, {"path", "/home/jane/x"}};
  for (auto _ : state) log::info("store", "merged the day's bars", d);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Row);

void BM_Scrub2000(benchmark::State& state) {
  std::string text;
  while (text.size() < 2000) text += "GET /api/bars?k=abc&sym=EURUSD C:\\Users\\Jane\\x AAAA-BBBB-CCCC plain words ";
  // The loop overshoots by part of a phrase; the cut makes the input exactly 2000 bytes, as in
  // BM_ScrubPlain2000.
  text.resize(2000);
  for (auto _ : state) benchmark::DoNotOptimize(log::scrub(text));
  state.SetBytesProcessed(state.iterations() * int64_t(text.size()));
}
BENCHMARK(BM_Scrub2000);

void BM_ScrubPlain2000(benchmark::State& state) {
  std::string text;
  while (text.size() < 2000) text += "the download of EURUSD stopped at 2024-03-01: no connection. ";
  text.resize(2000);
  for (auto _ : state) benchmark::DoNotOptimize(log::scrub(text));
  state.SetBytesProcessed(state.iterations() * int64_t(text.size()));
}
BENCHMARK(BM_ScrubPlain2000);

[[gnu::noinline]] void raise_here(int i) {
  if (i >= 0) throw std::runtime_error("bench fault");
}

void BM_FaultMark(benchmark::State& state) {
  Root root;
  for (auto _ : state) {
    try {
      // The throw and its unwinding are timed together with blew_up.
      raise_here(1);
    } catch (...) {
      benchmark::DoNotOptimize(log::blew_up("api", std::current_exception()));
    }
  }
}
BENCHMARK(BM_FaultMark);

}  // namespace

BENCHMARK_MAIN();
