// Fault reports: the state file, the choice of what to send, and the sending against a fake sales
// server (tests/fakes/sales_server.py) on 127.0.0.1.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "build_config.hpp"
#include "settings/version.hpp"
#include "sources/net.hpp"
#include "log/report_internal.hpp"
#include "fakes/http_fake.hpp"
#include "log_fixture.hpp"

extern char** environ;

using namespace pelorin;
using pelorin::testing::slurp;
using pelorin::testing::spit;
namespace fakes = pelorin::fakes;

namespace {

double g_time = 1700000000.0;
double fake_clock() { return g_time; }

// The fake sales server, started for one test and killed after it.
class FakeSales {
 public:
  FakeSales(const std::string& dir, const std::string& answers, double slow = 3.0, const std::string& cert = "",
            const std::string& key = "")
      : record_(dir + "/received.jsonl") {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::string script = std::string(PELORIN_SOURCE_DIR) + "/tests/fakes/sales_server.py";
    std::string slow_s = std::to_string(slow);
    std::vector<const char*> argv = {"python3", script.c_str(), "--record", record_.c_str(), "--answers",
                                     answers.c_str(), "--slow", slow_s.c_str()};
    if (!cert.empty()) argv.insert(argv.end(), {"--cert", cert.c_str(), "--key", key.c_str()});
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawnp(&pid_, "python3", &fa, nullptr, const_cast<char**>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
  }
  ~FakeSales() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string https() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::vector<json::Value> received() const {
    std::vector<json::Value> out;
    std::istringstream in(slurp(record_));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }

 private:
  std::string record_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class Report : public pelorin::testing::LogDir {
 protected:
  void SetUp() override {
    LogDir::SetUp();
    report::_reset_for_tests();
    report::_set_read_pause(0.0005);
    report::_set_timeout(2.0);
    log::_set_clock(fake_clock);
    g_time = 1700000000.0;
    log::_reset_for_tests();
  }
  void TearDown() override {
    report::_reset_for_tests();
    LogDir::TearDown();
  }
  void fault(const std::string& mark, const std::string& msg = "boom", double at = 0) {
    if (at) g_time = at;
    log::record("app", "error", "api", msg, {{"mark", mark}, {"stack", "..."}});
  }
  json::Value state_file() const { return json::parse(slurp(report::_state_path())); }
  std::vector<std::string> done() const {
    std::vector<std::string> out;
    json::Value state = state_file();
    for (auto& k : state.get("done")->as_array()) out.push_back(k.as_string());
    return out;
  }
  std::vector<json::Value> report_rows() const {
    std::vector<json::Value> out;
    for (auto& r : rows())
      if (r.get("area")->as_string() == "report") out.push_back(r);
    return out;
  }
};

}  // namespace

// ---- the state ---------------------------------------------------------------------------------
TEST_F(Report, WithoutAStateFileSendingIsOnAndANumberIsMadeAndKept) {
  EXPECT_TRUE(report::wanted());
  std::string id = report::installation();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_EQ(id[12], '4');  // version 4
  EXPECT_EQ(slurp(report::_state_path()), "{\"install\": \"" + id + "\"}");
  EXPECT_EQ(report::installation(), id);
}

TEST_F(Report, AStateWriteTakesAwayWhatAKilledOneLeft) {
  pid_t child = ::fork();  // an ended process: a state write killed before its move
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::filesystem::create_directories(log::folder());
  const std::string left = report::_state_path() + "." + std::to_string(child) + "-0123456789ab.tmp";
  spit(left, "{\"install\": ");
  report::installation();
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(report::_state_path()));
}

TEST_F(Report, OnlyFalseTurnsSendingOff) {
  std::filesystem::create_directories(logs());
  struct Case {
    const char* text;
    bool on;
  };
  const Case cases[] = {{"{}", true},
                        {"{\"send\": null}", true},
                        {"{\"send\": 0}", true},
                        {"{\"send\": \"no\"}", true},
                        {"{\"send\": true}", true},
                        {"{\"send\": false}", false}};
  for (const auto& c : cases) {
    spit(report::_state_path(), c.text);
    EXPECT_EQ(report::wanted(), c.on) << c.text;
  }
}

TEST_F(Report, AShortOrOddNumberIsReplacedAndOtherMembersStay) {
  std::filesystem::create_directories(logs());
  for (const char* text : {"{\"install\": \"abc\", \"x\": \"é\", \"done\": [\"a@1\"]}", "{\"install\": 12345678901}"}) {
    spit(report::_state_path(), text);
    std::string id = report::installation();
    EXPECT_EQ(id.size(), 32u) << text;
    EXPECT_EQ(state_file().get("install")->as_string(), id);
  }
  spit(report::_state_path(), "{\"install\": \"abc\", \"x\": \"é\", \"done\": [\"a@1\"]}");
  std::string id = report::installation();
  // Members keep their places; characters outside ASCII are escaped.
  EXPECT_EQ(slurp(report::_state_path()), "{\"install\": \"" + id + "\", \"x\": \"\\u00e9\", \"done\": [\"a@1\"]}");
}

TEST_F(Report, AFileThatIsNoObjectReadsAsEmpty) {
  std::filesystem::create_directories(logs());
  for (const char* text : {"[1, 2]", "42"}) {
    spit(report::_state_path(), text);
    EXPECT_TRUE(report::wanted());
    report::set_wanted(false);
    EXPECT_EQ(slurp(report::_state_path()), "{\"send\": false}");
  }
}

TEST_F(Report, ADamagedFileWithNothingKnownMakesAFreshState) {
  std::filesystem::create_directories(logs());
  spit(report::_state_path(), "{\"install\": ");
  std::string id = report::installation();
  EXPECT_EQ(slurp(report::_state_path()), "{\"install\": \"" + id + "\"}");
  // An empty file is damaged too: it stands for the state last known in this run.
  spit(report::_state_path(), "");
  EXPECT_EQ(report::installation(), id);
}

TEST_F(Report, AFileThatWillNotOpenLeavesTheStateInDoubt) {
  std::filesystem::create_directories(report::_state_path());  // opens, but cannot be read
  EXPECT_FALSE(report::wanted());
  EXPECT_EQ(report::installation(), "");
  try {
    report::set_wanted(true);
    FAIL() << "no failure";
  } catch (const core::OsError& e) {
    EXPECT_STREQ(e.what(), "the fault setting could not be read just now");
  }
  EXPECT_TRUE(std::filesystem::is_directory(report::_state_path()));  // nothing written
  EXPECT_TRUE(report_rows().empty());

  // Known earlier in this run: the known state stands in.
  std::filesystem::remove(report::_state_path());
  std::string id = report::installation();
  std::string text = slurp(report::_state_path());
  std::filesystem::remove(report::_state_path());
  std::filesystem::create_directories(report::_state_path());
  EXPECT_TRUE(report::wanted());
  EXPECT_EQ(report::installation(), id);
  std::filesystem::remove(report::_state_path());
  spit(report::_state_path(), text);
}

TEST_F(Report, TurningSendingOffKeepsTheRestAndIsLogged) {
  std::string id = report::installation();
  std::filesystem::create_directories(logs());
  spit(report::_state_path(), "{\"install\": \"" + id + "\", \"done\": [\"m@1\"]}");
  report::set_wanted(false);
  EXPECT_FALSE(report::wanted());
  EXPECT_EQ(slurp(report::_state_path()), "{\"install\": \"" + id + "\", \"done\": [\"m@1\"], \"send\": false}");
  auto r = report_rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].get("msg")->as_string(), "sending faults was turned off");
  EXPECT_EQ(r[0].get("lvl")->as_string(), "info");
}

