// The door with curl as the client: Host, fetch metadata, Origin, script fetches, the key, the
// error answers, HEAD against GET, and the heartbeat's count of requests in flight.
#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "core/errors.hpp"
#include "server_fixture.hpp"

namespace pelorin::server::testing {
namespace {

// A small route table: echo what the door handed over, or fail in a chosen way.
void test_routes(Handler& h, const std::string& method, const std::string& route, const Query& q) {
  if (route == "echo") {
    json::Object query;
    for (const auto& [k, v] : q.items()) query.set(k, v);
    h._json(json::Object{{"method", method}, {"route", route}, {"q", std::move(query)}, {"size", h._raw_body.size()}});
    return;
  }
  if (route == "refuse") throw core::Refusal("That will not do.");
  if (route == "missing") throw core::MissingItem(std::string(100, 'x'));
  if (route == "refuse-about") throw core::Refusal("That address cannot be read.", "http://u:secret@[::1:8080");
  if (route == "fault") throw std::runtime_error("something inside broke");
  if (route == "nan") {
    h._json(json::Object{{"v", std::nan("")}, {"w", 100.0}, {"fa", "سلام"}});
    return;
  }
  throw core::FileMissing(route);
}

class DoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _set_api_key("");
    _set_api_hook(test_routes);
    _reset_heartbeat();
    _set_web(std::string(PELORIN_SOURCE_DIR) + "/web");
  }
  void TearDown() override {
    _set_api_hook({});
    _set_api_key("");
  }
  std::string url(const std::string& path) const { return srv_.base() + path; }
  std::string port() const { return std::to_string(srv_.port()); }

  Sandbox sandbox_;
  LiveServer srv_{Timing{2.0, 0.5}};
};

TEST_F(DoorTest, HostFetchMetadataAndOriginDecideWhoGetsIn) {
  const std::string p = port();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {"plain", {}, 200},
      {"no Host header", {"-H", "Host:"}, 400},
      {"no Host header in HTTP/1.0", {"--http1.0", "-H", "Host:"}, 200},
      {"a name inside brackets", {"-H", "Host: [localhost]evil.test"}, 400},
      {"Origin with a user name", {"-H", "Origin: http://evil@localhost:" + p}, 400},
      {"localhost on another port", {"-H", "Host: localhost:9999"}, 200},
      {"another name", {"-H", "Host: example.test:8781"}, 403},
      {"[::1] with a port", {"-H", "Host: [::1]:8781"}, 200},
      {"[::1] alone", {"-H", "Host: [::1]"}, 200},
      {"upper case", {"-H", "Host: LOCALHOST"}, 200},
      {"a rebinding name", {"-H", "Host: localhost.example.test"}, 403},
      {"same-site", {"-H", "Sec-Fetch-Site: same-site"}, 403},
      {"cross-site", {"-H", "Sec-Fetch-Site: cross-site"}, 403},
      {"typed by the person", {"-H", "Sec-Fetch-Site: none"}, 200},
      {"same-origin", {"-H", "Sec-Fetch-Site: Same-Origin"}, 200},
      {"Origin null", {"-H", "Origin: null"}, 403},
      {"Origin without a port", {"-H", "Origin: http://localhost"}, 403},
      {"Origin on our port", {"-H", "Origin: http://localhost:" + p}, 200},
      {"Origin scheme not looked at", {"-H", "Origin: ws://127.0.0.1:" + p}, 200},
      {"Origin [::1] on our port", {"-H", "Origin: http://[::1]:" + p}, 200},
      {"Origin on another port", {"-H", "Origin: http://127.0.0.1:1"}, 403},
      {"Origin elsewhere on our port", {"-H", "Origin: http://example.test:" + p}, 403},
      {"Origin port unreadable", {"-H", "Origin: http://localhost:99999"}, 403},
      {"Origin unbalanced bracket", {"-H", "Origin: http://[::1:" + p}, 403},
      {"fetched as a script", {"-H", "Sec-Fetch-Dest: script"}, 403},
      {"fetched as a worker", {"-H", "Sec-Fetch-Dest:  Worker "}, 403},
      {"fetched as data", {"-H", "Sec-Fetch-Dest: empty"}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = curl(url("/api/echo"), c.args);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"({"error": "not for you"})");
      EXPECT_EQ(r.header("Connection"), "close");
    }
  }
}

