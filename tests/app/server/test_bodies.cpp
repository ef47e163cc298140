// Request bodies within their limits and pace, and the silence watchdog, against a live server
// whose quiet time is shortened so no test waits a minute.
#include <dirent.h>

#include <atomic>
#include <fstream>

#include "core/errors.hpp"
#include "fakes/coded_text.hpp"
#include "server/body_text.hpp"
#include "server_fixture.hpp"

namespace pelorin::server::testing {
namespace {

namespace coded = pelorin::testing_coded;

std::atomic<int> g_routed{0};
// The "hold" route keeps its parsed body until it is let go.
std::atomic<int> g_holding{0};
std::atomic<bool> g_let_go{false};

void body_routes(Handler& h, const std::string&, const std::string& route, const Query&) {
  ++g_routed;
  if (route == "hold") {
    const json::Object body = h._body();
    ++g_holding;
    while (!g_let_go) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    h._json(json::Object{{"members", int64_t(body.size())}});
    return;
  }
  if (route == "size") {
    h._json(json::Object{{"size", h._raw_body.size()}});
    return;
  }
  if (route == "body") {
    h._json(json::Value(h._body()));
    return;
  }
  if (route == "keep") {
    h._json(json::Value(h._body_strict()));
    return;
  }
  throw core::FileMissing(route);
}

class BodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _set_api_key("");
    _set_api_hook(body_routes);
    _set_web(std::string(PELORIN_SOURCE_DIR) + "/web");
    g_routed = 0;
    g_holding = 0;
    g_let_go = false;
  }
  void TearDown() override {
    g_let_go = true;
    _set_bodies_most(BODIES_MOST);
    _set_api_hook({});
  }
  std::string url(const std::string& path) const { return srv_.base() + path; }
  std::string head(const std::string& path, const std::string& extra) const {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
  }

  Sandbox sandbox_;
  LiveServer srv_{Timing{1.0, 0.5}};
};

TEST_F(BodyTest, A20MiBPostIsRefused413AndTheConnectionCloses) {
  std::string big = write_file(sandbox_.dir() + "/big.bin", std::string(20u << 20, 'a'));
  Reply r = curl(url("/api/size"), {"--data-binary", "@" + big});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, R"({"error": "That is too large to send."})");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_EQ(g_routed, 0);
}

TEST_F(BodyTest, ARefusedBodyIsDrainedSoTheSenderSeesTheAnswer) {
  // Without the drain, closing on 20 MiB of unread bytes resets the connection under the sender.
  Raw c(srv_.port());
  const size_t size = 20u << 20;
  ASSERT_TRUE(c.send(head("/api/size", "Content-Length: " + std::to_string(size) + "\r\n")));
  std::atomic<bool> all_sent{false};
  std::thread writer([&] {
    std::string piece(1 << 16, 'b');
    size_t left = size;
    bool ok = true;
    while (left > 0 && ok) {
      size_t n = std::min(left, piece.size());
      ok = c.send(std::string_view(piece).substr(0, n));
      left -= n;
    }
    all_sent = ok;
  });
  writer.join();
  EXPECT_TRUE(all_sent) << "the server read the refused body away";
  Reply r = parse_reply(c.read_all(5));
  EXPECT_EQ(r.status, 413);
}

TEST_F(BodyTest, LimitsPerPathAtTheirEdges) {
  struct Case {
    std::string name, path;
    size_t size;
    int status;
  };
  const std::vector<Case> cases = {
      {"static at the limit", "/index.html", 4096, 200},
      {"static one more", "/index.html", 4097, 413},
      {"static 5000", "/", 5000, 413},
      {"api small", "/api/size", 5000, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = curl(url(c.path), {"--data-binary", "@" + write_file(sandbox_.dir() + "/b", std::string(c.size, 'x'))});
    EXPECT_EQ(r.status, c.status);
  }
  Reply r = curl(url("/api/size"), {"--data-binary", "@" + write_file(sandbox_.dir() + "/m", std::string(Handler::MAX_BODY, 'x'))});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"size": 16777216})");
}

TEST_F(BodyTest, ChunkedBodiesAre411) {
  Reply r = curl(url("/api/size"), {"-H", "Transfer-Encoding: chunked", "-d", "hello"});
  EXPECT_EQ(r.status, 411);
  EXPECT_EQ(r.body, R"({"error": "send the body with a Content-Length"})");
  EXPECT_EQ(r.header("Connection"), "close");
}