// ---- choosing ----------------------------------------------------------------------------------
TEST_F(Report, NothingToSendWritesAndLogsNothing) {
  FakeSales server(dir_, "200");
  report::_set_home(server.url());
  EXPECT_EQ(report::send_now(), 0);
  log::info("t", "fine");
  log::warn("t", "marked but a warning", {{"mark", "X@a.cpp:f"}});
  EXPECT_EQ(report::send_now(), 0);
  EXPECT_TRUE(server.received().empty());
  EXPECT_FALSE(std::filesystem::exists(report::_state_path()));
  EXPECT_TRUE(report_rows().empty());
}

TEST_F(Report, OneReportStandsForEveryRowOfItsMark) {
  log::info("t", "before");
  fault("E@a.cpp:f", "first", 1700000001.5);
  log::info("t", "between");
  fault("E@a.cpp:f", "second", 1700000002.5);
  fault("E@a.cpp:f", "third", 1700000003.5);
  auto p = report::pending();
  ASSERT_EQ(p.size(), 1u);
  const auto& events = p[0].get("events")->as_array();
  ASSERT_EQ(events.size(), 2u);  // the row before it, then the fault itself
  EXPECT_EQ(events.back().get("msg")->as_string(), "first");
  EXPECT_EQ(p[0].get("says")->as_string(), "first");
  EXPECT_EQ(json::dump_line(*p[0].get("_keys")), R"(["E@a.cpp:f@1700000001", "E@a.cpp:f@1700000002", "E@a.cpp:f@1700000003"])");

  FakeSales server(dir_, "200");
  report::_set_home(server.url());
  EXPECT_EQ(report::send_now(), 1);
  EXPECT_EQ(done(), (std::vector<std::string>{"E@a.cpp:f@1700000001", "E@a.cpp:f@1700000002", "E@a.cpp:f@1700000003"}));
  EXPECT_TRUE(report::pending().empty());
  auto r = report_rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].get("msg")->as_string(), "1 fault(s) reported");
}

