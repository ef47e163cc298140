// The bars answer across timeframes and chart clocks, read back by Python's struct module, with
// its headers for GET and HEAD, its limits, and the names it refuses.
#include <atomic>
#include <cstring>

#include "routes_fixture.hpp"

namespace pelorin::routes_test {
namespace {

// 2021-03-15 00:00 UTC: twenty days of minutes spanning the European and Iranian clock changes.
constexpr int64_t START = 1615766400;
constexpr int64_t COUNT = 20 * 1440;

class BarsTest : public RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    keep_eurusd_once<BarsTest>(START, COUNT);
  }
  // The answer's records as Python reads them, after its headers were checked.
  std::vector<Row> read(const std::string& query, bool by_python = true) {
    Reply r = get("/api/bars?" + query);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    const long count = std::atol(r.header("X-Bar-Count").c_str());
    EXPECT_EQ(std::atol(r.header("Content-Length").c_str()), 28 * count);
    EXPECT_EQ(long(r.body.size()), 28 * count);
    Reply h = head("/api/bars?" + query);
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.body, "");
    EXPECT_EQ(h.header("X-Bar-Count"), r.header("X-Bar-Count"));
    EXPECT_EQ(h.header("Content-Length"), r.header("Content-Length"));
    std::vector<Row> rows;
    if (by_python) {
      rows = python_reads(r.body, dir());
    } else {
      for (size_t at = 0; at + 28 <= r.body.size(); at += 28) {
        BAR b;
        std::memcpy(&b, r.body.data() + at, 28);
        rows.push_back(row_of(b));
      }
    }
    EXPECT_EQ(long(rows.size()), count);
    return rows;
  }
  static std::vector<Row> rows_of(const std::vector<BAR>& bars) {
    std::vector<Row> out;
    for (const auto& b : bars) out.push_back(row_of(b));
    return out;
  }
};

TEST_F(BarsTest, MinutesComeBackAsStoredFromEitherEnd) {
  const auto all = minutes(START, COUNT);
  // Neither end given: the latest 5000.
  EXPECT_EQ(read("symbol=EURUSD"), rows_of(std::vector<BAR>(all.end() - 5000, all.end())));
  // `from` pins the start.
  EXPECT_EQ(read("symbol=eurusd&tf=M1&from=" + std::to_string(START + 600) + "&limit=50"),
            rows_of(std::vector<BAR>(all.begin() + 10, all.begin() + 60)));
  // `to` alone pins the end: bars opening before it.
  EXPECT_EQ(read("symbol=EURUSD&to=" + std::to_string(START + 6000) + "&limit=3"),
            rows_of(std::vector<BAR>(all.begin() + 97, all.begin() + 100)));
  // Both: the first `limit` from `from` that open before `to`.
  EXPECT_EQ(read("symbol=EURUSD&from=" + std::to_string(START) + "&to=" + std::to_string(START + 300) + "&limit=50"),
            rows_of(std::vector<BAR>(all.begin(), all.begin() + 5)));
}

TEST_F(BarsTest, EveryTimeframeAndClockIsTheStoresWindow) {
  struct Case {
    const char* tf;
    const char* cut;
  };
  const Case cases[] = {{"M5", ""},       {"M15", ""},      {"H1", ""},      {"H4", ""},        {"D1", ""},
                        {"W1", ""},       {"M7", ""},       {"H3", ""},      {"H4", "210:ir"},  {"D1", "210:ir"},
                        {"H4", "120:eu"}, {"D1", "-300:us"}, {"H1", "330"},  {"M45", "600:au"}, {"W1", "60:eu"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tf) + " " + c.cut);
    const store::Cut cut = store::parse_cut(c.cut);
    auto expected = store::window_any("EURUSD", c.tf, 0, server::BARS_TO, cut, 5000, 0, false);
    ASSERT_FALSE(expected.empty());
    std::string q = std::string("symbol=EURUSD&tf=") + c.tf;
    if (*c.cut) q += std::string("&cut=") + c.cut;
    EXPECT_EQ(read(q), rows_of(expected));
    // The same through `from`, counted from the start.
    auto head = store::window_any("EURUSD", c.tf, START + 7200, server::BARS_TO, cut, 0, 40, false);
    EXPECT_EQ(read(q + "&from=" + std::to_string(START + 7200) + "&limit=40", false), rows_of(head));
  }
  // A clock that does not read is plain UTC.
  EXPECT_EQ(read("symbol=EURUSD&tf=H4&cut=999:xx"), read("symbol=EURUSD&tf=H4"));
}

