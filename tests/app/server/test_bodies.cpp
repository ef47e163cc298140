// Request bodies within their limits and pace, and the silence watchdog, against a live server
// whose quiet time is shortened so no test waits a minute.
#include <dirent.h>

#include <atomic>
#include <fstream>

#include "core/errors.hpp"
#include "server_fixture.hpp"

namespace pelorin::server::testing {
namespace {

std::atomic<int> g_routed{0};

void body_routes(Handler& h, const std::string&, const std::string& route, const Query&) {
  ++g_routed;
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
  }
  void TearDown() override { _set_api_hook({}); }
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

}  // namespace
}  // namespace pelorin::server::testing
