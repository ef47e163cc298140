// The heartbeat record, faults written down with their busy-file window, and the body field
// readers.
#include "core/errors.hpp"
#include "log/log.hpp"
#include "server_fixture.hpp"
#include "settings/paths.hpp"

namespace pelorin::server::testing {
namespace {

class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override { _reset_heartbeat(); }
};

TEST_F(HeartbeatTest, StartsEmptyAndCountsRequestsInFlight) {
  Heartbeat h = heartbeat();
  EXPECT_FALSE(h.seen);
  EXPECT_EQ(h.inflight, 0);
  leave_request();
  EXPECT_EQ(heartbeat().inflight, 0) << "never below 0";
  enter_request();
  enter_request();
  double before = heartbeat().last;
  leave_request();
  h = heartbeat();
  EXPECT_EQ(h.inflight, 1);
  EXPECT_GE(h.last, before);
  EXPECT_TRUE(h.seen);
  EXPECT_GT(h.last_mono, 0.0);
  EXPECT_LE(h.last_mono, mono_now());
}

TEST_F(HeartbeatTest, AClosingBeatStandsUntilTheNextRequest) {
  enter_request();
  EXPECT_EQ(json::dump_line(json::Value(note_heartbeat(true))), R"({"ok": true})");
  leave_request();
  Heartbeat h = heartbeat();
  EXPECT_TRUE(h.closed);
  EXPECT_GT(h.closing_at, 0.0);
  EXPECT_GT(h.closing_at_mono, 0.0);
  EXPECT_EQ(h.inflight, 0);
  note_heartbeat(false);
  EXPECT_TRUE(heartbeat().closed) << "a plain beat leaves the mark";
  EXPECT_EQ(heartbeat().closing_at, h.closing_at);
  enter_request();
  h = heartbeat();
  EXPECT_FALSE(h.closed);
  EXPECT_EQ(h.closing_at, 0.0);
  EXPECT_EQ(h.closing_at_mono, 0.0);
}

TEST_F(HeartbeatTest, ThePageSeesFiveFieldsInOrderAndACopy) {
  note_heartbeat();
  json::Object o = heartbeat().to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"last", "seen", "closed", "inflight", "closing_at"}));
  Heartbeat copy = heartbeat();
  copy.inflight = 99;
  EXPECT_EQ(copy.inflight, 99);
  EXPECT_EQ(heartbeat().inflight, 0);
}

// ---- faults ----

size_t fault_rows(const std::string& path) {
  size_t n = 0;
  for (const auto& row : log::tail(10000)) {
    const json::Value* d = row.get("d");
    const json::Value* p = d ? d->get("path") : nullptr;
    if (row.get("lvl") && row.get("lvl")->string_or("") == "error" && p && p->string_or("") == path) ++n;
  }
  return n;
}

std::exception_ptr busy_error() {
  try {
    throw core::OsError(EBUSY, "Device or resource busy", "/x/config.json");
  } catch (...) {
    return std::current_exception();
  }
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _forget_busy();
    _set_fault_clock([this] { return now_; });
  }
  void TearDown() override { _set_fault_clock({}); }
  Sandbox sandbox_;
  double now_ = 1000.0;
};

TEST_F(FaultTest, ABusyFileIsWrittenDownAtMostOnceAMinutePerPath) {
  const std::optional<std::string> busy(std::string(paths::FILE_BUSY));
  Query q({{"k", "the-secret-key-value"}, {"a", "1"}});
  std::string first = _written_down(busy_error(), busy, "POST", "/api/prefs", q);
  EXPECT_FALSE(first.empty());
  for (int s = 5; s < 60; s += 5) {
    now_ = 1000.0 + s;
    EXPECT_EQ(_written_down(busy_error(), busy, "GET", "/api/prefs", Query()), first);
  }
  EXPECT_EQ(fault_rows("/api/prefs"), 1u) << "the window holds across methods and queries";
  now_ = 1060.0;
  _written_down(busy_error(), busy, "POST", "/api/prefs", q);
  EXPECT_EQ(fault_rows("/api/prefs"), 2u);
  _written_down(busy_error(), busy, "POST", "/api/other", q);
  EXPECT_EQ(fault_rows("/api/other"), 1u) << "the window belongs to the path";
  // Other faults are written every time, also right after a skipped busy one.
  _written_down(busy_error(), std::string(paths::NO_ROOM), "POST", "/api/prefs", q);
  _written_down(busy_error(), std::nullopt, "POST", "/api/prefs", q);
  EXPECT_EQ(fault_rows("/api/prefs"), 4u);
  // The query's keys are written, never its values.
  std::ifstream f(log::path());
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("the-secret-key-value"), std::string::npos);
  EXPECT_NE(text.find(R"("query": ["k", "a"])"), std::string::npos) << text.substr(0, 400);
}

// ---- body field readers ----

json::Object body(const std::string& text) { return json::parse(text).as_object(); }

TEST(BodyFields, TextAndWholeNumbers) {
  json::Object b = body(R"({"n": null, "s": " a ", "i": 7, "t": true, "a": [], "o": {}})");
  EXPECT_EQ(_text(b, "absent"), "");
  EXPECT_EQ(_text(b, "n"), "");
  EXPECT_EQ(_text(b, "s"), " a ");
  for (const char* k : {"i", "t", "a", "o"}) EXPECT_THROW(_text(b, k), core::Refusal) << k;

  struct Case {
    const char* json;
    std::optional<int64_t> want;  // nullopt: refused
  };
  const Case cases[] = {
      {"7", 7},
      {"\"7\"", 7},
      {"\" -7 \"", -7},
      {"\"+7\"", 7},
      {"\"1_000\"", 1000},
      {"\"\u06f1\u06f2\"", 12},
      {"\"\u0661\u0662\"", 12},
      {"\"007\"", 7},
      {"2.9", 2},
      {"-2.9", -2},
      {"\"\"", 0},
      {"null", 0},
      {"\"2.5\"", std::nullopt},
      {"\"1e3\"", std::nullopt},
      {"\"0x10\"", std::nullopt},
      {"\"1__0\"", std::nullopt},
      {"\"_1\"", std::nullopt},
      {"\"1_\"", std::nullopt},
      {"\" \"", std::nullopt},
      {"\"-\"", std::nullopt},
      {"true", std::nullopt},
      {"[]", std::nullopt},
      {"{}", std::nullopt},
      {"Infinity", std::nullopt},
      {"NaN", std::nullopt},
      {"\"Infinity\"", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"\"99999999999999999999\"", std::nullopt},
      {"\"-9223372036854775808\"", INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    json::Object o = body(std::string("{\"v\": ") + c.json + "}");
    if (c.want) EXPECT_EQ(_whole(o, "v"), *c.want);
    else EXPECT_THROW(_whole(o, "v"), core::Refusal);
  }
  EXPECT_EQ(_whole(b, "absent"), 0);
}

}  // namespace
}  // namespace pelorin::server::testing
