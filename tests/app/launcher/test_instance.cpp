// The single-instance name, a second launch's search for the running copy, and the port choice.
#include <fcntl.h>

#include "launcher_fixture.hpp"
#include "platform/instance.hpp"
#include "settings/paths.hpp"

namespace pelorin::run::testing {
namespace {

using InstanceTest = LauncherTest;

// _claim_name keeps the claim inside the launcher, while platform::claim_instance hands its
// descriptor to the caller. A second claim is refused even within one process, which lets a single
// test play both copies.
TEST_F(InstanceTest, OneHolderOfTheNameAtATime) {
  ASSERT_TRUE(_claim_name()) << "the first copy";
  platform::Claim other = platform::claim_instance(RUNNING_NAME);
  EXPECT_TRUE(other.taken);
  EXPECT_EQ(other.fd, -1);
  EXPECT_TRUE(reclaim_name()) << "held: true without creating anything";
  EXPECT_TRUE(release_name());
  EXPECT_FALSE(release_name()) << "nothing held the second time";
  other = platform::claim_instance(RUNNING_NAME);
  ASSERT_GE(other.fd, 0) << "let go: another process may take it";
  EXPECT_EQ(::fcntl(other.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "no child inherits the name";
  EXPECT_FALSE(reclaim_name()) << "someone else holds it";
  EXPECT_FALSE(_claim_name()) << "a second launch";
  EXPECT_FALSE(_name_is_ours());
  platform::release_instance(other.fd);
  // Asking _name_is_ours also takes the name when it is free: false while `other` holds it, true
  // once that is released, and the direct claim on the next line then fails.
  EXPECT_TRUE(_name_is_ours()) << "the running copy has gone";
  EXPECT_FALSE(platform::claim_instance(RUNNING_NAME).fd >= 0);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/run/" + RUNNING_NAME));
}

TEST_F(InstanceTest, WithoutARuntimeFolderTheNameIsPerUserInTheTempFolder) {
  ::unsetenv("XDG_RUNTIME_DIR");
  // A temp folder may be shared by several users, so the user id is part of the file name; without
  // it one user's copy would block another's.
  EXPECT_EQ(platform::instance_path(RUNNING_NAME),
            dir_ + "/tmp/" + RUNNING_NAME + "-" + std::to_string(::getuid()));
  // A name that cannot be opened at all runs as the only copy.
  ::setenv("XDG_RUNTIME_DIR", (dir_ + "/no/such").c_str(), 1);
  // The folder does not exist, so the file cannot be opened. That counts as permission to start,
  // unlike a name held by someone else, which gives false.
  EXPECT_TRUE(_claim_name());
  EXPECT_FALSE(release_name()) << "nothing is held after a claim that failed outright";
}

// A match is a known name alone, or the name, one space and one word that begins with a digit.
// "Pelorin 2_x" passes; "Pelorin v2" fails on the letter, "Pelorin  2" on the second space and
// "Pelorin 2 x" on the extra word.
TEST_F(InstanceTest, CaptionsOfOurWindow) {
  struct Case {
    const char* caption;
    bool match;
  } cases[] = {
      {"Pelorin", true},           {"Pelorin 2.4.1", true},      {"Corvane", true},
      {"Halvery 1.0-beta+3", true}, {"Pelorin 2_x", true},        {"Pelorin - Notes", false},
      {"Pelorin ", false},          {"My Pelorin", false},        {"Pelorin v2", false},
      {"Pelorin  2", false},        {"Pelorinx", false},          {"Pelorin 2 x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(_caption_matches(c.caption), c.match) << c.caption;
  EXPECT_EQ(_find_window(), 0u) << "no display: no window";
  paths::set_window_mode("browser");
  EXPECT_FALSE(_would_be_native()) << "the browser mode never gets the native window";
}

TEST_F(InstanceTest, AKnownKeyIsAskedOnlyOfItsOwnPort) {
  Answerer copy(0, "200 OK", R"({"language": "en", "version": "1"})");
  ASSERT_TRUE(copy.ok());
  write_text(profile() + "/window.key", "KeyOne\n" + std::to_string(copy.port()) + "\n");
  EXPECT_EQ(_running_url(), "http://127.0.0.1:" + std::to_string(copy.port()) + "/#k=KeyOne");
  // No wait is needed before counting: Answerer stores a request's head before it sends the
  // answer, so the head is there once _running_url has returned.
  ASSERT_EQ(copy.heads().size(), 1u);
  EXPECT_NE(copy.heads()[0].find("GET /api/config HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(copy.heads()[0].find("\r\nX-Pelorin-Key: KeyOne\r\n"), std::string::npos);
  EXPECT_EQ(copy.heads()[0].find("Origin"), std::string::npos);

  write_text(profile() + "/window.key", "KeyOne\n");
  EXPECT_EQ(_running_url(), "") << "a key without a port: no port is asked";
  // The port line must be a number as a whole: reading just the leading digits would give port 12.
  // The count below stays at one, so the copy was not asked again.
  write_text(profile() + "/window.key", "KeyOne\n12ab\n");
  EXPECT_EQ(_running_url(), "");
  EXPECT_EQ(copy.heads().size(), 1u);
}

// The 404 carries a good body, so the status alone must turn it down; the list contains the word
// "language", so searching the text for it would not be enough.
TEST_F(InstanceTest, AnswersThatAreNotOurConfigurationAreSkipped) {
  struct Case {
    const char* name;
    const char* status;
    const char* body;
  } cases[] = {{"an object without language", "200 OK", R"({"x": 1})"},
               {"a list", "200 OK", R"(["language"])"},
               {"not JSON", "200 OK", "<html>"},
               {"an error status", "404 Not Found", R"({"language": "en"})"}};
  for (const auto& c : cases) {
    Answerer other(0, c.status, c.body);
    write_text(profile() + "/window.key", "k\n" + std::to_string(other.port()) + "\n");
    EXPECT_EQ(_running_url(), "") << c.name;
  }
}

TEST_F(InstanceTest, AKeylessCopyIsFoundOnTheLadder) {
  PortLock lock;
  // Both ports are probed and let go: 8781 stays empty, so the search has to get past a refused
  // connection, and 8782 goes to the stranger below.
  int free1 = listen_on(8781), free2 = listen_on(8782);
  if (free1 < 0 || free2 < 0) GTEST_SKIP() << "8781 or 8782 is taken on this machine";
  ::close(free1);
  ::close(free2);
  Answerer stranger(8782, "200 OK", R"({"hello": "world"})");
  Answerer copy(8783, "200 OK", R"({"language": ""})");
  ASSERT_TRUE(copy.ok() && stranger.ok());
  EXPECT_EQ(_running_url(), "http://127.0.0.1:8783/") << "no key file: no key, no fragment";
  ASSERT_EQ(copy.heads().size(), 1u);
  EXPECT_EQ(copy.heads()[0].find("X-Pelorin-Key"), std::string::npos) << "asked without a key";
  EXPECT_EQ(stranger.heads().size(), 1u) << "another program on 8782 was asked and passed over";
}

TEST_F(InstanceTest, ASecondLaunchWithNothingToFindSaysSo) {
  platform::Claim first = platform::claim_instance(RUNNING_NAME);
  ASSERT_GE(first.fd, 0);
  write_text(profile() + "/config.json", R"({"language": "en"})");
  EXPECT_FALSE(_claim_name());
  // True means that this launch has nothing left to do; false, as in the next test, means that it
  // now holds the name and carries on as the running copy.
  EXPECT_TRUE(_focus_existing());
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].icon, platform::BoxIcon::Info);
  EXPECT_FALSE(boxes()[0].rtl);
  EXPECT_EQ(boxes()[0].text,
            "Another copy of Pelorin is still running on this computer, without a window. Wait a few seconds and open "
            "it again. If this keeps happening, restart the computer.");
  platform::release_instance(first.fd);
}

TEST_F(InstanceTest, ASecondLaunchCarriesOnWhenTheFirstCopyEnds) {
  platform::Claim first = platform::claim_instance(RUNNING_NAME);
  ASSERT_GE(first.fd, 0);
  _set_focus_wait(30);
  std::thread ends([fd = first.fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    platform::release_instance(fd);
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(_focus_existing()) << "the name is now this launch's";
  ends.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << "it does not wait out the 30 s";
  EXPECT_TRUE(boxes().empty());
  // The claim is refused because _focus_existing took the name itself. Finding it free without
  // claiming it would leave room for a third launch.
  EXPECT_TRUE(platform::claim_instance(RUNNING_NAME).taken);
}

TEST_F(InstanceTest, ASecondLaunchOpensABrowserOnACopyWithoutAWindow) {
  platform::Claim first = platform::claim_instance(RUNNING_NAME);
  Answerer copy(0, "200 OK", R"({"language": "fa"})");
  write_text(profile() + "/window.key", "Kk\n" + std::to_string(copy.port()) + "\n");
  ::setenv("FAKE_BROWSER_LOG", browser_log().c_str(), 1);
  ::setenv("FAKE_BROWSER_MODE", "record", 1);
  _set_browsers({fake_browser()}, {});
  EXPECT_TRUE(_focus_existing());
  EXPECT_TRUE(boxes().empty());
  for (int i = 0; i < 3000 && json_lines(browser_log()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto rows = json_lines(browser_log());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get("url")->as_string(), "http://127.0.0.1:" + std::to_string(copy.port()) + "/#k=Kk")
      << "through the same forwarding page";
  EXPECT_FALSE(rows[0].get("page")->is_null());

  // No browser at all: the default browser is asked, and the box says the program is on its way.
  const std::string path_was = std::getenv("PATH") ? std::getenv("PATH") : "";
  // PATH then points at a folder that was not made, so commands looked up by name are not found.
  // It is restored before the checks, because a failing ASSERT leaves the test at once and later
  // tests need python3.
  _set_browsers({dir_ + "/none"}, {});
  ::setenv("PATH", (dir_ + "/empty").c_str(), 1);
  EXPECT_TRUE(_focus_existing());
  ::setenv("PATH", path_was.c_str(), 1);
  ASSERT_EQ(boxes().size(), 1u);
  // The English has 50 characters, more than the 46 that fit, so _ltr makes two lines: 41
  // characters up to "more", then "seconds."
  EXPECT_EQ(boxes()[0].text, "پلورین داره باز میشه. چند ثانیه صبر کن، خودش میاد.\n\n" +
                                _ltr("Pelorin is on its way. Give it a few more seconds."))
      << "no language saved: both";
  platform::release_instance(first.fd);
}

// ---- the port -------------------------------------------------------------------------------

class PortTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    for (int p = PORTS_FIRST; p < PORTS_FIRST + PORTS_COUNT; ++p) {
      int fd = listen_on(p);
      if (fd < 0) GTEST_SKIP() << p << " is taken on this machine";
      ::close(fd);
    }
    // Sleeping adds to t_ and returns at once, so waits cost no real time. t_ moves before
    // on_sleep_ runs, so the callback sees the time after the sleep.
    _set_clock({[this] { return t_; }, [this](double s) {
                  t_ += s;
                  if (on_sleep_) on_sleep_();
                }});
  }
  void TearDown() override {
    for (int fd : held_) ::close(fd);
    LauncherTest::TearDown();
  }
  void hold(int port) { held_.push_back(listen_on(port)); }
  std::pair<int, std::string> choose(double wait = PORT_WAIT) {
    ::testing::internal::CaptureStdout();
    int got = free_port(PORTS_FIRST, wait);
    return {got, ::testing::internal::GetCapturedStdout()};
  }
  // As a member it is locked before SetUp probes the ports and let go after TearDown has closed
  // the held ones.
  PortLock lock_;
  double t_ = 50.0;
  std::function<void()> on_sleep_;
  std::vector<int> held_;
};

TEST_F(PortTest, ThePreferredPortWhenFree) {
  auto [port, said] = choose();
  EXPECT_EQ(port, 8781);
  EXPECT_EQ(said, "");
  EXPECT_EQ(t_, 50.0) << "at once";
}

TEST_F(PortTest, ThePreferredPortIsWaitedForWhileItIsBusy) {
  int busy = listen_on(8781);
  on_sleep_ = [&] {
    // The check on `busy` makes the close happen once; a second close could hit an unrelated
    // descriptor that had been given the same number.
    if (t_ >= 52.0 && busy >= 0) {
      ::close(busy);
      busy = -1;
    }
  };
  auto [port, said] = choose();
  EXPECT_EQ(port, 8781);
  EXPECT_EQ(said, "");
  // The port is tried again after each sleep, so it is had at the first step that reaches 52.0.
  // The steps must add up to exactly 2 s for this to hold.
  EXPECT_DOUBLE_EQ(t_, 52.0);
}

TEST_F(PortTest, ANeighbourAfterTheWait) {
  hold(8781);
  auto [port, said] = choose();
  EXPECT_EQ(port, 8782);
  // The wait is 6 s from 50.0, and the last sleep may overshoot it by a quarter of a second at
  // most.
  EXPECT_GE(t_, 56.0);
  EXPECT_LE(t_, 56.25);
  EXPECT_EQ(said,
            "port 8781 is held by something else; using 8782. The window's settings are kept per port, so they may "
            "look reset once - but 8782 is where it will look next time too.\n");
}

TEST_F(PortTest, AllTenBusyGiveTheSystemsChoice) {
  for (int p = 8781; p <= 8790; ++p) hold(p);
  auto [port, said] = choose(0);
  EXPECT_EQ(t_, 50.0) << "a wait of 0 tries the preferred port once";
  EXPECT_TRUE(port < 8781 || port > 8790) << port;
  EXPECT_EQ(said, "ports 8781 to 8790 are all held; using " + std::to_string(port) +
                      ". Settings the window remembers are kept per port, so they will look reset until 8781 is "
                      "free again.\n");
}

TEST_F(PortTest, APortThatJustServedIsStillFree) {
  // The server side closing first leaves the port in TIME_WAIT, as after a copy that served pages.
  int l = listen_on(8781);
  if (l < 0) GTEST_SKIP() << "8781 was taken meanwhile";
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8781);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The order of closing matters: the side that closes first is the one left in TIME_WAIT. Were
  // the client closed first, that state would fall on its own port and 8781 would prove nothing.
  int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(s);
  ::close(l);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::close(c);
  // With a wait of 0 there is one try, so the state cannot be waited out. On Linux a bind without
  // SO_REUSEADDR would fail here, and the launcher would move to 8782.
  auto [port, said] = choose(0);
  EXPECT_EQ(port, 8781);
  EXPECT_EQ(said, "");
}

}  // namespace
}  // namespace pelorin::run::testing