TEST_F(BarsTest, FourHourCandlesMatchANaiveRollUpOfTheMinutes) {
  // The one place the answer is checked against arithmetic of its own: UTC candles of 4 hours.
  auto rows = read("symbol=EURUSD&tf=H4&limit=200000");
  const auto all = minutes(START, COUNT);
  ASSERT_EQ(rows.size(), size_t(COUNT / 240));
  for (size_t i = 0; i < rows.size(); ++i) {
    const BAR* first = &all[i * 240];
    int32_t h = first->h, l = first->l;
    uint32_t v = 0;
    for (int k = 0; k < 240; ++k) {
      h = std::max(h, first[k].h);
      l = std::min(l, first[k].l);
      v += first[k].v;
    }
    const auto& [t, o, hh, ll, c, sp, vv] = rows[i];
    SCOPED_TRACE(t);
    EXPECT_EQ(t, first->t);
    EXPECT_EQ(o, first->o);
    EXPECT_EQ(hh, h);
    EXPECT_EQ(ll, l);
    EXPECT_EQ(c, first[239].c);
    EXPECT_EQ(vv, v);
  }
}

TEST_F(BarsTest, ADirectInstrumentIsAlwaysCutInUtc) {
  keep("BTCUSD", minutes(START, 3 * 1440, 3000000));
  EXPECT_EQ(read("symbol=BTCUSD&tf=D1&cut=210:ir"), read("symbol=BTCUSD&tf=D1"));
  EXPECT_EQ(read("symbol=BTCUSD&tf=D1").size(), 3u);
}

TEST_F(BarsTest, LimitIsHeldBetweenOneAndTwoHundredThousand) {
  EXPECT_EQ(read("symbol=EURUSD&limit=0").size(), 1u);
  EXPECT_EQ(read("symbol=EURUSD&limit=-5").size(), 1u);
  EXPECT_EQ(read("symbol=EURUSD&limit=").size(), 5000u);
  EXPECT_EQ(read("symbol=EURUSD&limit=%2B7").size(), 7u);
  EXPECT_EQ(read("symbol=EURUSD&limit=999999", false).size(), size_t(COUNT));
  // More minutes than one answer carries.
  const int64_t many = server::BARS_MOST + 5;
  store::merge_m1("USDCHF", minutes(START, many));
  auto rows = read("symbol=USDCHF&limit=999999", false);
  ASSERT_EQ(rows.size(), size_t(server::BARS_MOST));
  EXPECT_EQ(std::get<0>(rows.front()), uint32_t(START + 5 * 60));
}

TEST_F(BarsTest, EmptyStretchesAnswerNoRecords) {
  // `from` with no value is absent: the latest, not the first.
  EXPECT_EQ(read("symbol=EURUSD&from=&limit=1"), read("symbol=EURUSD&limit=1"));
  EXPECT_TRUE(read("symbol=EURUSD&from=" + std::to_string(START + 600) + "&to=" + std::to_string(START)).empty());
  EXPECT_TRUE(read("symbol=EURUSD&from=" + std::to_string(START) + "&to=" + std::to_string(START)).empty());
  EXPECT_TRUE(read("symbol=XAUUSD").empty());  // nothing stored
}

