// Crash hooks, stop signals and the liveness note across runs. What ends or kills a process is
// tested in a child: this test program started again with LogChild.Main and a mode in
// PELORIN_LOG_CHILD, which installs the log and then does what its mode says.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/thread.hpp"
#include "log_fixture.hpp"

extern char** environ;

using namespace pelorin;
using pelorin::testing::slurp;
using pelorin::testing::spit;

namespace {

void touch(const std::string& p) { spit(p, "x"); }
bool wait_for_file(const std::string& p, int ms = 20000) {
  for (int i = 0; i < ms / 5; ++i) {
    if (std::filesystem::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}
void sleep_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

[[gnu::noinline]] void escape_from_main() { throw std::runtime_error("nobody caught this"); }
[[gnu::noinline]] void escape_from_worker() { throw std::out_of_range("worker gave up"); }

class LogHooks : public pelorin::testing::LogDir {
 protected:
  pid_t spawn(const std::string& mode) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0 && std::strncmp(*e, "PELORIN_LOG_CHILD=", 18) != 0) env.push_back(*e);
    env.push_back("PELORIN_LOG_CHILD=" + mode);
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=LogChild.Main";
    char* argv[] = {self.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::string err = dir_ + "/stderr-" + mode;
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  // The exit code, or 128 + the signal that ended it.
  static int reap(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::vector<json::Value> rows_of(const std::string& area) const {
    std::vector<json::Value> out;
    for (auto& r : rows())
      if (r.get("area")->as_string() == area) out.push_back(r);
    return out;
  }
  std::string ready() const { return dir_ + "/ready"; }
  std::string note() const { return logs() + "/running.json"; }
};

}  // namespace

// The child's side. Skipped unless started as a child.
TEST(LogChild, Main) {
  const char* mode_env = std::getenv("PELORIN_LOG_CHILD");
  if (!mode_env) GTEST_SKIP() << "runs only as a child of the hook tests";
  std::string mode = mode_env;
  std::string dir = std::getenv("CORVANE_DATA");
  if (mode == "offthread") {
    std::thread([] { log::install(); }).join();
    spit(dir + "/hooked", log::_signals_hooked() ? "yes" : "no");
    return;
  }
  log::install();
  if (mode == "plain") return;
  if (mode == "kill" || mode == "term") {
    log::info("child", "waiting");
    touch(dir + "/ready");
    sleep_forever();
  }
  if (mode == "interrupt") {
    log::take_interrupts([dir] { touch(dir + "/interrupted"); });
    ::kill(::getpid(), SIGINT);
    if (!wait_for_file(dir + "/interrupted")) std::_Exit(7);
    log::info("child", "still running after the interrupt");
    log::take_interrupts({});
    ::kill(::getpid(), SIGINT);
    sleep_forever();
  }
  if (mode == "uncaught") {
    // A fault escaping a noexcept boundary ends in std::terminate, as one escaping main does.
    [] () noexcept { escape_from_main(); }();
  }
  if (mode == "worker") {
    core::start_thread("worker-x", [] { escape_from_worker(); });
    for (int i = 0; i < 2000; ++i) {
      if (slurp(log::path()).find("worker gave up") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    log::info("child", "the process went on");
    return;
  }
}

TEST_F(LogHooks, ANormalEndLeavesNoNoteAndTheNextStartNoWarning) {
  EXPECT_EQ(reap(spawn("plain")), 0);
  EXPECT_FALSE(std::filesystem::exists(note()));
  EXPECT_EQ(reap(spawn("plain")), 0);
  auto starts = rows_of("start");
  ASSERT_EQ(starts.size(), 2u);
  for (auto& s : starts) {
    EXPECT_EQ(s.get("msg")->as_string(), "the application started");
    EXPECT_EQ(s.get("lvl")->as_string(), "info");
    EXPECT_FALSE(s.get("d")->get("frozen")->as_bool());
  }
  EXPECT_EQ(rows_of("stop").size(), 2u);
}

TEST_F(LogHooks, AKilledRunIsNoticedAtTheNextStart) {
  pid_t first = spawn("kill");
  ASSERT_TRUE(wait_for_file(ready()));
  ASSERT_TRUE(std::filesystem::exists(note()));
  ::kill(first, SIGKILL);
  EXPECT_EQ(reap(first), 128 + SIGKILL);
  auto left = json::parse(slurp(note()));
  EXPECT_EQ(left.get("pid")->as_int(), first);

  pid_t second = spawn("plain");
  EXPECT_EQ(reap(second), 0);
  auto starts = rows_of("start");
  ASSERT_EQ(starts.size(), 3u);  // first start; second start, then its warning
  EXPECT_EQ(starts[1].get("d")->get("pid")->as_int(), second);
  const auto& w = starts[2];
  EXPECT_EQ(w.get("lvl")->as_string(), "warn");
  EXPECT_EQ(w.get("msg")->as_string(),
            "the run before this one did not close; it was killed, frozen or the machine went off");
  EXPECT_EQ(w.get("d")->get("was_pid")->as_int(), first);
  EXPECT_EQ(w.get("d")->get("ran_for")->as_double(), left.get("up")->as_double());
  EXPECT_EQ(w.get("d")->get("last_seen")->as_double(), left.get("seen")->as_double());
  EXPECT_EQ(w.get("d")->get("mark")->as_string(), "DidNotClose@run:0");
  EXPECT_FALSE(std::filesystem::exists(note()));
}

TEST_F(LogHooks, ASecondCopyOnTheSameRootWarnsAboutTheFirst) {
  pid_t first = spawn("kill");
  ASSERT_TRUE(wait_for_file(ready()));
  pid_t second = spawn("plain");
  EXPECT_EQ(reap(second), 0);
  auto starts = rows_of("start");
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[2].get("d")->get("was_pid")->as_int(), first);
  EXPECT_FALSE(std::filesystem::exists(note()));  // the second one's goodbye took it
  ::kill(first, SIGKILL);
  reap(first);
}

TEST_F(LogHooks, ANoteWithoutItsMembersStillWarnsWithNulls) {
  std::filesystem::create_directories(logs());
  spit(note(), "{\"pid\": 77, \"up\": 3.5}");
  EXPECT_EQ(reap(spawn("plain")), 0);
  auto starts = rows_of("start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].get("d")->get("was_pid")->as_int(), 77);
  EXPECT_TRUE(starts[1].get("d")->get("last_seen")->is_null());
}

TEST_F(LogHooks, ADamagedNoteReadsAsNoNote) {
  std::filesystem::create_directories(logs());
  for (const char* text : {"{}", "[1, 2]", "", "{\"pid\": 12, \"up\"", "\xFF\xFE", "12"}) {
    spit(note(), text);
    EXPECT_FALSE(log::_last_run() && !log::_last_run()->empty()) << text;
  }
  spit(note(), "{\"pid\": 12}");
  ASSERT_TRUE(log::_last_run());
  EXPECT_EQ(log::_last_run()->find("pid")->as_int(), 12);
}

TEST_F(LogHooks, AStopSignalClosesTheRunWithCodeNought) {
  pid_t pid = spawn("term");
  ASSERT_TRUE(wait_for_file(ready()));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(reap(pid), 0);
  EXPECT_EQ(rows_of("stop").size(), 2u);  // once from the signal, once from the exit hook
  EXPECT_FALSE(std::filesystem::exists(note()));
}

TEST_F(LogHooks, AnInterruptGoesToTheLauncherWhileItHoldsItAndEndsTheRunAfter) {
  pid_t pid = spawn("interrupt");
  EXPECT_EQ(reap(pid), 0);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/interrupted"));
  EXPECT_EQ(rows_of("child").size(), 1u);  // it went on after the first interrupt
  EXPECT_EQ(rows_of("stop").size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(note()));
}

TEST_F(LogHooks, AFaultEscapingTheMainThreadIsWrittenAndTheRunStillCloses) {
  EXPECT_EQ(reap(spawn("uncaught")), 1);
  auto faults = rows_of("uncaught");
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].get("lvl")->as_string(), "error");
  EXPECT_EQ(faults[0].get("msg")->as_string(), "runtime_error: nobody caught this");
  EXPECT_EQ(faults[0].get("d")->get("mark")->as_string(), "runtime_error@test_hooks.cpp:escape_from_main");
  EXPECT_EQ(rows_of("stop").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(note()));
  // What the platform's own handler prints is still printed.
  std::string err = slurp(dir_ + "/stderr-uncaught");
  EXPECT_NE(err.find("terminate called after throwing an instance of 'std::runtime_error'"), std::string::npos) << err;
  EXPECT_EQ(reap(spawn("plain")), 0);
  EXPECT_EQ(rows_of("start").size(), 2u);  // no warning
}

TEST_F(LogHooks, AFaultEndingAWorkerIsWrittenAndTheProcessGoesOn) {
  EXPECT_EQ(reap(spawn("worker")), 0);
  auto faults = rows_of("thread");
  ASSERT_EQ(faults.size(), 1u);
  const auto& d = *faults[0].get("d");
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"mark", "stack", "thread"}));
  EXPECT_EQ(d.get("thread")->as_string(), "worker-x");
  EXPECT_EQ(d.get("mark")->as_string(), "out_of_range@test_hooks.cpp:escape_from_worker");
  EXPECT_EQ(rows_of("child").size(), 1u);
  EXPECT_EQ(slurp(dir_ + "/stderr-worker").find("worker gave up"), std::string::npos);  // nothing printed
}

TEST_F(LogHooks, InstallOffTheMainThreadHooksNoSignalAndDoesNotFail) {
  EXPECT_EQ(reap(spawn("offthread")), 0);
  EXPECT_EQ(slurp(dir_ + "/hooked"), "no");
  EXPECT_EQ(rows_of("start").size(), 1u);
}

TEST_F(LogHooks, TheThreadHookNamesAnUnnamedThread) {
  try {
    escape_from_worker();
  } catch (...) {
    log::_on_thread("", std::current_exception());
  }
  log::_on_thread("x", nullptr);  // no fault: nothing
  auto faults = rows_of("thread");
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].get("d")->get("thread")->as_string(), "?");
}