TEST_F(Report, EventsCarryUpToFortyRowsBeforeTheFault) {
  for (int i = 0; i < 10; ++i) log::info("t", "r");
  fault("A@a.cpp:f");
  for (int i = 0; i < 89; ++i) log::info("t", "r");
  fault("B@b.cpp:g");  // row index 100
  auto p = report::pending();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].get("events")->as_array().size(), 11u);
  EXPECT_EQ(p[1].get("events")->as_array().size(), 41u);
  EXPECT_EQ(p[1].get("events")->as_array().front().get("n")->as_int(), 61);
}

TEST_F(Report, TheReportHasItsMembersInOrderAndLongMessagesAreCut) {
  fault("E@a.cpp:f", std::string(1000, 'm'));
  auto p = report::pending();
  ASSERT_EQ(p.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : p[0].as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"mark", "install", "version", "lang", "os", "says", "events", "_keys"}));
  EXPECT_EQ(p[0].get("says")->as_string(), std::string(400, 'm'));
  EXPECT_EQ(p[0].get("version")->as_string(), std::string(version::VERSION));
  EXPECT_EQ(p[0].get("install")->as_string(), report::installation());
  EXPECT_EQ(p[0].get("os")->as_string().rfind("Linux-", 0), 0u);
  EXPECT_LE(p[0].get("os")->as_string().size(), 64u);
}

TEST_F(Report, ARunSendsAtMostTwentyReports) {
  for (int i = 0; i < 25; ++i) fault("E" + std::to_string(i) + "@a.cpp:f");
  FakeSales server(dir_, "200");
  report::_set_home(server.url());
  EXPECT_EQ(report::pending().size(), 20u);
  EXPECT_EQ(report::send_now(), 20);
  EXPECT_TRUE(report::pending().empty());
  EXPECT_EQ(report::send_now(), 0);
  EXPECT_EQ(server.received().size(), 20u);
  EXPECT_EQ(done().size(), 20u);
  report::_reset_for_tests();  // a later run
  report::_set_home(server.url());
  EXPECT_EQ(report::pending().size(), 5u);
}

TEST_F(Report, ARefusalEndsTheLookAndKeepsTheRestWaiting) {
  fault("A@a.cpp:f", "a", 1700000001);
  fault("B@a.cpp:f", "b", 1700000002);
  fault("C@a.cpp:f", "c", 1700000003);
  {
    FakeSales server(dir_, "200,500");
    report::_set_home(server.url());
    EXPECT_EQ(report::send_now(), 1);
    EXPECT_EQ(done(), (std::vector<std::string>{"A@a.cpp:f@1700000001"}));
    EXPECT_EQ(server.received().size(), 2u);  // the third was not tried
  }
  EXPECT_EQ(report::_next_wait(240, true, false), report::FIRST_WAIT);
  EXPECT_EQ(report::pending().size(), 2u);
  FakeSales refusing(dir_, "500");
  report::_set_home(refusing.url());
  EXPECT_EQ(report::send_now(), 0);
  EXPECT_EQ(report::_next_wait(60, false, false), 120);
  EXPECT_EQ(report::_next_wait(2400, false, false), report::MAX_WAIT);
  EXPECT_EQ(report::_next_wait(60, true, true), 120);
}

TEST_F(Report, LaterRowsOfAMarkSentThisRunAreAbsorbed) {
  fault("E@a.cpp:f", "one", 1700000001);
  FakeSales server(dir_, "200");
  report::_set_home(server.url());
  EXPECT_EQ(report::send_now(), 1);
  fault("E@a.cpp:f", "again", 1700000009);
  EXPECT_TRUE(report::pending().empty());
  auto [reports, absorbed] = report::_waiting();
  EXPECT_EQ(absorbed, (std::vector<std::string>{"E@a.cpp:f@1700000009"}));
  EXPECT_EQ(report::send_now(), 0);
  EXPECT_EQ(done(), (std::vector<std::string>{"E@a.cpp:f@1700000001", "E@a.cpp:f@1700000009"}));
  EXPECT_EQ(server.received().size(), 1u);
  EXPECT_EQ(report_rows().size(), 1u);  // only the look that sent logged
}