TEST_F(BarsTest, NamesThatAreNotThereAndNumbersThatDoNotRead) {
  struct Case {
    const char* query;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"tf=M1", 400, R"({"error": "not found", "what": "'symbol'"})"},
      {"symbol=NOPE", 404, R"({"error": "not found"})"},
      {"symbol=%20EURUSD", 404, R"({"error": "not found"})"},
      {"symbol=..%2F..%2Fetc", 404, R"({"error": "not found"})"},
      {"symbol=EURUSD%2F..%2F..%2FEURUSD", 404, R"({"error": "not found"})"},
      {"symbol=EURUSD&tf=M60", 404, R"({"error": "not found"})"},
      {"symbol=EURUSD&tf=m1", 404, R"({"error": "not found"})"},
      {"symbol=EURUSD&tf=..%2Fmeta", 404, R"({"error": "not found"})"},
      {"symbol=EURUSD&limit=ten", 400, R"({"error": "'ten' is not a whole number."})"},
      {"symbol=EURUSD&to=1.5", 400, R"({"error": "'1.5' is not a whole number."})"},
      {"symbol=EURUSD&from=99999999999999999999", 400,
       R"({"error": "'99999999999999999999' is not a whole number."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = get(std::string("/api/bars?") + c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(BarsTest, TheHeaderBlockIsItsOwnAlsoWhenTheConnectionCloses) {
  // The connection ends after the answer whatever it says; only a JSON answer says it.
  const std::vector<std::string> bars{"Server", "Date", "Content-Type", "Content-Length", "X-Bar-Count", "Cache-Control"};
  const std::vector<std::string> json{"Server", "Date", "Connection", "Content-Type", "Content-Length", "Cache-Control"};
  struct Case {
    const char* request;
    const std::vector<std::string>* names;
    int status;
  };
  const Case cases[] = {
      {"GET /api/bars?symbol=EURUSD&limit=3 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", &bars, 200},
      {"HEAD /api/bars?symbol=EURUSD&limit=3 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", &bars, 200},
      {"GET /api/bars?symbol=EURUSD&limit=3 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", &bars, 200},
      {"GET /api/bars?symbol=EURUSD&limit=3 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", &bars, 200},
      {"GET /api/bars?symbol=EURUSD&from=9&to=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", &bars, 200},
      {"GET /api/bars?symbol=NOPE HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", &json, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Reply r = exchange(c.request);
    EXPECT_EQ(r.status, c.status);
    std::vector<std::string> names;
    for (const auto& h : r.headers) names.push_back(h.first);
    EXPECT_EQ(names, *c.names);
  }
  // Two requests on one connection, the second asking to close: both answered, neither with it.
  Reply two = exchange(
      "GET /api/bars?symbol=EURUSD&limit=2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "GET /api/bars?symbol=EURUSD&limit=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(two.raw.find("Connection"), std::string::npos);
  EXPECT_EQ(two.raw.find("X-Bar-Count: 2\r\n"), two.raw.rfind("X-Bar-Count: 2\r\n"));
  EXPECT_NE(two.raw.find("X-Bar-Count: 1\r\n"), std::string::npos);
}

TEST_F(BarsTest, StoredStretchesReadStraightMatchTheWindow) {
  // Ends inside, at and past the file, either end pinned, on a file long enough for the search.
  const int64_t first = START, last = START + (COUNT - 1) * 60;
  const int64_t moments[] = {0, first - 1, first, first + 1, first + 61 * 60, last - 30, last, last + 1,
                             last + 60, int64_t(server::BARS_TO)};
  const int64_t counts[] = {1, 2, 60, COUNT - 1, COUNT, COUNT + 1, 200000};
  for (const char* tf : {"M1", "H1"}) {
    for (int64_t t0 : moments) {
      for (int64_t t1 : moments) {
        for (int64_t n : counts) {
          for (bool pin_start : {false, true}) {
            SCOPED_TRACE(std::string(tf) + " " + std::to_string(t0) + ".." + std::to_string(t1) + " n=" +
                         std::to_string(n) + (pin_start ? " head" : " limit"));
            const int64_t limit = pin_start ? 0 : n, head = pin_start ? n : 0;
            store::Records got;
            ASSERT_TRUE(store::window_stored_into("EURUSD", tf, t0, t1, std::nullopt, limit, head, false, got));
            const auto want = store::window("EURUSD", tf, t0, t1, limit, head);
            ASSERT_EQ(got.size(), want.size());
            if (!want.empty()) {
              EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(BAR)), 0);
            }
          }
        }
      }
    }
  }
  // A timeframe the clock cuts, or one that is not stored, is left to the roll-up.
  store::Records got(3);
  EXPECT_FALSE(store::window_stored_into("EURUSD", "D1", 0, server::BARS_TO, store::parse_cut("210:ir"), 5, 0, false, got));
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(store::window_stored_into("EURUSD", "M7", 0, server::BARS_TO, std::nullopt, 5, 0, false, got));
  // A direct market is cut in UTC: its stored file answers.
  EXPECT_TRUE(store::window_stored_into("EURUSD", "D1", 0, server::BARS_TO, store::parse_cut("210:ir"), 5, 0, true, got));
  EXPECT_EQ(got.size(), 5u);
}

// The answer as it was made whole in memory: the store's window of any timeframe behind the head
// of four headers. Sent from the file a piece at a time, every byte must be the same.
TEST_F(BarsTest, PiecesFromTheFileAreTheWholeAnswerByteForByte) {
  const int64_t first = START, last = START + (COUNT - 1) * 60, mid = START + COUNT / 2 * 60;
  struct Ask {
    std::string tf, cut;
    int64_t from, to, limit;  // from < 0: not given; to < 0: not given; limit 0: not given
  };
  std::vector<Ask> asks;
  for (const char* tf : {"M1", "M5", "H1", "H4", "D1", "W1", "M7", "H3"})
    for (const char* cut : {"", "210:ir"})
      for (int64_t limit : {int64_t(0), int64_t(1), int64_t(200000)})
        for (auto [from, to] : {std::pair<int64_t, int64_t>{-1, -1}, {-1, mid}, {mid, -1}, {first, last + 60}, {last, first}, {0, first}})
          asks.push_back({tf, cut, from, to, limit});
  // Read whole while the answers in flight hold little, a piece at a time from the file when
  // they hold their most already: the same bytes either way.
  for (const uint64_t most : {server::ANSWERS_MOST, uint64_t(0)})
  for (const auto& a : asks) {
    server::_set_answers_most(most);
    std::string q = "symbol=EURUSD&tf=" + a.tf + (most ? "" : "&in=pieces");
    if (!a.cut.empty()) q += "&cut=" + a.cut;
    if (a.from >= 0) q += "&from=" + std::to_string(a.from);
    if (a.to >= 0) q += "&to=" + std::to_string(a.to);
    if (a.limit) q += "&limit=" + std::to_string(a.limit);
    SCOPED_TRACE(q);
    const int64_t limit = std::max<int64_t>(std::min<int64_t>(a.limit ? a.limit : server::BARS_LIMIT, server::BARS_MOST), 1);
    const int64_t to = a.to >= 0 ? a.to : server::BARS_TO, from = a.from >= 0 ? a.from : 0;
    std::vector<BAR> want;
    if (to >= from)
      want = store::window_any("EURUSD", a.tf, from, to, store::parse_cut(a.cut), a.from >= 0 ? 0 : limit,
                               a.from >= 0 ? limit : 0, false);
    const std::string body(reinterpret_cast<const char*>(want.data()), want.size() * sizeof(BAR));
    for (const char* method : {"GET", "HEAD"}) {
      Reply r = exchange(std::string(method) + " /api/bars?" + q + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      const std::string sent = std::string(method) == "GET" ? body : "";
      const std::string head = "HTTP/1.1 200 OK\r\nServer: " + std::string(server::Handler::server_version) +
                               "\r\nDate: " + r.header("Date") +
                               "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nX-Bar-Count: " + std::to_string(want.size()) +
                               "\r\nCache-Control: no-store\r\n\r\n";
      ASSERT_EQ(r.raw.size(), head.size() + sent.size()) << method;
      EXPECT_EQ(r.raw.substr(0, head.size()), head) << method;
      EXPECT_TRUE(r.raw.compare(head.size(), std::string::npos, sent) == 0) << method;
    }
  }
  // Answers in pieces keep a kept-alive connection's framing: the next answer follows the last
  // piece of the one before.
  server::_set_answers_most(0);
  Reply two = exchange(
      "GET /api/bars?symbol=EURUSD&limit=200000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "GET /api/bars?symbol=EURUSD&limit=2 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const auto all = store::window("EURUSD", "M1", 0, server::BARS_TO, 200000);
  const std::string big(reinterpret_cast<const char*>(all.data()), all.size() * sizeof(BAR));
  const size_t body_at = two.raw.find("\r\n\r\n") + 4;
  EXPECT_EQ(two.raw.compare(body_at, big.size(), big), 0);
  EXPECT_EQ(two.raw.compare(body_at + big.size(), 12, "HTTP/1.1 200"), 0);
  EXPECT_TRUE(two.raw.ends_with("X-Bar-Count: 2\r\nCache-Control: no-store\r\n\r\n" + big.substr(big.size() - 56)));
  server::_set_answers_most(server::ANSWERS_MOST);
}

// A read of the file that fails after the head went out: the length is promised, so the answer
// stops where the file did and the connection ends; nothing else is written on it.
TEST_F(BarsTest, AFileThatFailsPartWayEndsTheConnection) {
  struct Reset {
    ~Reset() {
      platform::set_fault_hook({});
      server::_set_answers_most(server::ANSWERS_MOST);
    }
  } reset;
  server::_set_answers_most(0);
  const std::string ask =
      "GET /api/bars?symbol=EURUSD&limit=20000 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string m1 = store::bar_path("EURUSD", "M1");
  std::atomic<int> reads{0}, fail_at{-1};
  platform::set_fault_hook([&](platform::FsOp op, const std::string& path) {
    if (op != platform::FsOp::Read || path != m1) return 0;
    return ++reads == fail_at.load() ? EIO : 0;
  });
  ASSERT_EQ(exchange(ask).status, 200);  // the reader's first look at the instrument is behind it
  reads = 0;
  Reply whole = exchange(ask);
  ASSERT_EQ(whole.body.size(), 20000u * 28);
  const int pieces = int((whole.body.size() + server::Handler::ANSWER_PIECE - 1) / server::Handler::ANSWER_PIECE);
  // The second piece's read fails.
  fail_at = reads.load() - pieces + 2;
  reads = 0;
  Reply cut = exchange(ask);
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.header("Content-Length"), std::to_string(20000 * 28));
  const size_t body_at = cut.raw.find("\r\n\r\n") + 4;
  EXPECT_EQ(cut.raw.size() - body_at, server::Handler::ANSWER_PIECE);
  EXPECT_EQ(cut.raw.compare(body_at, std::string::npos, whole.body, 0, server::Handler::ANSWER_PIECE), 0);
}

TEST_F(BarsTest, ThroughARealServerWithCurlForGetAndHead) {
  server::testing::LiveServer srv;
  const std::string url = srv.base() + "/api/bars?symbol=EURUSD&tf=H4&cut=210:ir&limit=100";
  Reply g = server::testing::curl(url);
  ASSERT_EQ(g.status, 200);
  EXPECT_EQ(g.header("X-Bar-Count"), "100");
  EXPECT_EQ(g.header("Content-Length"), "2800");
  EXPECT_EQ(python_reads(g.body, dir()).size(), 100u);
  Reply h = server::testing::curl(url, {"-I"});
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("Content-Length"), "2800");
  EXPECT_EQ(h.header("X-Bar-Count"), "100");
  EXPECT_EQ(h.body, "");
}

}  // namespace
}  // namespace pelorin::routes_test

