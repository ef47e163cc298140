// Writers in other processes: this test binary started again in a helper mode (StoreChild.Run)
// merges into the same store, and may pause at a named point inside its merge so the parent can
// SIGKILL it there.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <thread>

#include "core/thread.hpp"
#include "store_fixture.hpp"

extern char** environ;

namespace pelorin::store_test {
namespace {

using namespace std::chrono_literals;

std::string env_or(const char* name, const char* dflt = "") {
  const char* v = std::getenv(name);
  return v ? v : dflt;
}

// The helper: merges BATCHES batches of COUNT minutes from FROM, STEP seconds apart, into SYMBOL;
// with PAUSE set, stops at that point of its first merge, says so in SIGNALS/paused and waits
// for SIGNALS/go.
TEST(StoreChild, Run) {
  if (env_or("PELORIN_STORE_CHILD").empty()) return;  // only as a helper of the tests below
  std::string symbol = env_or("PELORIN_STORE_SYMBOL", "EURUSD");
  int64_t from = std::stoll(env_or("PELORIN_STORE_FROM", "0"));
  int64_t count = std::stoll(env_or("PELORIN_STORE_COUNT", "10"));
  int64_t step = std::stoll(env_or("PELORIN_STORE_STEP", "60"));
  int64_t batches = std::stoll(env_or("PELORIN_STORE_BATCHES", "1"));
  std::string pause_at = env_or("PELORIN_STORE_PAUSE");
  std::string pause_file = env_or("PELORIN_STORE_PAUSE_FILE", "M1.bin.tmp");
  std::string signals = env_or("PELORIN_STORE_SIGNALS");
  if (!pause_at.empty())
    store::_set_test_hook([&](std::string_view point, const std::string& path) {
      if (point != pause_at) return;
      if (point != "merge:loaded" && path.find(pause_file) == std::string::npos) return;
      spit(signals + "/paused", "");
      while (!exists(signals + "/go")) std::this_thread::sleep_for(2ms);
    });
  for (int64_t b = 0; b < batches; ++b) store::merge_m1(symbol, minutes(from + b * count * step, count, step));
  if (!env_or("PELORIN_STORE_REFRESH").empty()) store::refresh_meta(symbol);
}

class StoreProcesses : public StoreTest {
 protected:
  std::string signals;
  void SetUp() override {
    StoreTest::SetUp();
    signals = dir + "/signals";
    std::filesystem::create_directories(signals);
  }