TEST_F(DoorTest, ScriptFetchesAreRefusedOnlyUnderApiAndCustom) {
  EXPECT_EQ(curl(url("/index.html"), {"-H", "Sec-Fetch-Dest: script"}).status, 200);
  EXPECT_EQ(curl(url("/custom/x.js"), {"-H", "Sec-Fetch-Dest: script"}).status, 403);
  EXPECT_EQ(curl(url("/custom/x.js")).status, 404);
}

TEST_F(DoorTest, TheKeyComesInTheHeaderOrTheQuery) {
  const std::string key = _new_key();
  _set_api_key(key);
  struct Case {
    std::string name, path;
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {"no key", "/api/echo", {}, 401},
      {"in the header", "/api/echo", {"-H", "X-Pelorin-Key: " + key}, 200},
      {"in k", "/api/echo?k=" + key, {}, 200},
      {"a wrong header wins over a right k", "/api/echo?k=" + key, {"-H", "X-Pelorin-Key: " + std::string(32, 'A')}, 401},
      {"an empty header lets k count", "/api/echo?k=" + key, {"-H", "X-Pelorin-Key;"}, 200},
      {"a key one character short", "/api/echo", {"-H", "X-Pelorin-Key: " + key.substr(1)}, 401},
      {"decoded path needs it too", "/%61pi/echo", {}, 401},
      {"decoded path with it", "/%61pi/echo", {"-H", "X-Pelorin-Key: " + key}, 200},
      {"custom needs it", "/custom/a.js", {}, 401},
      {"page files do not", "/index.html", {}, 200},
      {"/api without its slash is a page file", "/api", {}, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = curl(url(c.path), c.args);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (c.status == 401) {
      EXPECT_EQ(r.body, R"({"error": "this program's window only"})");
      EXPECT_EQ(r.header("Connection"), "close");
    }
  }
}

TEST_F(DoorTest, WithoutAKeyInForceNothingIsRefusedForItsKey) {
  EXPECT_EQ(curl(url("/api/echo")).status, 200);
  EXPECT_EQ(curl(url("/api/echo"), {"-H", "X-Pelorin-Key: whatever"}).status, 200);
}

TEST_F(DoorTest, TheRouteGetsTheDecodedPathAndTheFirstValueOfEachName) {
  Reply r = curl(url("/%61pi/echo?symbol=A&symbol=B&k=&flag&sp=a+b%20c&u=%D8%B3"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"method": "GET", "route": "echo", "q": {"symbol": "A", "sp": "a b c", "u": "\u0633"}, "size": 0})");
  r = curl(url("/api/echo"), {"-X", "POST", "-d", "{}"});
  EXPECT_NE(r.body.find(R"("method": "POST")"), std::string::npos);
}

TEST_F(DoorTest, ErrorsBecomeOneJsonShape) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/api/nothing-here", 404, R"({"error": "not found"})"},
      {"/api/refuse", 400, R"({"error": "That will not do."})"},
      {"/api/missing", 400, R"({"error": "not found", "what": ")" + std::string(80, 'x') + "\"}"},
      {"/api/refuse-about", 400, R"({"error": "That address cannot be read."})"},
      {"/nothing-here.js", 404, R"({"error": "not found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = curl(url(c.path));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_FALSE(r.has("Connection")) << "no answer of the mapping closes by itself";
  }
  Reply fault = curl(url("/api/fault"));
  EXPECT_EQ(fault.status, 500);
  EXPECT_NE(fault.body.find(R"({"error": "Something went wrong inside Pelorin. It has been written down; try again.", "mark": ")"),
            std::string::npos)
      << fault.body;
  EXPECT_EQ(fault.body.find("something inside broke"), std::string::npos) << "a fault's own text is never shown";
}

TEST_F(DoorTest, AnswersAreAsciiWithoutNonFiniteNumbers) {
  Reply r = curl(url("/api/nan"));
  EXPECT_EQ(r.body, R"({"v": null, "w": 100.0, "fa": "\u0633\u0644\u0627\u0645"})");
  for (unsigned char c : r.body) EXPECT_LT(c, 128);
}

