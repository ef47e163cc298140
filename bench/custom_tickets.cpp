// Sandbox tickets under contention: 32 threads each making a ticket for a 4 KiB indicator file and
// redeeming it, against one thread doing the same. The file is read outside the table's lock, so
// the threads together should keep at least half the throughput of one. Both runs must have
// answered every redeem with the file's bytes before a ratio is printed.
//
//   build/release/bench_custom_tickets
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "scripts/custom.hpp"

using namespace pelorin;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
  double per_second = 0;
  long good = 0, pairs = 0;
};

Run run(int threads, int pairs_each, const std::string& dir, const std::string& body) {
  std::atomic<long> good{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      while (!go) std::this_thread::yield();
      long mine = 0;
      for (int i = 0; i < pairs_each; ++i) {
        std::string url = custom::ticket("bench.js", dir);
        if (custom::redeem(url.substr(custom::SANDBOXED.size())) == body) ++mine;
      }
      good += mine;
    });
  auto t0 = Clock::now();
  go = true;
  for (auto& t : pool) t.join();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  long pairs = long(threads) * pairs_each;
  return {double(pairs) / s, good.load(), pairs};
}

}  // namespace

int main() {
  std::string tmpl = "/tmp/pelorin-bench-tickets-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl.data());
  const std::string body(4096, 'x');
  custom::save("bench.js", body, dir);
  run(4, 200, dir, body);  // warm the page cache and the allocator

  const Run one = run(1, 20000, dir, body);
  const Run many = run(32, 20000 / 32 * 4, dir, body);
  std::filesystem::remove_all(dir);
  if (one.good != one.pairs || many.good != many.pairs) {
    std::printf("custom.ticket+redeem: MISMATCH one thread %ld/%ld, 32 threads %ld/%ld answered the file\n",
                one.good, one.pairs, many.good, many.pairs);
    return 1;
  }
  const double ratio = many.per_second / one.per_second;
  std::printf("custom.ticket+redeem, 4 KiB file: 1 thread %.0f pairs/s, 32 threads together %.0f pairs/s, "
              "ratio %.2f (goal >= 0.50) %s\n",
              one.per_second, many.per_second, ratio, ratio >= 0.5 ? "MET" : "MISSED");
  return 0;
}