TEST_F(BodyTest, ContentLengthForms) {
  struct Case {
    std::string name, headers;
    int status;  // 0: answered by the route
  };
  const std::vector<Case> cases = {
      {"blanks around", "Content-Length:  12 \r\n", 0},
      {"leading zeros", "Content-Length: 012\r\n", 0},
      {"a sign", "Content-Length: +12\r\n", 411},
      {"a blank inside", "Content-Length: 1 2\r\n", 411},
      {"a point", "Content-Length: 12.0\r\n", 411},
      {"hexadecimal", "Content-Length: 0xc\r\n", 411},
      {"Persian digits", "Content-Length: \xDB\xB1\xDB\xB2\r\n", 411},
      {"past 64 bits", "Content-Length: 9999999999999999999999999\r\n", 413},
      {"chunked beside a length", "Transfer-Encoding: chunked\r\nContent-Length: 12\r\n", 411},
      {"a blank Transfer-Encoding", "Transfer-Encoding: \r\nContent-Length: 12\r\n", 0},
      {"two lengths that differ", "Content-Length: 12\r\nContent-Length: 99\r\n", 400},
      {"two equal lengths", "Content-Length: 12\r\nContent-Length: 12\r\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw conn(srv_.port());
    conn.send(head("/api/size", c.headers) + "{\"a\": \"bcd\"}");
    Reply r = parse_reply(conn.read_answer(5));
    if (c.status == 0) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, R"({"size": 12})");
    } else {
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.header("Connection"), "close");
    }
  }
}

TEST_F(BodyTest, EmptyAndMissingBodiesReachTheRouteAsAnEmptyObject) {
  EXPECT_EQ(curl(url("/api/body"), {"-X", "POST"}).body, "{}");
  EXPECT_EQ(curl(url("/api/body"), {"-X", "POST", "-H", "Content-Length: 0"}).body, "{}");
  Raw c(srv_.port());
  c.send("POST /api/body HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(parse_reply(c.read_answer()).body, "{}");
}

TEST_F(BodyTest, UnreadableBodiesNeverClearWhatARouteKeeps) {
  struct Case {
    std::string body;
    int lenient, strict;
  };
  const std::vector<Case> cases = {
      {"{\"a\": 1}", 200, 200},
      {"{", 200, 400},              // does not parse
      {"{} x", 200, 400},           // trailing text
      {"{\"a\": \"\xff\"}", 200, 400},  // not UTF-8
      {"[1]", 400, 400},            // not an object
      {"null", 400, 400},
      {"\"text\"", 400, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string f = write_file(sandbox_.dir() + "/b.json", c.body);
    Reply lenient = curl(url("/api/body"), {"--data-binary", "@" + f});
    Reply strict = curl(url("/api/keep"), {"--data-binary", "@" + f});
    EXPECT_EQ(lenient.status, c.lenient);
    EXPECT_EQ(strict.status, c.strict);
    if (c.strict == 400) {
      EXPECT_EQ(strict.body, R"({"error": "That was not readable."})");
    }
  }
  // UTF-16 with its mark is recognised by its leading bytes.
  std::string utf16 = std::string("\xFF\xFE", 2) + std::string("{\0}\0", 4);
  EXPECT_EQ(curl(url("/api/keep"), {"--data-binary", "@" + write_file(sandbox_.dir() + "/u16", utf16)}).body, "{}");
}

TEST_F(BodyTest, ExpectContinueIsAnsweredWhenTheBodyIsWanted) {
  std::string f = write_file(sandbox_.dir() + "/two.bin", std::string(2u << 20, 'z'));
  Reply r = curl(url("/api/size"), {"-H", "Expect: 100-continue", "--data-binary", "@" + f});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"size": 2097152})");
  EXPECT_NE(r.raw.find("HTTP/1.1 100 Continue\r\n\r\n"), std::string::npos);
}

TEST_F(BodyTest, ABodyCutShortRunsNoRouteAndGetsNoAnswer) {
  Raw c(srv_.port());
  c.send(head("/api/body", "Content-Length: 100\r\n") + "{\"a\": 1}");
  ::shutdown(c.fd(), SHUT_WR);
  EXPECT_EQ(c.read_all(5), "");
  EXPECT_EQ(g_routed, 0);
}