namespace pelorin::routes_test {
namespace {

// A market read from the web host: the host answers while nothing is stored here.
class HostBarsTest : public RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    server::routes::_set_bars_host({[](std::string_view s) { return s == "XAUUSD"; },
                                    [this](const std::vector<std::pair<std::string, std::string>>& q) {
                                      asked = q;
                                      return answer;
                                    }});
  }
  void TearDown() override {
    server::routes::_set_bars_host({});
    RoutesTest::TearDown();
  }
  livefeed::BarsAnswer answer;
  std::vector<std::pair<std::string, std::string>> asked;
};

TEST_F(HostBarsTest, TheHostsBytesPassThroughWithTheirCount) {
  answer = {200, std::string(28 * 3 + 5, 'x'), ""};
  Reply r = get("/api/bars?symbol=xauusd&tf=H1&limit=ten");  // the number goes to the host unread
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("X-Bar-Count"), "3");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(28 * 3 + 5));
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.body, answer.body);
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{
                       {"symbol", "xauusd"}, {"tf", "H1"}, {"limit", "ten"}}));
}

TEST_F(HostBarsTest, TheHostsRefusalsCarryItsStatusOrServiceUnavailable) {
  struct Case {
    int status;
    const char* said;
    int code;
    const char* body;
  };
  const Case cases[] = {
      {429, "Slow down.", 429, R"({"error": "Slow down.", "refused": true})"},
      {401, "", 401, R"({"error": "Live prices are not available right now.", "refused": true})"},
      {500, "broke", 503, R"({"error": "broke", "refused": true})"},
      {302, "", 503, R"({"error": "Live prices are not available right now.", "refused": true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    answer = {c.status, "", c.said};
    Reply r = get("/api/bars?symbol=XAUUSD");
    EXPECT_EQ(r.status, c.code);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(HostBarsTest, AHostsMarketWithBarsStoredIsAnsweredFromTheStore) {
  keep("XAUUSD", minutes(1615766400, 10, 1700000));
  answer = {200, "host", ""};
  Reply r = get("/api/bars?symbol=XAUUSD");
  EXPECT_EQ(r.header("X-Bar-Count"), "10");
  EXPECT_TRUE(asked.empty());
  Reply bad = get("/api/bars?symbol=XAUUSD&limit=ten");
  EXPECT_EQ(bad.status, 400);
}

}  // namespace
}  // namespace pelorin::routes_test