TEST_F(DoorTest, HeadGetsTheHeadersOfGetAndNoBody) {
  for (const std::string path : {"/api/echo", "/", "/api/refuse"}) {
    SCOPED_TRACE(path);
    Reply get = curl(url(path));
    Reply head = curl(url(path), {"-I"});
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.header("Content-Length"), get.header("Content-Length"));
    EXPECT_EQ(head.header("Content-Type"), get.header("Content-Type"));
    EXPECT_FALSE(get.body.empty());
    EXPECT_TRUE(head.body.empty());
  }
}

TEST_F(DoorTest, HeadersComeInTheirFixedOrder) {
  Reply r = curl(url("/api/echo"), {"-H", "Connection: close"});
  ASSERT_GE(r.headers.size(), 6u);
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.first);
  EXPECT_EQ(names, (std::vector<std::string>{"Server", "Date", "Connection", "Content-Type", "Content-Length", "Cache-Control"}));
  EXPECT_EQ(r.header("Server"), "Corvane/1.0");
  EXPECT_EQ(r.header("Date").substr(r.header("Date").size() - 3), "GMT");
}

TEST_F(DoorTest, ARawAnswerWritesOnlyItsOwnHeadersEvenWhenClosing) {
  _set_api_hook([](Handler& h, const std::string& m, const std::string& route, const Query& q) {
    if (route == "raw") {
      h._answer(200, {{"Content-Type", "application/octet-stream"}, {"Content-Length", "3"}}, "abc");
      return;
    }
    test_routes(h, m, route, q);
  });
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* body;
  };
  const Case cases[] = {
      {"asked to close", {"-H", "Connection: close"}, "abc"},
      {"HTTP/1.0", {"--http1.0"}, "abc"},
      {"kept alive", {}, "abc"},
      {"HEAD, asked to close", {"-I", "-H", "Connection: close"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = curl(url("/api/raw"), c.args);
    EXPECT_EQ(r.status, 200);
    std::vector<std::string> names;
    for (const auto& h : r.headers) names.push_back(h.first);
    EXPECT_EQ(names, (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length"}));
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(DoorTest, AnUnparsableTargetIsNotReadable) {
  Raw c(srv_.port());
  c.send("GET http://[::1/x HTTP/1.1\r\nHost: localhost\r\n\r\n");
  Reply r = parse_reply(c.read_all(5));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error": "That was not readable."})");
  EXPECT_EQ(r.header("Connection"), "close");
}

TEST_F(DoorTest, HeadsThatRfc9112RefusesAre400AndClose) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"two Host lines", "GET /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.test\r\n\r\n", 400},
      {"two lengths that differ",
       "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nContent-Length: 41\r\n\r\n"
       "{}GET /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       400},
      {"two equal lengths", "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}",
       200},
      {"an absolute target naming another host", "GET http://evil.test/api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"an absolute target with a user name", "GET http://me@127.0.0.1/api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       400},
      {"an absolute target naming us", "GET http://localhost:1/api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw raw(srv_.port());
    std::string request = c.request;
    request.insert(request.find("\r\n") + 2, "Connection: close\r\n");
    raw.send(request);
    std::string all = raw.read_all(5);
    Reply r = parse_reply(all);
    EXPECT_EQ(r.status, c.status) << all;
    if (c.status == 400) {
      EXPECT_EQ(r.header("Connection"), "close");
      EXPECT_EQ(all.find("HTTP/1.1", 5), std::string::npos) << "nothing after the refusal is read as a request";
    }
  }
}

TEST_F(DoorTest, TheReaderAnswersWhatItRefusesAndSkipsStrayEmptyLines) {
  {
    Raw c(srv_.port());
    c.send("GET /" + std::string(70000, 'a'));
    Reply r = parse_reply(c.read_all(5));
    EXPECT_EQ(r.status, 414);
    EXPECT_EQ(r.header("Connection"), "close");
  }
  {
    Raw c(srv_.port());
    c.send("GET / HTTP/1.1\r\nBad Header: x\r\n\r\n");
    EXPECT_EQ(parse_reply(c.read_all(5)).status, 400);
  }
  {
    Raw c(srv_.port());
    std::string blanks;
    for (int i = 0; i < 20000; ++i) blanks += "\r\n";
    c.send(blanks + "GET /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(parse_reply(c.read_answer()).status, 200);
  }
}

TEST_F(DoorTest, OtherMethodsAre501AndClose) {
  Reply r = curl(url("/api/echo"), {"-X", "PUT"});
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.header("Connection"), "close");
}

TEST_F(DoorTest, KeptAliveConnectionsCarryManyRequests) {
  Raw c(srv_.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send("GET /api/echo?i=" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    Reply r = parse_reply(c.read_answer());
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"i\": \"" + std::to_string(i) + "\""), std::string::npos);
  }
}

TEST_F(DoorTest, TheGoogleReturnIsAnsweredBeforeTheDoor) {
  // Cross-site by nature: no key, fetch metadata of another site, and still answered.
  _set_api_key(_new_key());
  Reply r = curl(url("/google-done?ref=a&proof=b"), {"-H", "Sec-Fetch-Site: cross-site", "-H", "Host: localhost:1"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body.rfind("<!doctype html><html lang=fa dir=rtl>", 0), 0u) << r.body;
  EXPECT_NE(r.body.find("این ورود رو پلورینی که الان بازه شروع نکرده."), std::string::npos);
  EXPECT_EQ(heartbeat().seen, false) << "the return page is not counted";
  // Another host name goes through the door, which refuses it.
  EXPECT_EQ(curl(url("/google-done"), {"-H", "Host: example.test"}).status, 403);
  // A POST is no return: the door, then the page files, which have no such file.
  EXPECT_EQ(curl(url("/google-done"), {"-X", "POST"}).status, 404);
}

TEST_F(DoorTest, TheRequestLogLineMasksTheKey) {
  const std::string path = sandbox_.dir() + "/stderr.txt";
  int saved = ::dup(2);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(fd, 2);
  curl(url("/api/echo?k=secret-key&a=1"));  // CORVANE_LOG unset: nothing
  ::setenv("CORVANE_LOG", "1", 1);
  curl(url("/api/echo?a=1&k=secret-key&proof=p1"));
  ::unsetenv("CORVANE_LOG");
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  std::ifstream f(path);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "127.0.0.1  \"GET /api/echo?a=1&k=***&proof=*** HTTP/1.1\" 200 -\n");
}

// ---- the heartbeat's count ----

// The answer reaches the client a moment before its thread leaves the record.
int64_t inflight_settled(int64_t want) {
  for (int i = 0; i < 3000 && heartbeat().inflight != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return heartbeat().inflight;
}

struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, open = false;
};

TEST_F(DoorTest, ARequestIsCountedInFlightAndReleasedOnEveryPath) {
  static Gate* gate = new Gate();
  _set_api_hook([](Handler& h, const std::string& m, const std::string& route, const Query& q) {
    if (route == "block") {
      std::unique_lock<std::mutex> lock(gate->m);
      gate->entered = true;
      gate->cv.notify_all();
      gate->cv.wait(lock, [] { return gate->open; });
      h._json(json::Object{{"ok", true}});
      return;
    }
    test_routes(h, m, route, q);
  });
  std::thread t([&] { curl(url("/api/block")); });
  {
    std::unique_lock<std::mutex> lock(gate->m);
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(10), [] { return gate->entered; }));
  }
  EXPECT_EQ(heartbeat().inflight, 1);
  for (const std::string path : {"/api/refuse", "/api/missing", "/api/fault", "/api/unknown", "/api/echo", "/nope"})
    curl(url(path));
  EXPECT_EQ(inflight_settled(1), 1) << "every dispatched request left again";
  {
    std::lock_guard<std::mutex> lock(gate->m);
    gate->open = true;
  }
  gate->cv.notify_all();
  t.join();
  EXPECT_EQ(inflight_settled(0), 0);
}

TEST_F(DoorTest, RefusedRequestsLeaveTheHeartbeatAsItWas) {
  _set_api_key(_new_key());
  struct Case {
    std::string name, path;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"403 door", "/api/echo", {"-H", "Host: example.test"}},
      {"403 script", "/api/echo", {"-H", "Sec-Fetch-Dest: script"}},
      {"401", "/api/echo", {}},
      {"411", "/index.html", {"-H", "Transfer-Encoding: chunked", "-d", "x"}},
      {"413", "/index.html", {"-d", std::string(5000, 'x')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Heartbeat before = heartbeat();
    curl(url(c.path), c.args);
    Heartbeat after = heartbeat();
    EXPECT_EQ(after.seen, before.seen);
    EXPECT_EQ(after.last, before.last);
    EXPECT_EQ(inflight_settled(0), 0);
  }
  curl(url("/index.html"));
  EXPECT_TRUE(heartbeat().seen);
}

}  // namespace
}  // namespace pelorin::server::testing

