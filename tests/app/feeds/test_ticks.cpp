// Hour tick files: the cache on disk, one fetch however many requests wait, the remembered
// misses, and the feed's own answers through the local stand-in of the Dukascopy feed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/errors.hpp"
#include "fakes/market_suite.hpp"
#include "feeds/ticks.hpp"
#include "platform/fs.hpp"
#include "settings/paths.hpp"
#include "sources/dukascopy.hpp"
#include "store/store.hpp"

namespace pelorin::ticks {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;
using store::TICK;

// An hour of November 2023.
constexpr int64_t H = 1700000000 - 1700000000 % 3600;

// Gives n ticks one second apart from the start of the hour, each different, so that a lost or
// reordered row shows when bytes are compared.
std::vector<TICK> some(int n, int64_t hour) {
  std::vector<TICK> v;
  for (int i = 0; i < n; ++i) v.push_back({uint32_t(hour + i), 100000 + i, 100002 + i});
  return v;
}
// The raw memory of the records, which is also what the cache file holds: no header, just one
// 12-byte record after another.
std::string bytes_of(const std::vector<TICK>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(TICK));
}

// Each test has its own data folder and replaces the feed with a function through _set_fetcher, so
// nothing here goes to the network.
class TicksTest : public ::testing::Test {
 protected:
  std::string dir;
  // Misses, the wait and the fault hook are global to the process, so they are cleared before the
  // test as well as after it.
  void SetUp() override {
    char tmpl[] = "/tmp/pelorin-ticks-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ::setenv("CORVANE_DATA", dir.c_str(), 1);
    platform::set_fault_hook({});
    forget_misses();
    _set_wait(-1);
  }
  // The fetchers capture the test's local variables by reference, so the fetcher must not outlive
  // the test.
  void TearDown() override {
    _set_fetcher({});
    _set_wait(-1);
    forget_misses();
    platform::set_fault_hook({});
    fs::remove_all(dir);
  }
  static void put(const std::string& path, std::string_view bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
};

TEST_F(TicksTest, HoursAndTheirPaths) {
  // Equals 1699999200, so adding 800 gives 1700000000, a moment inside that hour.
  const int64_t nov14_22 = 1700000000 - 1700000000 % 86400 + 22 * 3600;  // 2023-11-14 22:00 UTC
  EXPECT_EQ(hour_of(nov14_22 + 800), nov14_22);
  EXPECT_EQ(hour_of(0), 0);
  // The largest second accepted is 2^33 - 1; 2^33 itself and negative numbers are refused.
  EXPECT_EQ(hour_of(8589934591), 8589934591 - 8589934591 % 3600);
  for (int64_t bad : {int64_t(-1), int64_t(8589934592)}) {
    // Caught by hand because the message is checked as well as the type.
    try {
      hour_of(bad);
      ADD_FAILURE() << bad;
    } catch (const core::Refusal& e) {
      EXPECT_STREQ(e.what(), "That was not readable.");
    }
  }
  // The path is the UTC hour's whatever zone the process runs in.
  const char* tz = ::getenv("TZ");
  // Copied, since setenv may invalidate the pointer that getenv returned.
  std::string keep = tz ? tz : "";
  ::setenv("TZ", "Asia/Tehran", 1);
  ::tzset();
  // In Tehran this hour is already 01:30 on the 15th, so a path made from local time would name
  // another day.
  EXPECT_EQ(path_for("EURUSD", nov14_22), store::sym_dir("EURUSD") + "/ticks/2023-11/14-22.bin");
  EXPECT_EQ(path_for("EURUSD", hour_of(8589934591)), store::sym_dir("EURUSD") + "/ticks/2242-03/16-12.bin");
  // The zone belongs to the whole process, so it is put back for the tests that follow, or removed
  // if none was set.
  if (tz) ::setenv("TZ", keep.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

TEST_F(TicksTest, LowerCaseSymbolReadsTheUpperCaseFile) {
  const int64_t hour = 1700000000 - 1700000000 % 86400 + 22 * 3600;
  put(path_for("EURUSD", hour), bytes_of(some(3, hour)));
  // Throws if it is called, so the reply can only have come from the file.
  _set_fetcher([](auto&&...) -> std::vector<TICK> { throw std::runtime_error("the feed was asked"); });
  TickReply r = get("eurusd", hour + 800);
  EXPECT_EQ(r.symbol, "EURUSD");
  EXPECT_EQ(r.hour, hour);
  EXPECT_EQ(r.how, "cache");
  ASSERT_TRUE(r.rows);
  EXPECT_EQ(bytes_of(*r.rows), bytes_of(some(3, hour)));
  EXPECT_EQ(r.ticks, 3);
}

TEST_F(TicksTest, BadFilesAreRemovedAndFetchedAgain) {
  // Its length is a whole number of records, so a check of size alone would pass it; the zeroed
  // first record is what gives it away.
  std::string zero_first = std::string(12, '\0') + bytes_of(some(1, H));
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {{"13 bytes", std::string(13, 'x')}, {"empty", ""}, {"zero first record", zero_first}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_misses();
    put(path_for("EURUSD", H), c.bytes);
    EXPECT_FALSE(cached("EURUSD", H));
    EXPECT_FALSE(fs::exists(path_for("EURUSD", H)));
    // cached() has just deleted the bad file, so it is written again to show that get() copes with
    // it too.
    put(path_for("EURUSD", H), c.bytes);
    int calls = 0;
    _set_fetcher([&](auto&&...) { ++calls; return some(2, H); });
    TickReply r = get("EURUSD", H);
    EXPECT_EQ(r.how, "fetched");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(platform::read_file(path_for("EURUSD", H)).bytes, bytes_of(some(2, H)));
    fs::remove(path_for("EURUSD", H));
  }
}

TEST_F(TicksTest, AnUnknownSymbolIsRefusedBeforeAnyFile) {
  std::atomic<int> touched = 0;
  // Counts each file operation under a ticks folder and returns 0, so that none of them is made to
  // fail.
  platform::set_fault_hook([&](platform::FsOp, const std::string& p) {
    if (p.find("/ticks/") != std::string::npos) ++touched;
    return 0;
  });
  EXPECT_THROW(get("NOSUCHTHING", H), core::Refusal);
  EXPECT_EQ(touched.load(), 0);
}

TEST_F(TicksTest, NoTickSourceThenNotAvailable) {
  int calls = 0;
  _set_fetcher([&](auto&&...) { ++calls; return some(1, H); });
  // The first reply gives the reason and the hour is then remembered as a miss, so the second is
  // only "not available". The feed is asked neither time.
  EXPECT_EQ(get("BTCUSD", H).how, "this instrument has no tick source");
  EXPECT_EQ(get("BTCUSD", H).how, "not available");
  EXPECT_EQ(calls, 0);
}

TEST_F(TicksTest, MissesAreRememberedFailuresAreNot) {
  int calls = 0;
  _set_fetcher([&](auto&&...) -> std::vector<TICK> {
    ++calls;
    throw core::NotFound("404");
  });
  TickReply r = get("EURUSD", H);
  EXPECT_EQ(r.how, "no ticks published for this hour");
  EXPECT_FALSE(r.rows);
  // A 404 hour stays not available for the rest of the run: nothing asks the feed again.
  EXPECT_EQ(get("EURUSD", H).how, "not available");
  EXPECT_EQ(calls, 1);

  _set_fetcher([&](auto&&...) -> std::vector<TICK> {
    ++calls;
    return {};
  });
  // An answer without ticks is a success with an empty list, unlike the 404 above, where rows is
  // null. No file is written for it, and the hour is remembered as a miss.
  r = get("EURUSD", H + 3600);
  EXPECT_EQ(r.how, "fetched");
  ASSERT_TRUE(r.rows);
  EXPECT_TRUE(r.rows->empty());
  EXPECT_EQ(r.ticks, 0);
  EXPECT_FALSE(fs::exists(path_for("EURUSD", H + 3600)));
  EXPECT_EQ(get("EURUSD", H + 3600).how, "not available");

  _set_fetcher([&](auto&&...) -> std::vector<TICK> {
    ++calls;
    throw core::Failure("nothing out there answered");
  });
  calls = 0;
  // A failure may pass, so it is not remembered: two requests make two calls.
  EXPECT_EQ(get("EURUSD", H + 7200).how, "could not be fetched: nothing out there answered");
  EXPECT_EQ(get("EURUSD", H + 7200).how, "could not be fetched: nothing out there answered");
  EXPECT_EQ(calls, 2);

  // Makes the 404 hour open to fetching again.
  forget_misses();
  _set_fetcher([&](auto&&...) { return some(1, H); });
  EXPECT_EQ(get("EURUSD", H).how, "fetched");
}

// The fetch is held on a latch until every other request is waiting on it.
struct Latch {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  // Atomic because the test reads it in a loop without taking the lock.
  std::atomic<int> calls = 0;
  void release() {
    std::lock_guard g(m);
    open = true;
    cv.notify_all();
  }
  // The call is counted before the wait, so the test can see that the fetch has begun while it is
  // still held. The condition checks open, so a release that came first is not lost, and once
  // opened the latch lets later calls straight through.
  void hold() {
    ++calls;
    std::unique_lock g(m);
    cv.wait(g, [&] { return open; });
  }
};

TEST_F(TicksTest, TwentyRequestsMakeOneFetchAndAFailedSaveStillServesEveryone) {
  for (bool save_fails : {false, true}) {
    SCOPED_TRACE(save_fails ? "save fails" : "save works");
    const int64_t hour = H + (save_fails ? 3600 : 0);
    if (save_fails) {
      fs::remove_all(store::sym_dir("EURUSD") + "/ticks");
      // With a plain file in the folder's place the directory cannot be made, so the save fails
      // for real without a fault hook.
      put(store::sym_dir("EURUSD") + "/ticks", "a regular file where the folder goes");
    }
    Latch latch;
    _set_fetcher([&](auto&&...) {
      latch.hold();
      return some(5, hour);
    });
    // Sized once, before the threads start; each writes only its own element, so no lock is
    // needed.
    std::vector<TickReply> out(20);
    // Started alone and waited for, so that request 0 is certain to be the one that fetches.
    std::thread first([&] { out[0] = get("EURUSD", hour); });
    while (latch.calls.load() == 0) std::this_thread::yield();
    std::vector<std::thread> rest;
    for (int i = 1; i < 20; ++i)
      rest.emplace_back([&, i] { out[i] = get("EURUSD", hour); });
    while (_waiting("EURUSD", hour) < 19) std::this_thread::yield();
    // Opened only when all 19 are waiting. Earlier, a late request might just read the saved file
    // and prove nothing about sharing.
    latch.release();
    first.join();
    for (auto& t : rest) t.join();
    EXPECT_EQ(latch.calls.load(), 1);
    EXPECT_EQ(out[0].how, "fetched");
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(out[i].rows) << i;
      // When the save fails the waiters still get the rows, which must therefore come from the
      // fetch itself and not from disk.
      EXPECT_EQ(bytes_of(*out[i].rows), bytes_of(some(5, hour))) << i;
      if (i) {
        EXPECT_EQ(out[i].how, "cache") << i;
      }
    }
    if (save_fails) {
      EXPECT_FALSE(cached("EURUSD", hour));
      // Nothing was kept on disk, so the next request has to fetch again, which makes the count 2.
      latch.release();
      EXPECT_EQ(get("EURUSD", hour).how, "fetched");
      EXPECT_EQ(latch.calls.load(), 2);
    } else {
      EXPECT_TRUE(cached("EURUSD", hour));
      auto listing = platform::list_dir(fs::path(path_for("EURUSD", hour)).parent_path().string());
      // One entry means that no temporary file stayed beside the hour's file.
      EXPECT_EQ(listing.entries.size(), 1u);
    }
  }
}

TEST_F(TicksTest, AWaiterGivesUpAfterItsWaitAndAnErrorLeavesNoEntry) {
  Latch latch;
  _set_fetcher([&](auto&&...) {
    latch.hold();
    return some(1, H);
  });
  // With no wait allowed, the second request gives up at once while the first is still held.
  _set_wait(0);
  TickReply first;
  std::thread t([&] { first = get("EURUSD", H); });
  while (latch.calls.load() == 0) std::this_thread::yield();
  EXPECT_EQ(get("EURUSD", H).how, "could not be fetched");
  latch.release();
  t.join();
  EXPECT_EQ(first.how, "fetched");
  // The waiter that gave up did not disturb the fetch: its result was still saved.
  EXPECT_EQ(get("EURUSD", H).how, "cache");

  // An error escaping the fetch (not a feed failure) cleans the entry: the next request fetches.
  _set_fetcher([&](auto&&...) -> std::vector<TICK> { throw 7; });
  EXPECT_THROW(get("EURUSD", H + 3600), int);
  _set_fetcher([&](auto&&...) { return some(1, H + 3600); });
  EXPECT_EQ(get("EURUSD", H + 3600).how, "fetched");
}

// Through the stand-in of the Dukascopy feed: the hour's file, its 404.
class TicksFeedTest : public fakes::MarketSuite<TicksFeedTest> {
 public:
  static constexpr const char* SOURCE = "dukascopy";

 protected:
  std::string data;
  // The feed address can be set only after the suite's own SetUp, as it comes from the fake
  // server.
  void SetUp() override {
    MarketSuite::SetUp();
    sources::dukascopy::set_feed(fake_->base());
    char tmpl[] = "/tmp/pelorin-ticks-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    data = tmpl;
    ::setenv("CORVANE_DATA", data.c_str(), 1);
    forget_misses();
  }
  // The feed address is global, so it is emptied before the next suite runs.
  void TearDown() override {
    sources::dukascopy::set_feed("");
    forget_misses();
    fs::remove_all(data);
    MarketSuite::TearDown();
  }
};

TEST_F(TicksFeedTest, AnHourIsFetchedOnceThenReadFromDisk) {
  const int64_t hour = 1735913000 - 1735913000 % 3600;  // 2025-01-03 14:00 UTC
  // The feed counts months from zero, so January is folder 00.
  fs::create_directories(*www_ + "/EURUSD/2025/00/03");
  plan().ticks(*www_ + "/EURUSD/2025/00/03/14h_ticks.bi5", {{0, 103502, 103500, 1, 1}, {1500, 103503, 103501, 1, 1}})
      .make();
  TickReply r = get("EURUSD", hour + 10);
  ASSERT_EQ(r.how, "fetched");
  EXPECT_EQ(r.ticks, 2);
  // The second tick lies 1500 ms into the hour and is stored in whole seconds, cut to hour + 1.
  EXPECT_EQ((*r.rows)[1].t, uint32_t(hour + 1));
  EXPECT_EQ(get("EURUSD", hour).how, "cache");
  EXPECT_EQ(get("EURUSD", hour + 3600).how, "no ticks published for this hour");
  EXPECT_EQ(get("EURUSD", hour + 3600).how, "not available");
  // Four calls, two requests: the second call was served from disk and the fourth from the
  // remembered miss.
  EXPECT_EQ(fake_->requests().size() - before_, 2u);
}

}  // namespace
}  // namespace pelorin::ticks
