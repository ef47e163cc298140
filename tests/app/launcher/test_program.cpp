// The launcher as a whole, run as a child process: this test binary starts itself again with a
// filter that runs only LauncherChild.DISABLED_Run, which sets the seams (a fake browser, short
// waits, the routes a page and a second launch use, boxes to a file) and calls run::entry.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>

#include "launcher_fixture.hpp"
#include "settings/paths.hpp"

extern char** environ;

namespace pelorin::run::testing {
namespace {

// A variable that is set but empty gives the empty text, not `dflt`; the default stands in just
// for an unset one.
std::string env_or(const char* name, const char* dflt = "") {
  const char* v = std::getenv(name);
  return v ? v : dflt;
}

// Body of the child process. Without LAUNCHER_CHILD=1 it skips, so running the disabled tests by
// hand starts no launcher. With it, control never goes back to gtest: std::exit ends the process
// with the status that entry answered.
TEST(LauncherChild, DISABLED_Run) {
  if (env_or("LAUNCHER_CHILD") != "1") GTEST_SKIP();
  // Until here descriptor 1 is /dev/null, which swallows gtest's own banner, and the pipe waits on
  // descriptor 3. Moving it to 1 now lets the parent compare the launcher's output exactly.
  // Descriptor 3 is then closed, as a leftover copy of the write end would hold back the end of
  // file in the parent.
  if (env_or("LAUNCHER_CHILD_STDOUT") == "closed") {
    ::close(1);
  } else {
    ::dup2(3, 1);
  }
  ::close(3);
  // With no browser given, the list holds a path that doesn't exist and no names to look up, so a
  // browser installed on the machine isn't picked up.
  const std::string browser = env_or("LAUNCHER_CHILD_BROWSER");
  _set_browsers({browser.empty() ? std::string("/nonexistent/browser") : browser}, {});
  _set_focus_wait(std::stod(env_or("LAUNCHER_CHILD_FOCUS", "1")));
  _set_forward_grace(0.3);
  const std::string boxes = env_or("LAUNCHER_CHILD_BOXES");
  // Each box becomes one JSON line in place of a dialog. The file is opened for appending because
  // two children of one test share it.
  platform::set_box_hook([boxes](const platform::Box& b) {
    std::ofstream(boxes, std::ios::app) << json::dump_line(json::Value(json::Object{
                                               {"text", b.text}, {"info", b.icon == platform::BoxIcon::Info}}))
                                        << "\n";
  });
  page_routes();
  std::vector<std::string> args{"pelorin"};
  std::string packed = env_or("LAUNCHER_CHILD_ARGS");
  // Splits at \x1f. For "a\x1fb" (size 3) it takes "a", moves `at` to 2, takes "b" and stops at 4.
  // The `<=` keeps an empty last argument: "a\x1f" gives "a" and "". A single empty argument packs
  // to the empty text and arrives as no argument.
  for (size_t at = 0; !packed.empty() && at <= packed.size();) {
    size_t end = packed.find('\x1f', at);
    if (end == std::string::npos) end = packed.size();
    args.push_back(packed.substr(at, end - at));
    at = end + 1;
  }
  // These pointers lead into the strings of `args`, which must not grow from here on. The closing
  // null is left out of the count passed to entry.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int code = entry(int(args.size()), argv.data());
  std::fflush(stdout);
  std::exit(code);
}

// One launcher process.
class Child {
 public:
  // Packs the arguments and settings into environment variables, since the child's real command
  // line is taken up by gtest flags, then spawns this same binary with its output on a pipe and
  // its errors in a file.
  Child(const std::string& dir, const std::vector<std::string>& args, std::vector<std::string> env,
        bool stdout_closed = false) {
    std::string packed;
    // An argument must not hold \x1f itself, or the child would split it in two.
    for (size_t i = 0; i < args.size(); ++i) packed += (i ? "\x1f" : "") + args[i];
    env.push_back("LAUNCHER_CHILD=1");
    env.push_back("LAUNCHER_CHILD_ARGS=" + packed);
    env.push_back(std::string("LAUNCHER_CHILD_STDOUT=") + (stdout_closed ? "closed" : "pipe"));
    std::vector<std::string> all;
    // The additions follow the inherited variables without replacing them, so a name passed here
    // should not be set in the parent already: with two entries it is open which one getenv finds.
    for (char** e = environ; *e; ++e) all.push_back(*e);
    for (auto& e : env) all.push_back(e);
    std::vector<char*> envp;
    for (auto& e : all) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> a{"/proc/self/exe", "--gtest_filter=LauncherChild.DISABLED_Run",
                               "--gtest_also_run_disabled_tests"};
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    int fds[2];
    // Close-on-exec keeps both ends out of the child, and out of a second child spawned later. The
    // copy that the spawn action makes on descriptor 3 loses the flag and is the one that gets
    // through.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The running number gives each child its own error file, even when two share a folder.
    err_ = dir + "/child-" + std::to_string(++count()) + ".err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The parent's write end is closed by now; while it stayed open, read_some could never see the
    // end of the output.
    out_ = fds[0];
  }
  // Kills and reaps a child that wait() has not seen end, so a failed ASSERT leaves no launcher
  // behind. Once `status_` is set the pid is no longer ours and must not be signalled.
  ~Child() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  // Reads standard output until it holds `text` or `seconds` pass; answers whether it does.
  bool read_until(const std::string& text, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (out.find(text) == std::string::npos) {
      int left = int(std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count() * 1000);
      // Text that arrived together with the end of the stream still counts, hence the last look in
      // `out`.
      if (left <= 0 || !read_some(left)) return out.find(text) != std::string::npos;
    }
    return true;
  }
  // Waits for the end (reading what is left); the exit status, or -1 after `seconds`.
  int wait(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (status_ < 0 && std::chrono::steady_clock::now() < end) {
      int raw = 0;
      // Polls without blocking and reads the pipe in between; a child that filled the pipe would
      // otherwise block on its write and never end.
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        // Death by a signal is told apart from an ordinary exit the way shells do it: SIGKILL, 9,
        // gives 137.
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        break;
      }
      read_some(50);
    }
    // Collects what was still in the pipe. It stops at end of file or after 100 ms without data,
    // so a process that outlived the launcher and holds the write end can't hang the test.
    while (status_ >= 0 && read_some(100)) {
    }
    return status_;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  std::string err() const { return read_text(err_); }
  std::string out;