TEST_F(BodyTest, ABodyThatComesTooSlowlyIsCutOffWithoutAnAnswer) {
  // Quiet time 1 s: 2048 bytes are due within 1 + 2 s, however steadily they trickle.
  Raw c(srv_.port());
  c.send(head("/api/size", "Content-Length: 2048\r\n"));
  auto start = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop && c.send("x")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  std::string got = c.read_all(8);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  trickle.join();
  EXPECT_EQ(got, "");
  EXPECT_GE(took, 2.9);
  EXPECT_LT(took, 5.0);
  EXPECT_EQ(g_routed, 0);
}

TEST_F(BodyTest, HeadersSentByteByBytePastTheQuietTimeAreCutOff) {
  Raw c(srv_.port());
  const std::string request = "GET /api/size HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(200, 'f') + "\r\n\r\n";
  auto start = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::thread slow([&] {
    for (char ch : request) {
      if (stop || !c.send(std::string(1, ch))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::string got = c.read_all(8);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  slow.join();
  EXPECT_EQ(got, "") << "no answer, not even a partial one";
  EXPECT_GE(took, 1.0);
  EXPECT_LT(took, 2.2);
  EXPECT_EQ(g_routed, 0);
}

TEST_F(BodyTest, HeadersCompleteWithinTheQuietTimeAreAnswered) {
  Raw c(srv_.port());
  const std::string request = "GET /api/size HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (char ch : request) {
    c.send(std::string(1, ch));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(parse_reply(c.read_answer()).status, 200);
}

TEST_F(BodyTest, AnIdleConnectionIsLetGo) {
  Raw c(srv_.port());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.read_all(6), "");
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(took, 2.5);
}

TEST_F(BodyTest, TheWatchdogThreadRunsOnceUnderItsName) {
  curl(url("/api/size"));
  curl(url("/api/size"));
  EXPECT_TRUE(_watchdog_started());
  int named = 0;
  DIR* d = ::opendir("/proc/self/task");
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    named += name == "header-watch";
  }
  ::closedir(d);
  EXPECT_EQ(named, 1);
}


// Waits for a condition the server reaches on its own; false when it never came.
template <class F>
bool comes(F f) {
  for (int i = 0; i < 15000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// A body of `n` small numbers: a few bytes each, some hundred parsed.
std::string small_numbers(size_t n) {
  std::string out = "{\"keys\": [0";
  for (size_t i = 1; i < n; ++i) out += ",0";
  return out + "]}";
}

std::string posted(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Three large bodies at once where two fit the bound on bodies being parsed: the third is not
// parsed while the two are held, and is read once one has gone, or, when the wait is over first,
// told the program is busy and when to ask again. The bound is never passed.
TEST_F(BodyTest, BodiesBeingParsedKeepToTheirBound) {
  const std::string body = small_numbers(100000);
  const uint64_t cost = body_cost(body);
  ASSERT_GT(cost, 40 * body.size());
  struct Case {
    const char* name;
    double room_wait;
    int third;  // the third's status
  };
  const Case cases[] = {{"the third waits its turn", 30, 200}, {"the third is told to come back", 0.3, 503}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_holding = 0;
    g_let_go = false;
    Timing t;
    t.room_wait = c.room_wait;
    LiveServer srv(t);
    _set_bodies_most(2 * cost + cost / 2);
    _forget_bodies_peak();
    const uint64_t before = bodies_held();
    std::vector<std::unique_ptr<Raw>> askers;
    for (int i = 0; i < 2; ++i) {
      askers.push_back(std::make_unique<Raw>(srv.port()));
      ASSERT_TRUE(askers.back()->send(posted("/api/hold", body)));
    }
    ASSERT_TRUE(comes([] { return g_holding == 2; }));
    askers.push_back(std::make_unique<Raw>(srv.port()));
    ASSERT_TRUE(askers.back()->send(posted("/api/hold", body)));
    if (c.third == 503) {
      const Reply r = parse_reply(askers.back()->read_all(30));
      EXPECT_EQ(r.status, 503);
      EXPECT_EQ(r.header("Retry-After"), std::to_string(BUSY_RETRY_SEC));
      EXPECT_EQ(r.body, json::dump_line(json::Value(json::Object{{"error", BUSY_READING}}), true));
    } else {
      ASSERT_TRUE(comes([] { return _bodies_waiting() == 1; }));
    }
    EXPECT_EQ(g_holding, 2);
    EXPECT_LE(_bodies_peak(), bodies_most());
    g_let_go = true;
    for (size_t i = 0; i < askers.size(); ++i) {
      if (i == 2 && c.third == 503) continue;
      const Reply r = parse_reply(askers[i]->read_all(30));
      EXPECT_EQ(r.status, 200) << i;
      EXPECT_EQ(r.body, R"({"members": 1})") << i;
    }
    EXPECT_EQ(g_holding, c.third == 200 ? 3 : 2);
    EXPECT_LE(_bodies_peak(), bodies_most());
    EXPECT_GE(_bodies_peak(), before + 2 * cost);
    EXPECT_TRUE(comes([&] { return bodies_held() == before; }));
  }
}

// A body whose parse could never fit the bound is refused as too large, unparsed, however short,
// and the connection carries the next request; small bodies never wait for the crowd.
TEST_F(BodyTest, ABodyThatCouldNeverBeParsedWithinTheBoundIsTooLarge) {
  const std::string body = small_numbers(100000);
  _set_bodies_most(body_cost(body) - 1);
  Raw c(srv_.port());
  ASSERT_TRUE(c.send(head("/api/body", "Content-Length: " + std::to_string(body.size()) + "\r\n") + body));
  const Reply refused = parse_reply(c.read_answer(30));
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, R"({"error": "That is too large to send."})");
  EXPECT_EQ(g_routed, 0);
  // Held by bodies that fill the bound, a small body still goes through at once.
  _set_bodies_most(1 << 20);
  Room crowd = Room::take_parsing(1 << 20, mono_now() + 5, {});
  ASSERT_TRUE(c.send(head("/api/body", "Content-Length: 10\r\nConnection: close\r\n") + R"({"a": [1]})"));
  const Reply small = parse_reply(c.read_all(30));
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body, R"({"a": [1]})");
}
// A text written in any form the reader takes decodes to the same text; one that does not decode
// in its form gives nothing.
TEST(BodyText, EveryFormTheReaderTakesDecodesToTheSameText) {
  const std::string text = "{\"a\": \"\u5C41 \u00e9 \U0001F600 \\\"\"}";
  for (const coded::Form& f : coded::forms()) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(body_text(coded::coded(text, f)), text);
    EXPECT_EQ(body_text(coded::coded("1", f)), "1") << "a text shorter than four bytes in UTF-8";
  }
  using namespace std::string_view_literals;
  struct Case {
    const char* name;
    std::string_view body;
  };
  const Case bad[] = {
      {"UTF-8 that is not", "{\"a\": \"\xff\"}"sv},
      {"UTF-16LE cut off in a unit", "{\0}\0 "sv},
      {"UTF-16LE high surrogate at the end", "{\0\x3D\xD8"sv},
      {"UTF-16BE high surrogate before no low one", "\0{\xD8\x3D\0}"sv},
      {"UTF-16BE lone low surrogate", "\0{\xDE\x00\0}"sv},
      {"UTF-32LE past U+10FFFF", "{\0\0\0\0\0\x11\0"sv},
      {"UTF-32BE surrogate", "\0\0\0{\0\0\xD8\0"sv},
      {"UTF-32LE cut off in a unit", "{\0\0\0}\0"sv},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body_text(c.body), std::nullopt);
  }
}

// A body whose decoded text holds more values than the bound allows is refused in every form it
// may come in, however few of its bytes look like values (in UTF-16LE, U+5C41 ends in a
// backslash); bound high enough, every form is read and parsed.
TEST_F(BodyTest, ABodyIsCountedAsTheTextItDecodesTo) {
  const std::string text = "{\"keys\": [\"\u5C41\", " + small_numbers(100000).substr(10);
  const uint64_t cost = body_cost(text);
  uint64_t most = 0;
  for (const coded::Form& f : coded::forms()) most = std::max(most, body_cost(coded::coded(text, f)));
  struct Case {
    const char* name;
    uint64_t bound;
    int status;
  };
  const Case cases[] = {{"past the bound", cost - 1, 413}, {"within the bound", most, 200}};
  g_let_go = true;
  LiveServer srv{Timing{}};  // a receive may wait its full minute on a loaded machine
  for (const Case& c : cases) {
    for (const coded::Form& f : coded::forms()) {
      SCOPED_TRACE(std::string(c.name) + " in " + f.name);
      _set_bodies_most(c.bound);
      g_routed = 0;
      Raw asker(srv.port());
      ASSERT_TRUE(asker.send(posted("/api/hold", coded::coded(text, f))));
      const Reply r = parse_reply(asker.read_all(30));
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.status == 413 ? R"({"error": "That is too large to send."})" : R"({"members": 1})");
      EXPECT_EQ(g_routed, c.status == 413 ? 0 : 1);
    }
  }
}
}  // namespace
}  // namespace pelorin::server::testing