namespace pelorin::server::testing {
namespace {

// ---- connections at once and the send deadline ----

TEST(Connections, TheCapLeavesAReserveBelowTheOpenFileLimit) {
  struct Case {
    long long limit;
    int cap;
  };
  const Case cases[] = {{1024, 768}, {200, 136}, {40, 8}, {1048576, MAX_CONNECTIONS}, {0, MAX_CONNECTIONS}};
  for (const auto& c : cases) EXPECT_EQ(connection_cap(c.limit), c.cap) << c.limit;
}

TEST(Connections, TheSoftOpenFileLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const long long now = _raise_open_files();
  rlimit after{};
  ::getrlimit(RLIMIT_NOFILE, &after);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(now, (long long)before.rlim_max);
  }
  ::setrlimit(RLIMIT_NOFILE, &before);
}

// Waits (on the watchdog's own record) until `n` connections await their heads.
bool awaited_reach(size_t n) {
  for (int i = 0; i < 1000 && _heads_awaited() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return _heads_awaited() == n;
}

// True when the peer closed the connection (or reset it) within `seconds`.
bool closed_within(int fd, double seconds) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, int(seconds * 1000)) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

struct Held {
  std::mutex m;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;
};

class ConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _set_api_key("");
    _set_api_hook([this](Handler& h, const std::string&, const std::string& route, const Query&) {
      if (route == "hold") {
        std::unique_lock<std::mutex> lock(held_.m);
        ++held_.entered;
        held_.cv.notify_all();
        held_.cv.wait(lock, [&] { return held_.open; });
      }
      if (route == "big") {
        h._send(200, std::string(8 << 20, 'x'), "application/octet-stream");
        return;
      }
      h._json(json::Object{{"ok", true}});
    });
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(held_.m);
      held_.open = true;
    }
    held_.cv.notify_all();
    _set_api_hook({});
  }
  Sandbox sandbox_;
  Held held_;
};