TEST_F(Report, TheDoneListKeepsItsLastFiveHundred) {
  json::Array old;
  for (int i = 0; i < 500; ++i) old.push_back("old@" + std::to_string(i));
  report::_write_state(json::Object{{"install", "0123456789abcdef0123456789abcdef"}, {"done", old}});
  fault("A@a.cpp:f", "a", 1700000001);
  fault("B@a.cpp:f", "b", 1700000002);
  fault("C@a.cpp:f", "c", 1700000003);
  FakeSales server(dir_, "200");
  report::_set_home(server.url());
  EXPECT_EQ(report::send_now(), 3);
  auto d = done();
  ASSERT_EQ(d.size(), 500u);
  EXPECT_EQ(d.front(), "old@3");
  EXPECT_EQ(d.back(), "C@a.cpp:f@1700000003");
}

TEST_F(Report, SendingTurnedOffDuringALookStopsIt) {
  fault("A@a.cpp:f", "a", 1700000001);
  fault("B@a.cpp:f", "b", 1700000002);
  FakeSales server(dir_, "slow,200", 0.4);
  report::_set_home(server.url());
  std::thread off([&] {
    for (int i = 0; i < 6000 && server.received().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    report::set_wanted(false);
  });
  EXPECT_EQ(report::send_now(), 1);
  off.join();
  EXPECT_EQ(server.received().size(), 1u);
  EXPECT_EQ(done(), (std::vector<std::string>{"A@a.cpp:f@1700000001"}));
}

// ---- the request -------------------------------------------------------------------------------
TEST_F(Report, TheServerReceivesTheReportWithoutACookie) {
  fault("E@a.cpp:f", "سلام");
  FakeSales server(dir_, "200");
  report::_set_home(server.url());
  ASSERT_EQ(report::send_now(), 1);
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].get("method")->as_string(), "POST");
  EXPECT_EQ(got[0].get("path")->as_string(), "/v1/fault");
  const auto& h = *got[0].get("headers");
  EXPECT_EQ(h.get("Content-Type")->as_string(), "application/json");
  EXPECT_EQ(h.get("User-Agent")->as_string(), "Pelorin/" + std::string(version::VERSION));
  EXPECT_EQ(h.get("Cookie"), nullptr);
  std::string body = got[0].get("body")->as_string();
  EXPECT_NE(body.find("سلام"), std::string::npos);  // characters as themselves
  auto sent = json::parse(body);
  EXPECT_EQ(sent.get("mark")->as_string(), "E@a.cpp:f");
  EXPECT_EQ(sent.get("_keys"), nullptr);
  EXPECT_EQ(sent.get("events")->as_array().size(), 1u);
}

// A report keeps out of the person's proxy setting and goes the machine's own way out.
TEST_F(Report, TheReportTakesTheMachinesProxyNotTheSetting) {
  fakes::RecordingProxy proxy(dir_);
  FakeSales server(dir_, "200");
  for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) ::unsetenv(v);
  struct Case {
    const char* name;
    bool setting, machine;  // the proxy in the setting, in the machine's http_proxy
    bool carried;
  };
  const Case cases[] = {{"the setting", true, false, false}, {"the machine's", false, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    report::_reset_for_tests();
    report::_set_home(server.url());
    fault("E@a.cpp:" + std::string(c.name));
    sources::net::set_proxy(c.setting ? proxy.address() : "");
    if (c.machine) ::setenv("http_proxy", ("http://" + proxy.address()).c_str(), 1);
    proxy.clear();
    EXPECT_GE(report::send_now(), 1);
    EXPECT_EQ(proxy.carried(server.url() + "/v1/fault"), c.carried);
    ::unsetenv("http_proxy");
  }
  sources::net::set_proxy("");
}