  pid_t spawn(std::vector<std::pair<std::string, std::string>> vars) {
    vars.emplace_back("PELORIN_STORE_CHILD", "1");
    vars.emplace_back("PELORIN_STORE_SIGNALS", signals);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (auto& [k, v] : vars) env.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=StoreChild.Run";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    return pid;
  }
  static int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool wait_for(const std::string& path, std::chrono::seconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!exists(path)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
};

// Every bar equal to the one its time gives, times strictly increasing.
void expect_whole(std::span<const BAR> bars) {
  size_t bad = 0;
  for (size_t i = 0; i < bars.size(); ++i) {
    bad += !(bars[i] == bar_at(bars[i].t));
    if (i) bad += bars[i].t <= bars[i - 1].t;
  }
  EXPECT_EQ(bad, 0u);
}

TEST_F(StoreProcesses, TwoProcessesRacingForOneInstrumentLoseNothing) {
  const int64_t t0 = 1704067200, count = 50, batches = 20;
  pid_t a = spawn({{"PELORIN_STORE_FROM", std::to_string(t0)},
                   {"PELORIN_STORE_STEP", "120"},
                   {"PELORIN_STORE_COUNT", std::to_string(count)},
                   {"PELORIN_STORE_BATCHES", std::to_string(batches)}});
  pid_t b = spawn({{"PELORIN_STORE_FROM", std::to_string(t0 + 60)},
                   {"PELORIN_STORE_STEP", "120"},
                   {"PELORIN_STORE_COUNT", std::to_string(count)},
                   {"PELORIN_STORE_BATCHES", std::to_string(batches)}});
  // Meanwhile this process reads without any lock: every look finds a whole file.
  std::atomic<bool> done{false}, exited{false};
  std::atomic<size_t> looks{0};
  std::atomic<size_t> broken{0};
  core::start_thread("t-reader", [&] {
    while (!done) {
      auto bars = store::load("EURUSD");
      for (size_t i = 0; i < bars.size(); ++i)
        if (!(bars[i] == bar_at(bars[i].t)) || (i && bars[i].t <= bars[i - 1].t)) ++broken;
      ++looks;
    }
    exited = true;
  });
  EXPECT_EQ(wait_exit(a), 0);
  EXPECT_EQ(wait_exit(b), 0);
  done = true;
  while (!exited) std::this_thread::sleep_for(1ms);
  EXPECT_GT(looks.load(), 0u);
  EXPECT_EQ(broken.load(), 0u);
  auto bars = store::load("EURUSD");
  ASSERT_EQ(int64_t(bars.size()), 2 * count * batches);
  for (size_t i = 0; i < bars.size(); ++i) EXPECT_EQ(bars[i].t, uint32_t(t0 + 60 * int64_t(i))) << i;
  expect_whole(bars);
}

TEST_F(StoreProcesses, AWriterKilledInTheMiddleOfAMergeLeavesTheStoreWhole) {
  const int64_t t0 = 1704067200;
  const char* points[] = {"merge:loaded", "disk:half", "disk:synced"};
  store::merge_m1("EURUSD", minutes(t0, 3000));
  auto before = store::load("EURUSD");
  int64_t next = t0 + 3000 * 60;
  for (const char* point : points) {
    SCOPED_TRACE(point);
    std::filesystem::remove(signals + "/paused");
    pid_t child = spawn({{"PELORIN_STORE_FROM", std::to_string(next)},
                         {"PELORIN_STORE_COUNT", "2000"},
                         {"PELORIN_STORE_PAUSE", point}});
    ASSERT_TRUE(wait_for(signals + "/paused"));
    // The child holds the instrument: another process is turned away or waits.
    EXPECT_THROW((void)store::writer("EURUSD", false), store::WriterBusy);
    if (std::string(point) == "disk:half") {
      auto tmp = data() + "/EURUSD/M1.bin.tmp";
      ASSERT_TRUE(exists(tmp));
      EXPECT_LT(std::filesystem::file_size(tmp), (before.size() + 2000) * 28);
    }
    EXPECT_EQ(store::load("EURUSD"), before);
    ::kill(child, SIGKILL);
    EXPECT_EQ(wait_exit(child), 128 + SIGKILL);
    // Death let go of the byte; the store still reads whole, and the next merge goes ahead.
    EXPECT_EQ(store::load("EURUSD"), before);
    { auto h = store::writer("EURUSD", false); }
    auto more = minutes(next, 10);
    EXPECT_EQ(store::merge_m1("EURUSD", more), int64_t(before.size()) + 10);
    EXPECT_FALSE(exists(data() + "/EURUSD/M1.bin.tmp"));
    before = store::load("EURUSD");
    expect_whole(before);
    next += 10 * 60;
  }
}

TEST_F(StoreProcesses, ARefreshKilledWhileRollingForwardLeavesFilesTheNextRefreshPutsRight) {
  const int64_t t0 = 1704067200;
  const char* points[] = {"disk:half", "disk:synced"};
  store::merge_m1("EURUSD", minutes(t0, 20000));
  store::refresh_meta("EURUSD");
  int64_t next = t0 + 20000 * 60;
  for (const char* point : points) {
    SCOPED_TRACE(point);
    std::map<std::string, std::string> old;
    for (auto tf : store::TF_ORDER) old[std::string(tf)] = slurp(store::bar_path("EURUSD", tf));
    std::filesystem::remove(signals + "/paused");
    pid_t child = spawn({{"PELORIN_STORE_FROM", std::to_string(next)},
                         {"PELORIN_STORE_COUNT", "3000"},
                         {"PELORIN_STORE_REFRESH", "1"},
                         {"PELORIN_STORE_PAUSE_FILE", "H4.bin.tmp"},
                         {"PELORIN_STORE_PAUSE", point}});
    ASSERT_TRUE(wait_for(signals + "/paused"));
    // The minutes are merged, the derived files are still the old ones while their new copies
    // are written.
    for (size_t k = 1; k < 8; ++k) EXPECT_EQ(slurp(store::bar_path("EURUSD", store::TF_ORDER[k])), old[std::string(store::TF_ORDER[k])]);
    ::kill(child, SIGKILL);
    EXPECT_EQ(wait_exit(child), 128 + SIGKILL);
    // The record still says the files are behind the minutes: the next refresh rolls them on.
    EXPECT_TRUE(store::read_meta("EURUSD").contains(store::CHANGED_FROM));
    store::refresh_meta("EURUSD");
    auto m1 = store::load("EURUSD");
    ASSERT_EQ(int64_t(m1.size()), 20000 + (next - t0 - 20000 * 60) / 60 + 3000);
    for (size_t k = 1; k < 8; ++k) {
      auto tf = store::TF_ORDER[k];
      EXPECT_EQ(store::load("EURUSD", tf), store::aggregate(m1, store::TIMEFRAMES[k].seconds, store::WEEK_SHIFT_SUNDAY))
          << tf;
      EXPECT_FALSE(exists(store::bar_path("EURUSD", tf) + ".tmp"));
    }
    EXPECT_FALSE(store::read_meta("EURUSD").contains(store::CHANGED_FROM));
    next += 3000 * 60;
  }
}

// The kill points of both writers again, now with no writer after them: the next reader finds the
// derived files, the record and the temporary files the dead writer left, and puts them right,
// while a writer that is still alive is left to finish its own work.
TEST_F(StoreProcesses, AReaderPutsRightWhatAKilledWriterLeftBehind) {
  const int64_t t0 = 1704067200;
  struct Case {
    const char* name;
    const char* point;
    const char* file;  // the temporary file the writer pauses on
    bool refresh;      // the writer goes on to its refresh
    bool behind;       // the kill leaves the timeframes behind the minutes
  } cases[] = {
      {"merge, minutes read", "merge:loaded", "M1.bin.tmp", false, false},
      {"merge, half the minutes written", "disk:half", "M1.bin.tmp", false, true},
      {"merge, minutes on disk, not yet moved", "disk:synced", "M1.bin.tmp", false, true},
      {"refresh, first timeframe half written", "disk:half", "M5.bin.tmp", true, true},
      {"refresh, H4 half written", "disk:half", "H4.bin.tmp", true, true},
      {"refresh, every timeframe on disk", "disk:synced", "W1.bin.tmp", true, true},
  };
  store::merge_m1("EURUSD", minutes(t0, 20000));
  store::refresh_meta("EURUSD");
  int64_t next = t0 + 20000 * 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(store::repair_on_read("EURUSD"));
    std::map<std::string, std::string> old;
    for (auto tf : store::TF_ORDER) old[std::string(tf)] = slurp(store::bar_path("EURUSD", tf));
    const std::string meta_before = slurp(store::meta_path("EURUSD"));
    std::filesystem::remove(signals + "/paused");
    std::vector<std::pair<std::string, std::string>> vars{{"PELORIN_STORE_FROM", std::to_string(next)},
                                                          {"PELORIN_STORE_COUNT", "3000"},
                                                          {"PELORIN_STORE_PAUSE_FILE", c.file},
                                                          {"PELORIN_STORE_PAUSE", c.point}};
    if (c.refresh) vars.emplace_back("PELORIN_STORE_REFRESH", "1");
    pid_t child = spawn(vars);
    ASSERT_TRUE(wait_for(signals + "/paused"));
    // A live writer holds the instrument: the reader leaves its files alone.
    EXPECT_FALSE(store::repair_on_read("EURUSD"));
    for (size_t k = 1; k < 8; ++k)
      EXPECT_EQ(slurp(store::bar_path("EURUSD", store::TF_ORDER[k])), old[std::string(store::TF_ORDER[k])]);
    ::kill(child, SIGKILL);
    EXPECT_EQ(wait_exit(child), 128 + SIGKILL);

    EXPECT_EQ(store::repair_on_read("EURUSD"), c.behind);
    auto m1 = store::load("EURUSD");
    expect_whole(m1);
    for (size_t k = 1; k < 8; ++k) {
      auto tf = store::TF_ORDER[k];
      EXPECT_EQ(store::load("EURUSD", tf), store::aggregate(m1, store::TIMEFRAMES[k].seconds, store::WEEK_SHIFT_SUNDAY))
          << tf;
    }
    const json::Object meta = store::read_meta("EURUSD");
    EXPECT_FALSE(meta.contains(store::CHANGED_FROM));
    ASSERT_NE(meta.find("bars"), nullptr);
    EXPECT_EQ(meta.find("bars")->as_int(), int64_t(m1.size()));
    for (const auto& e : std::filesystem::directory_iterator(data() + "/EURUSD"))
      EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
    if (!c.behind) EXPECT_EQ(slurp(store::meta_path("EURUSD")), meta_before);
    // Once right, a reader only looks.
    EXPECT_FALSE(store::repair_on_read("EURUSD"));
    next = int64_t(m1.back().t) + 60;
  }
}

// At start-up: only the folders whose record says they are behind, or whose minutes have none.
TEST_F(StoreTest, StartUpRepairsTheMarkedFoldersOnly) {
  const int64_t t0 = 1704067200;
  for (const char* s : {"EURUSD", "GBPUSD", "USDJPY"}) {
    store::merge_m1(s, minutes(t0, 3000));
    store::refresh_meta(s);
  }
  store::merge_m1("GBPUSD", minutes(t0 + 3000 * 60, 100));  // marked, never refreshed
  std::filesystem::remove(store::meta_path("USDJPY"));        // minutes without a record
  const std::string eur = slurp(store::meta_path("EURUSD"));
  EXPECT_EQ(store::repair_marked(), 2);
  EXPECT_EQ(slurp(store::meta_path("EURUSD")), eur);
  for (const char* s : {"GBPUSD", "USDJPY"}) {
    SCOPED_TRACE(s);
    const json::Object meta = store::read_meta(s);
    ASSERT_NE(meta.find("bars"), nullptr);
    EXPECT_EQ(meta.find("bars")->as_int(), store::bar_count(s));
    EXPECT_FALSE(meta.contains(store::CHANGED_FROM));
    EXPECT_EQ(store::bar_count(s, "H1"), (store::bar_count(s) + 59) / 60);
  }
  EXPECT_EQ(store::repair_marked(), 0);
}

// A writer killed at the move of meta.json (an import's first) leaves its temporary in a folder
// whose files still agree, which no reader repairs: the next writer of the folder takes it, and
// leaves what a live writer or a file of another name holds.
TEST_F(StoreTest, TheNextWriterTakesWhatAWriterKilledAtAMoveLeft) {
  const int64_t t0 = 1704067200;
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::string dead = std::to_string(child), live = std::to_string(::getppid());
  struct Case {
    const char* name;
    std::function<void()> write;
  };
  const Case cases[] = {
      {"a merge", [&] { store::merge_m1("EURUSD", minutes(t0 + 6000 * 60, 10)); }},
      {"a refresh", [] { store::refresh_meta("EURUSD"); }},
      {"a repair", [] { store::repair_derived("EURUSD"); }},
  };
  store::merge_m1("EURUSD", minutes(t0, 3000));
  store::refresh_meta("EURUSD");
  const std::string folder = data() + "/EURUSD/";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string left[] = {"meta.json." + dead + "-0123456789ab.tmp", "manifest.json." + dead + "-ba9876543210.tmp"};
    const std::string kept[] = {"meta.json." + live + "-0123456789ab.tmp", "notes." + dead + "-0123456789ab.tmp"};
    for (const auto& n : left) spit(folder + n, "{");
    for (const auto& n : kept) spit(folder + n, "{");
    EXPECT_FALSE(store::repair_on_read("EURUSD")) << "the folder looks right";
    c.write();
    for (const auto& n : left) EXPECT_FALSE(exists(folder + n)) << n;
    for (const auto& n : kept) EXPECT_TRUE(exists(folder + n)) << n;
    for (const auto& n : kept) std::filesystem::remove(folder + n);
    store::refresh_meta("EURUSD");  // the next case starts from files that agree
  }
}

// A read of a folder the start-up repair holds waits for it, and answers from the files it made.
TEST_F(StoreTest, AReadOfAFolderBeingRepairedWaitsForTheRepair) {
  const int64_t t0 = 1704067200;
  store::merge_m1("EURUSD", minutes(t0, 3000));
  store::refresh_meta("EURUSD");
  store::merge_m1("EURUSD", minutes(t0 + 3000 * 60, 600));  // marked, never refreshed
  const int64_t hours = (3000 + 600 + 59) / 60;
  ASSERT_NE(store::bar_count("EURUSD", "H1"), hours);
  std::mutex m;
  std::condition_variable cv;
  bool repairing = false, reader_waits = false, reader_done = false;
  store::_set_test_hook([&](std::string_view point, const std::string&) {
    std::unique_lock g(m);
    if (point == "repair:wait") {
      reader_waits = true;
      cv.notify_all();
    } else if (point == "disk:synced" && !repairing) {
      // Inside the repair, its first new file on disk: held until the reader has come.
      repairing = true;
      cv.notify_all();
      cv.wait(g, [&] { return reader_waits || reader_done; });
    }
  });
  std::thread repair([] { store::repair_marked(); });
  {
    std::unique_lock g(m);
    cv.wait(g, [&] { return repairing; });
  }
  store::repair_on_read("EURUSD");
  const int64_t read_hours = store::bar_count("EURUSD", "H1");
  const bool read_marked = store::read_meta("EURUSD").contains(store::CHANGED_FROM);
  {
    std::lock_guard g(m);
    reader_done = true;
  }
  cv.notify_all();
  repair.join();
  store::_set_test_hook({});
  EXPECT_TRUE(reader_waits);
  EXPECT_EQ(read_hours, hours);
  EXPECT_FALSE(read_marked);
}

TEST_F(StoreProcesses, AWriterOfThisProcessWaitsForTheOtherAndBothMergesStay) {
  const int64_t t0 = 1704067200;
  store::merge_m1("EURUSD", minutes(t0, 100));
  pid_t child = spawn({{"PELORIN_STORE_FROM", std::to_string(t0 + 100 * 60)},
                       {"PELORIN_STORE_COUNT", "100"},
                       {"PELORIN_STORE_PAUSE", "disk:synced"}});
  ASSERT_TRUE(wait_for(signals + "/paused"));
  std::atomic<int64_t> merged{-1};
  core::start_thread("t-merge", [&] { merged = store::merge_m1("EURUSD", minutes(t0 + 200 * 60, 100)); });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(merged.load(), -1);  // still waiting for the other process
  spit(signals + "/go", "");
  EXPECT_EQ(wait_exit(child), 0);
  auto until = std::chrono::steady_clock::now() + 30s;
  while (merged.load() < 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(merged.load(), 300);
  auto bars = store::load("EURUSD");
  ASSERT_EQ(bars.size(), 300u);
  expect_whole(bars);
}

TEST_F(StoreTest, AReaderDuringMergesAlwaysSeesAWholeFile) {
  const int64_t t0 = 1704067200;
  std::atomic<bool> done{false}, exited{false};
  std::atomic<size_t> broken{0}, looks{0};
  core::start_thread("t-reader", [&] {
    while (!done) {
      store::BarFile f(store::bar_path("EURUSD", "M1"));
      f.enter();
      int64_t n = f.count;
      std::vector<BAR> all(static_cast<size_t>(n));
      if (n) f.read_into(0, n, all.data());
      f.leave();
      // Batches of 500: a whole file holds a whole number of them, each bar as written.
      if (n % 500 != 0) ++broken;
      for (int64_t i = 0; i < n; ++i)
        if (!(all[size_t(i)] == bar_at(t0 + 60 * i))) ++broken;
      ++looks;
    }
    exited = true;
  });
  for (int b = 0; b < 40; ++b) store::merge_m1("EURUSD", minutes(t0 + b * 500 * 60, 500));
  done = true;
  while (!exited) std::this_thread::sleep_for(1ms);
  EXPECT_GT(looks.load(), 0u);
  EXPECT_EQ(broken.load(), 0u);
  EXPECT_EQ(store::bar_count("EURUSD"), 20000);
}

}  // namespace
}  // namespace pelorin::store_test