// Connections that say nothing wait without a thread: they take no place under the cap.
TEST_F(ConnectionsTest, AtTheCapConnectionsThatSayNothingTakeNoPlace) {
  LiveServer srv(Timing{30.0, 0.5, 65536.0, 3});
  Raw a(srv.port()), b(srv.port()), c(srv.port());
  Raw d(srv.port());
  d.send("GET /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(parse_reply(d.read_all(10)).status, 200);
  for (Raw* r : {&a, &b, &c}) EXPECT_FALSE(closed_within(r->fd(), 0.2)) << "a silent connection was cut";
  EXPECT_EQ(_heads_awaited(), 0u);
}

// Places held by heads that never end: the oldest goes first, for a request that came whole.
TEST_F(ConnectionsTest, AtTheCapTheOldestHeadStillAwaitedGoesFirst) {
  LiveServer srv(Timing{30.0, 0.5, 65536.0, 3});
  Raw a(srv.port());
  a.send("GET /api/echo HTTP/1.1\r\n");
  ASSERT_TRUE(awaited_reach(1));
  Raw b(srv.port()), c(srv.port());
  b.send("GET /api/echo HTTP/1.1\r\n");
  c.send("GET /api/echo HTTP/1.1\r\n");
  ASSERT_TRUE(awaited_reach(3));
  Raw d(srv.port());
  d.send("GET /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(parse_reply(d.read_all(10)).status, 200);
  EXPECT_TRUE(closed_within(a.fd(), 10)) << "the oldest waiting connection was cut";
  EXPECT_FALSE(closed_within(b.fd(), 0.2)) << "only one went";
}

TEST_F(ConnectionsTest, AtTheCapWithEveryRequestInItsRouteTheNextIsRefusedShortly) {
  LiveServer srv(Timing{30.0, 0.5, 65536.0, 3, 10.0, 0.5});
  std::vector<std::unique_ptr<Raw>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<Raw>(srv.port()));
    busy.back()->send("GET /api/hold HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }
  {
    std::unique_lock<std::mutex> lock(held_.m);
    ASSERT_TRUE(held_.cv.wait_for(lock, std::chrono::seconds(30), [&] { return held_.entered == 3; }));
  }
  Raw extra(srv.port());
  // Its whole request is there before the refusal: read away, so the refusal is not lost to a reset.
  extra.send("GET /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  Reply refused = parse_reply(extra.read_all(10));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"error": ")" + std::string(BUSY_CONNECTIONS) + R"("})");
  EXPECT_EQ(refused.header("Retry-After"), std::to_string(BUSY_RETRY_SEC));
  {
    std::lock_guard<std::mutex> lock(held_.m);
    held_.open = true;
  }
  held_.cv.notify_all();
  for (auto& r : busy) EXPECT_EQ(parse_reply(r->read_all(10)).status, 200);
}

// Which waiting connection the cap may cut: never one with bytes unread in its socket (they may
// be a whole request), an answered one with nothing of its next head at once, any other only once
// it has waited the grace.
TEST(CapCutTest, OnlyAnIdleConnectionIsCut) {
  struct Case {
    const char* name;
    bool served, began;
    std::string unread;
    double waited, grace;  // seconds in the table before the cut is asked for; the grace it is asked with
    bool cut;
  };
  const Case cases[] = {
      {"a whole request not read yet", false, false, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0.0, 0.0, false},
      {"the next request of an answered one, not read yet", true, false, "GET / HTTP/1.1\r\n\r\n", 0.0, 0.0, false},
      {"answered, nothing of its next head", true, false, "", 0.0, 60.0, true},
      {"just connected, nothing sent", false, false, "", 0.0, 60.0, false},
      {"connected past the grace, nothing sent", false, false, "", 0.3, 0.2, true},
      {"half a head read, within the grace", false, true, "", 0.0, 60.0, false},
      {"half a head of an answered one, within the grace", true, true, "", 0.0, 60.0, false},
      {"half a head read, past the grace", false, true, "", 0.3, 0.2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    auto conn = std::make_shared<_Conn>();
    conn->fd = pair[0];
    conn->served = c.served;
    conn->began = c.began;
    if (!c.unread.empty()) ASSERT_EQ(::send(pair[1], c.unread.data(), c.unread.size(), 0), ssize_t(c.unread.size()));
    _watch(conn, 60);
    if (c.waited > 0) std::this_thread::sleep_for(std::chrono::duration<double>(c.waited));
    EXPECT_EQ(_cut_oldest_waiting(c.grace, 60), c.cut);
    EXPECT_EQ(closed_within(pair[1], 0), c.cut);
    _unwatch(conn);
    _forget_late(conn);
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

// Far more connections at once than the cap, each asking whole and keeping its connection open
// after its answer, as a browser does: every one is answered, none is closed unanswered. The wait
// at the cap is long enough that a slow machine working through 1000 requests four at a time
// answers every one rather than refusing the last as busy.
TEST_F(ConnectionsTest, ABurstPastTheCapIsAnsweredWhole) {
  _raise_open_files();  // both ends of every connection are in this process
  Timing timing{30.0, 0.5, 65536.0, 4};
  timing.cap_wait = 120.0;
  LiveServer srv(timing);
  constexpr int BURST = 1000;
  std::vector<std::unique_ptr<Raw>> clients;
  for (int i = 0; i < BURST; ++i) {
    clients.push_back(std::make_unique<Raw>(srv.port()));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->send("GET /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  int answered = 0;
  for (auto& c : clients) answered += parse_reply(c->read_answer(30)).status == 200;
  EXPECT_EQ(answered, BURST);
}

TEST_F(ConnectionsTest, AnAnswerReadSlowlyEndsAtItsSendDeadline) {
  // Each send makes progress, so only a deadline for the whole answer ends it.
  LiveServer srv(Timing{1.0, 0.5, 1e12, 0});
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(uint16_t(srv.port()));
  ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  const std::string request = "GET /api/big HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  size_t got = 0;
  char buf[4096];
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < bound) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got += size_t(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(fd);
  EXPECT_LT(got, size_t(8 << 20)) << "the answer was sent whole at a reader's pace";
}

}  // namespace
}  // namespace pelorin::server::testing
