// A second launch finds the running copy's window on a real X display (Xvfb) and brings it to the
// front; windows with other captions are passed over.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launcher_fixture.hpp"
#include "platform/instance.hpp"
#include "platform/x11.hpp"

extern char** environ;

namespace pelorin::run::testing {
namespace {

// `out3`, when given, becomes the child's descriptor 3.
pid_t start(const std::vector<std::string>& argv, int out3 = -1) {
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (out3 >= 0) posix_spawn_file_actions_adddup2(&fa, out3, 3);
  pid_t pid = -1;
  if (::posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

class X11Test : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/zenity", X_OK) != 0)
      GTEST_SKIP() << "Xvfb or zenity is not installed";
    // The server picks a free display itself and writes its number once it listens: a number
    // of our own choosing can be held by another suite's server on a busy machine.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    xvfb_ = start({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp"}, fds[1]);
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb wrote no display number";
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
    ASSERT_TRUE(platform::x11::available()) << "Xvfb said " << display_ << " but does not answer there";
  }
  void TearDown() override {
    for (pid_t p : windows_) stop(p);
    stop(xvfb_);
    ::unsetenv("DISPLAY");
    LauncherTest::TearDown();
  }
  void window(const std::string& title) {
    windows_.push_back(start({"/usr/bin/zenity", "--info", "--title=" + title, "--text=x"}));
  }
  // Waits for the window itself, however long a loaded machine takes to start zenity; gives up
  // only when the last window's program has ended three times without showing it (on a machine
  // under load zenity can end at its start, before it reaches the display), or after two minutes.
  bool shown(const std::string& title) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int starts = 1;
    while (std::chrono::steady_clock::now() < give_up) {
      for (const auto& w : platform::x11::top_windows())
        if (w.caption == title && w.visible) return true;
      if (!windows_.empty() && ::waitpid(windows_.back(), nullptr, WNOHANG) == windows_.back()) {
        windows_.pop_back();
        if (starts++ == 3) return false;
        window(title);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string display_;
  pid_t xvfb_ = -1;
  std::vector<pid_t> windows_;
};

TEST_F(X11Test, TheRunningCopysWindowIsFoundAndBroughtToTheFront) {
  window("Pelorin - Notes");
  ASSERT_TRUE(shown("Pelorin - Notes"));
  EXPECT_EQ(_find_window(), 0u) << "another caption is not ours";
  window("Pelorin 2.4.1");
  ASSERT_TRUE(shown("Pelorin 2.4.1"));
  uint64_t id = _find_window();
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(platform::x11::bring_to_front(id));

  platform::Claim first = platform::claim_instance(RUNNING_NAME);
  _set_focus_wait(5);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(_focus_existing());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << "found at the first look";
  EXPECT_TRUE(boxes().empty());
  platform::release_instance(first.fd);
}

}  // namespace
}  // namespace pelorin::run::testing