 private:
  // Answers whether reading on makes sense. A timeout counts as yes while the child has not been
  // reaped and as no afterwards, which is what ends the draining loop in wait(). End of file and
  // read errors close the descriptor, and later calls answer no at once.
  bool read_some(int ms) {
    if (out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return status_ < 0;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      return false;
    }
    out.append(buf, size_t(n));
    return true;
  }
  static int& count() {
    static int n = 0;
    return n;
  }
  pid_t pid_ = -1;
  int out_ = -1;
  // Stays -1 until the child is reaped; wait(), read_some() and the destructor all go by it.
  int status_ = -1;
  std::string err_;
};

class ProgramTest : public LauncherTest {
 protected:
  // Binding port 0 lets the system choose a free port, which is then released for the launcher.
  // Another process could take it in between.
  int spare_port() {
    int fd = listen_on(0);
    int p = port_of(fd);
    ::close(fd);
    return p;
  }
  // `tag` separates the browser logs of two launches, while the box file is common to them.
  std::vector<std::string> env(const std::string& tag = "a") {
    return {"LAUNCHER_CHILD_BOXES=" + dir_ + "/boxes.jsonl", "FAKE_BROWSER_LOG=" + dir_ + "/browser-" + tag + ".jsonl",
            "FAKE_BROWSER_MODE=page"};
  }
  std::vector<json::Value> browser_rows(const std::string& tag = "a") {
    return json_lines(dir_ + "/browser-" + tag + ".jsonl");
  }
};

TEST_F(ProgramTest, NoWindowPrintsTheAddressAndStopsOnAnInterrupt) {
  write_text(profile() + "/config.json", R"({"language": "en"})");
  const int port = spare_port();
  const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/";
  Child c(dir_, {"--no-window", "--port", std::to_string(port), "--language", "fa", "--window", "browser"}, env());
  // The address line is the sign that the launcher is up; the key file is checked and the
  // interrupt sent after it.
  ASSERT_TRUE(c.read_until(address + "\n", 20)) << c.out << c.err();
  EXPECT_TRUE(std::filesystem::exists(profile() + "/window.key"));
  c.signal(SIGINT);
  EXPECT_EQ(c.wait(20), 0) << c.err();
  EXPECT_EQ(c.out, "Pelorin started successfully.\n" + address + "\n\nstopped\n");
  EXPECT_FALSE(std::filesystem::exists(profile() + "/window.key")) << "removed at exit";
  EXPECT_EQ(paths::language(), "en") << "a language already chosen is never overwritten";
  EXPECT_EQ(paths::window_mode(), "browser");
}

TEST_F(ProgramTest, AStartWithStandardOutputClosedServes) {
  const int port = spare_port();
  Child c(dir_, {"--no-window", "--port", std::to_string(port), "--language", "de"}, env(), true);
  bool serving = false;
  // With no output to wait for, readiness is probed from outside, for up to 400 × 50 ms = 20 s.
  // The key file must exist and the port must accept a connection.
  for (int i = 0; i < 400 && !serving; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    serving = std::filesystem::exists(profile() + "/window.key") &&
              ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
  }
  ASSERT_TRUE(serving) << c.err();
  c.signal(SIGINT);
  EXPECT_EQ(c.wait(20), 0) << c.err();
  EXPECT_EQ(paths::language(), "") << "--language de is refused and ignored";
}

TEST_F(ProgramTest, ABrowserWindowRunEndsAfterTheClosingBeacon) {
  const int port = spare_port();
  Child c(dir_, {"--port", std::to_string(port), "--window", "browser"},
          [&] {
            auto e = env();
            e.push_back("LAUNCHER_CHILD_BROWSER=" + fake_browser());
            return e;
          }());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c.wait(40), 0) << c.err();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GT(took, 3.0) << "the grace after the beacon";
  EXPECT_EQ(c.out, "Pelorin started successfully.\n") << "no address line in window mode";
  auto rows = browser_rows();
  ASSERT_EQ(rows.size(), 1u) << c.err();
  const json::Array& beats = rows[0].get("beats")->as_array();
  ASSERT_GE(beats.size(), 2u);
  for (const auto& b : beats) EXPECT_EQ(json::dump_line(b), "200") << "every beat and the beacon were let in";
  EXPECT_FALSE(std::filesystem::exists(profile() + "/window.key"));
  EXPECT_TRUE(rows[0].get("url")->as_string().starts_with("http://127.0.0.1:" + std::to_string(port) + "/#k="));
  // Through the forwarding page where the door opens the page for it, else the address itself.
  if (const json::Value* page = rows[0].get("page"); page && !page->is_null()) {
    EXPECT_FALSE(std::filesystem::exists(page->get("path")->as_string())) << "the forwarding page went at exit";
  }
}

TEST_F(ProgramTest, AServerThatCannotBeBuiltEndsWithTheBoxAndStatusOne) {
  // The socket stays open until the child has ended, so the port is taken for the launcher's whole
  // run.
  int held = listen_on(0);
  const int port = port_of(held);
  write_text(profile() + "/config.json", R"({"language": "en"})");
  Child c(dir_, {"--no-window", "--port", std::to_string(port)}, env());
  EXPECT_EQ(c.wait(20), 1) << c.err();
  ::close(held);
  EXPECT_EQ(c.out, "") << "nothing printed before the failure";
  auto boxes = json_lines(dir_ + "/boxes.jsonl");
  ASSERT_EQ(boxes.size(), 1u);
  const std::string text = boxes[0].get("text")->as_string();
  EXPECT_TRUE(text.starts_with("Pelorin could not start its local server. Restart the computer and open it again.\nIf "
                               "it happens again, send the file below to @PelorinSupport on Telegram.\n\n"))
      << text;
  EXPECT_NE(text.find("Address already in use"), std::string::npos) << text;
  const std::string log = read_text(root() + "/error.log");
  EXPECT_TRUE(log.starts_with("Pelorin could not start its local server.")) << log;
  // The log file has CRLF line ends, while the box text above uses plain newlines.
  EXPECT_NE(log.find("\r\n\r\nTraceback (most recent call last):\r\n"), std::string::npos) << log;
}

TEST_F(ProgramTest, TwoLaunchesAtOnceServeOnce) {
  PortLock lock;
  // No --port is passed here, so the launcher's own range is used and has to be free. Each port is
  // bound once and released.
  for (int p = PORTS_FIRST; p < PORTS_FIRST + PORTS_COUNT; ++p) {
    int fd = listen_on(p);
    if (fd < 0) GTEST_SKIP() << p << " is taken on this machine";
    ::close(fd);
  }
  auto with_browser = [&](const std::string& tag) {
    auto e = env(tag);
    e.push_back("LAUNCHER_CHILD_BROWSER=" + fake_browser());
    e.push_back("LAUNCHER_CHILD_FOCUS=2.5");  // the first copy has written window.key by then
    e.push_back("FAKE_BROWSER_HOLD=3");
    return e;
  };
  // The browser mode, so neither copy tries the native window on a machine that has one.
  write_text(profile() + "/config.json", R"({"window": "browser"})");
  Child a(dir_, {}, with_browser("a"));
  Child b(dir_, {}, with_browser("b"));
  EXPECT_EQ(a.wait(60), 0) << a.err();
  EXPECT_EQ(b.wait(60), 0) << b.err();
  const bool a_served = a.out.find("Pelorin started successfully.") != std::string::npos;
  const bool b_served = b.out.find("Pelorin started successfully.") != std::string::npos;
  EXPECT_NE(a_served, b_served) << "exactly one serves: " << a.out << " / " << b.out;
  // Either copy may win, so the logs are sorted by who served, not by who was started first.
  auto first = browser_rows(a_served ? "a" : "b"), second = browser_rows(a_served ? "b" : "a");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u) << "the second launch opened a window on the first copy";
  // The address includes the key, so equal texts show that the second launch used the first copy's
  // key and not one of its own.
  EXPECT_EQ(second[0].get("url")->as_string(), first[0].get("url")->as_string());
  EXPECT_TRUE(first[0].get("url")->as_string().starts_with("http://127.0.0.1:8781/#k="));
  EXPECT_TRUE(json_lines(dir_ + "/boxes.jsonl").empty());
}

}  // namespace
}  // namespace pelorin::run::testing
