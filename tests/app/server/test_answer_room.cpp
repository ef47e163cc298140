// The bound on answers in flight on its own: which shares fit, a shared buffer counted once, a
// waiter let in when room is given back or sent away when its asker leaves, and the heap given
// back once a burst has gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>
#include <thread>

#include "server/answer_room.hpp"
#include "server/server.hpp"

namespace pelorin::server {
namespace {

constexpr uint64_t MB = uint64_t(1) << 20;

class AnswerRoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _set_answers_most(10 * MB);
    held0_ = answers_held();
  }
  void TearDown() override { _set_answers_most(ANSWERS_MOST); }
  uint64_t held() const { return answers_held() - held0_; }
  uint64_t held0_ = 0;
};

TEST_F(AnswerRoomTest, WhatFitsBesideWhatIsHeld) {
  struct Case {
    const char* name;
    uint64_t holding, asking;
    bool now;    // try_take gives it
    bool alone;  // try_take gives it alone, as a wait would at once
  };
  const Case cases[] = {
      {"under the bound", 4 * MB, 5 * MB, true, true},
      {"exactly to the bound", 4 * MB, 6 * MB, true, true},
      {"past the bound", 4 * MB, 7 * MB, false, false},
      {"a small answer past the bound", 10 * MB, SMALL_ANSWER, true, true},
      {"larger than the bound, nothing held", 0, 11 * MB, false, true},
      {"larger than the bound, a small one held", SMALL_ANSWER, 11 * MB, false, true},
      {"larger than the bound beside a large one", 1 * MB, 11 * MB, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Room holder = Room::count(c.holding);
    {
      Room alone = Room::try_take(c.asking, true);
      EXPECT_EQ(alone.held(), c.alone);
      EXPECT_EQ(held(), c.holding + (c.alone ? c.asking : 0));
    }
    Room asked = Room::try_take(c.asking);
    EXPECT_EQ(asked.held(), c.now);
    EXPECT_EQ(held(), c.holding + (c.now ? c.asking : 0));
    // A waiting take of what is larger than the whole bound goes in alone, never stuck for good.
    if (c.holding == 0) {
      bool taken = false;
      Room alone = Room::take(c.asking, mono_now() + 60, {}, &taken);
      EXPECT_TRUE(taken);
    }
  }
  EXPECT_EQ(held(), 0u);
}

TEST_F(AnswerRoomTest, ABufferSentByManyIsCountedOnce) {
  const int buffer = 0;
  {
    Room a = Room::count_shared(&buffer, 3 * MB);
    Room b = Room::count_shared(&buffer, 3 * MB);
    EXPECT_EQ(held(), 3 * MB);
    a.release();
    EXPECT_EQ(held(), 3 * MB);  // b still sends it
  }
  EXPECT_EQ(held(), 0u);
  // A share resized to what was made.
  Room r = Room::count(5 * MB);
  r.resize(2 * MB);
  EXPECT_EQ(held(), 2 * MB);
}

TEST_F(AnswerRoomTest, AWaiterGoesInOnceRoomIsGivenBack) {
  Room holder = Room::count(8 * MB);
  std::atomic<bool> taken{false};
  std::thread asker([&] {
    bool t = false;
    Room r = Room::take(4 * MB, mono_now() + 600, {}, &t);
    taken = t;
  });
  while (_answers_waiting() == 0) std::this_thread::yield();
  EXPECT_FALSE(taken);
  holder.release();
  asker.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(held(), 0u);
}

TEST_F(AnswerRoomTest, AWaiterWhoseAskerLeftTakesNothing) {
  Room holder = Room::count(8 * MB);
  std::atomic<bool> left{false};
  bool taken = true;
  std::thread asker([&] {
    Room r = Room::take(4 * MB, mono_now() + 600, [&] { return left.load(); }, &taken);
  });
  while (_answers_waiting() == 0) std::this_thread::yield();
  left = true;
  asker.join();
  EXPECT_FALSE(taken);
  EXPECT_EQ(held(), 8 * MB);
}

TEST_F(AnswerRoomTest, TheHeapIsGivenBackOnceABurstHasGone) {
  const uint64_t trims = _heap_trims();
  {
    Room a = Room::count(TRIM_AFTER / 2), b = Room::count(TRIM_AFTER / 2);
    a.release();
    EXPECT_EQ(_heap_trims(), trims);  // b is still in flight
  }
#if defined(__GLIBC__)
  EXPECT_EQ(_heap_trims(), trims + 1);
#endif
  // Ordinary answers that come and go hold too little to be worth a trim.
  for (int i = 0; i < 100; ++i) Room::count(MB);
#if defined(__GLIBC__)
  EXPECT_EQ(_heap_trims(), trims + 1);
#endif
}

// Large answers share one pool of mappings: a few are kept for the next answers, the rest are
// given back, however many answers a burst made at once.
TEST(AnswerPagesTest, APoolKeepsAFewMappingsAndGivesTheRestBack) {
  const size_t large = 3 * POOLED_FROM;
  const size_t kept0 = _kept_answer_maps();
  std::vector<char*> made;
  {
    std::vector<std::unique_ptr<AnswerPages>> burst;
    for (int i = 0; i < 10; ++i) {
      burst.push_back(std::make_unique<AnswerPages>(large));
      burst.back()->data()[large - 1] = 'x';  // every byte is ours to write
      made.push_back(burst.back()->data());
    }
  }
  EXPECT_LE(_kept_answer_maps(), kept0 + KEPT_MAPS * 2 * large);
  EXPECT_GT(_kept_answer_maps(), kept0);
  AnswerPages again(large);
  EXPECT_NE(std::find(made.begin(), made.end(), again.data()), made.end());
  // A small answer is an ordinary block, never kept.
  const size_t kept = _kept_answer_maps();
  { AnswerPages small(1000); }
  EXPECT_EQ(_kept_answer_maps(), kept);
}

}  // namespace
}  // namespace pelorin::server