TEST_F(Report, SilenceAndRefusalsCountAsNotSent) {
  fault("E@a.cpp:f");
  report::_set_timeout(0.3);
  // The slow answer comes long after the timeout, so a send that waited for it would show.
  for (const char* answers : {"slow", "never", "404", "301"}) {
    FakeSales server(dir_, answers, 20.0);
    report::_set_home(server.url());
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(report::send_now(), 0) << answers;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << answers;
    EXPECT_EQ(server.received().size(), 1u) << answers;
    std::filesystem::remove(dir_ + "/received.jsonl");
  }
  int port;
  {
    FakeSales gone(dir_, "200");
    port = gone.port();
  }
  report::_set_home("http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(report::send_now(), 0);
  EXPECT_EQ(report::pending().size(), 1u);
}

// The trust context decides: a server whose root this program does not trust gets nothing; one
// whose root the system trusts (SSL_CERT_FILE) gets the report. The trusted case runs in a child,
// since the one context is made once per process.
TEST_F(Report, ReportsGoOnlyToAServerTheTrustContextAccepts) {
  auto ca = fakes::make_test_ca(dir_);
  fault("E@a.cpp:f");
  {
    FakeSales server(dir_, "200", 3.0, ca.cert, ca.key);
    report::_set_home(server.https());
    EXPECT_EQ(report::send_now(), 0);
    EXPECT_TRUE(server.received().empty());
  }
  FakeSales server(dir_, "200", 3.0, ca.cert, ca.key);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "SSL_CERT_FILE=", 14) != 0 && std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.push_back(*e);
  env.push_back("PELORIN_REPORT_CHILD=" + server.https());
  env.push_back("SSL_CERT_FILE=" + ca.ca);
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=ReportChild.Post";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string out = dir_ + "/child-out";
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(slurp(dir_ + "/posted"), "1") << slurp(out);
  EXPECT_EQ(server.received().size(), 1u);
}

TEST(ReportChild, Post) {
  const char* home = std::getenv("PELORIN_REPORT_CHILD");
  if (!home) GTEST_SKIP() << "runs only as a child of the trust test";
  report::_set_home(home);
  report::_set_timeout(5);
  spit(std::string(std::getenv("CORVANE_DATA")) + "/posted", std::to_string(report::send_now()));
}

TEST_F(Report, AnAddressTheClientCannotUseEndsTheLook) {
  fault("E@a.cpp:f");
  for (const char* home : {"", "ftp://127.0.0.1", "not an address"}) {
    report::_set_home(home);
    EXPECT_THROW(report::send_now(), core::Failure) << home;
  }
}

TEST(ReportHome, TheBuiltInAddressUnlessAnUnpackagedRunSaysOtherwise) {
  EXPECT_EQ(report::_home_from(true, "http://127.0.0.1:9"), build::SALES_URL);
  EXPECT_EQ(report::_home_from(false, "http://127.0.0.1:9"), "http://127.0.0.1:9");
  EXPECT_EQ(report::_home_from(false, ""), "");
  EXPECT_EQ(report::_home_from(false, nullptr), build::SALES_URL);
}

// ---- the sender thread -------------------------------------------------------------------------
TEST_F(Report, TheSenderWaitsLongerWhileNobodyTakesItsReports) {
  fault("E@a.cpp:f");
  FakeSales server(dir_, "500");
  report::_set_home(server.url());
  std::mutex m;
  std::vector<double> waits;
  report::_set_sleep([&](double w) {
    std::lock_guard g(m);
    waits.push_back(w);
    if (waits.size() == 9) report::set_wanted(false);
  });
  EXPECT_TRUE(report::start());
  for (int i = 0; i < 2000 && report::_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(report::_running());
  std::lock_guard g(m);
  EXPECT_EQ(waits, (std::vector<double>{60, 120, 240, 480, 960, 1920, 3600, 3600, 3600}));
  EXPECT_EQ(server.received().size(), 8u);
}

TEST_F(Report, ALookThatSendsBringsTheWaitBack) {
  fault("A@a.cpp:f", "a", 1700000001);
  FakeSales server(dir_, "200");
  report::_set_home(server.url());
  report::_set_first_wait(0.01);
  std::mutex m;
  std::vector<double> waits;
  report::_set_sleep([&](double w) {
    std::lock_guard g(m);
    waits.push_back(w);
    if (waits.size() == 2) fault("B@a.cpp:f", "b", 1700000005);
    if (waits.size() == 4) report::set_wanted(false);
  });
  EXPECT_TRUE(report::start());
  for (int i = 0; i < 2000 && report::_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::lock_guard g(m);
  EXPECT_EQ(waits, (std::vector<double>{0.01, 0.01, 0.01, 0.02}));
  EXPECT_EQ(server.received().size(), 2u);
}

TEST_F(Report, StartingWithSendingOffMakesNoThreadUntilItIsTurnedOn) {
  report::set_wanted(false);
  report::_set_sleep([](double) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  EXPECT_FALSE(report::start());
  EXPECT_FALSE(report::_running());
  report::set_wanted(true);
  EXPECT_TRUE(report::_running());
  report::set_wanted(false);
  for (int i = 0; i < 2000 && report::_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(report::_running());
}
