// The worker pool: every unit once, the stop, the room gate, a body that raises, and the join at
// the end of the scope.
#include "core/pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace pelorin;

// Runs core::Pool against small counting bodies and checks what is left once the workers have
// ended. Each case builds a pool from its options, calls start, then either joins it or leaves the
// scope. Counters that the bodies touch are atomic, or are changed inside pool.locked, and are
// declared before the pool so that they outlive its workers. With 0 units the body must not run at
// all, and join still returns.
TEST(Pool, EveryUnitRunsOnceOnAtMostTheWorkersAsked) {
  for (int workers : {1, 3, 16}) {
    SCOPED_TRACE(workers);
    std::vector<std::atomic<int>> seen(100);
    std::atomic<int> at_once{0}, most{0};
    {
      core::Pool pool({.name = "t", .workers = workers, .units = seen.size(), .body = [&](std::size_t i) {
                         int now = ++at_once;
                         // A failed exchange reloads m, so the loop ends once the peak is stored
                         // or another worker has stored one at least as high.
                         for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
                         }
                         ++seen[i];
                         --at_once;
                       }});
      pool.start();
      pool.join();
    }
    for (auto& n : seen) EXPECT_EQ(n.load(), 1);
    EXPECT_LE(most.load(), workers);
  }
  core::Pool none({.name = "t", .workers = 4, .units = 0, .body = [](std::size_t) { FAIL(); }});
  none.start();
  none.join();
}

TEST(Pool, AStopEndsTheRunAndABodyThatRaisesStopsItWithItsFailureKept) {
  std::atomic<int> ran{0};
  core::Pool pool({.name = "t", .workers = 1, .units = 50, .body = [&](std::size_t i) {
                     ++ran;
                     if (i == 4) throw std::runtime_error("unit 4");
                   }});
  pool.start();
  pool.join();
  // One worker takes units 0 to 4 in turn and the fifth raises, hence 5 runs.
  EXPECT_EQ(ran.load(), 5) << "no unit starts after the failure";
  ASSERT_TRUE(pool.failure());
  EXPECT_THROW(std::rethrow_exception(pool.failure()), std::runtime_error);

  std::atomic<int> went{0};
  core::Pool stopping({.name = "t", .workers = 2, .units = 1000, .body = [&](std::size_t) { ++went; },
                       .go_on = [&] { return went.load() < 10; }});
  stopping.start();
  stopping.join();
  // Both workers can pass go_on while went is 9, so 11 is the highest count.
  EXPECT_LT(went.load(), 12);
  EXPECT_FALSE(stopping.failure());

  // Leaving the scope stops the pool and waits for its workers: nothing runs after it.
  std::atomic<int> count{0};
  {
    core::Pool left({.name = "t", .workers = 4, .units = 1000000, .body = [&](std::size_t) { ++count; }});
    left.start();
  }
  const int at_end = count.load();
  EXPECT_LT(at_end, 1000000);
  std::this_thread::yield();
  EXPECT_EQ(count.load(), at_end);
}

TEST(Pool, UnitsWaitForRoomThatTheCallerMakes) {
  // The caller takes results one by one; at most two may wait untaken.
  std::vector<std::size_t> waiting, taken;
  std::size_t handed = 0;
  // With nothing handed over, units 0 and 1 may start, but 2 - 0 is not below 2, so unit 2 waits
  // until handed grows.
  core::Pool pool({.name = "t", .workers = 4, .units = 20,
                   .body = [&](std::size_t i) { pool.locked([&] { waiting.push_back(i); }); },
                   .room = [&](std::size_t next) { return next - handed < 2; }});
  pool.start();
  size_t most_waiting = 0;
  while (taken.size() < 20) {
    // This thread alone empties waiting, so what the wait saw is still there when the lock is
    // taken again.
    pool.wait([&] { return !waiting.empty(); });
    pool.locked([&] {
      most_waiting = std::max(most_waiting, waiting.size());
      for (auto i : waiting) taken.push_back(i);
      handed += waiting.size();
      waiting.clear();
    });
  }
  pool.join();
  EXPECT_LE(most_waiting, 2u);
  // Four workers may finish out of order; after sorting, a lost or repeated unit shows as a value
  // that differs from its index.
  std::sort(taken.begin(), taken.end());
  for (std::size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i], i);
}
