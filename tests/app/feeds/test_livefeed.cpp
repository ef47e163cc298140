// The web host client and what is asked of it: the request's form (agent, cookie never after a
// redirect), the deadline and size limits, the kept watch list per session, live minutes, and the
// bars, rate and funding of markets read from the host. The host is a scripted fake on 127.0.0.1.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "account/account.hpp"
#include "app/settings/sandbox.hpp"
#include "fakes/web_host.hpp"
#include "feeds/livefeed.hpp"
#include "settings/version.hpp"
#include "sources/net_internal.hpp"

namespace pelorin::livefeed {
namespace {

namespace fs = std::filesystem;
using json::Object;

// The two hosts, plain and TLS, live for the whole suite, while the client's settings are made
// anew for each test. A test picks its host with use(), scripts the answers, calls the client and
// then reads asked() to see what reached the host. Host records grow across tests, so at_ marks
// where the present test begins.
class LiveFeedTest : public sandbox::Sandbox {
 protected:
  // The authority is made before the TLS host, which is built from it. A failed mkdtemp would give
  // a null pointer here.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/pelorin-web-XXXXXX";
    ca_dir_ = new std::string(::mkdtemp(tmpl));
    ca_ = new fakes::TestCa(fakes::make_test_ca(*ca_dir_));
    host_ = new fakes::WebHost();
    tls_ = new fakes::WebHost(ca_);
  }
  // Runs in reverse of need: both hosts go before the authority, and the string naming the folder
  // goes last because remove_all still reads it.
  static void TearDownTestSuite() {
    delete host_;
    delete tls_;
    delete ca_;
    fs::remove_all(*ca_dir_);
    delete ca_dir_;
  }
  // The clock hook reads the member now, so a test moves time just by adding to it. The trust in
  // the test authority is set here for plain tests too, and a test that drops it needs no repair.
  void SetUp() override {
    Sandbox::SetUp();
    sources::net::_set_local_proxies({});
    sources::net::_trust_extra_ca(ca_->ca);
    use(host_);
    forget();
    _set_clock([this] { return now; });
    _set_timeout(-1);
  }
  // The clock hook holds this, so it must be dropped before the fixture dies. The address variable
  // is unset before the reset, or the client could take up the test's host again.
  void TearDown() override {
    _set_clock({});
    _set_timeout(-1);
    forget();
    ::unsetenv("CORVANE_WEB");
    _reset_web();
    sources::net::_trust_extra_ca("");
    Sandbox::TearDown();
  }
  // The address is given with two extra slashes at its end, and web() is still expected to equal
  // the bare base. Calling this again in the middle of a test also starts a new count for asked().
  void use(const fakes::WebHost* h) {
    ::setenv("CORVANE_WEB", (h->base() + "//").c_str(), 1);
    // Without the reset the client would go on using the address it had read before.
    _reset_web();
    at_ = h->requests().size();
    current_ = h;
  }
  // Writes the session file that the account code reads; no sign-in request is made.
  void sign_in(const std::string& token) {
    sandbox::spit(account::_token_path(), json::dump_line(Object{{"token", token}, {"seen", "a@b.c"}}));
  }
  // The requests this test made, past the host's own record.
  json::Array asked() const {
    // One local copy supplies both iterators, since two calls to requests() might not give
    // iterators into the same array.
    json::Array all = current_->requests();
    return json::Array(all.begin() + long(at_), all.end());
  }
  static std::string header(const json::Value& r, const char* name) {
    const json::Value* h = r.as_object().find("headers")->as_object().find(name);
    return h ? h->as_string() : "<none>";
  }
  static std::string path(const json::Value& r) { return r.as_object().find("path")->as_string(); }

  double now = 1000;
  std::size_t at_ = 0;
  // Not owned: points at host_ or tls_, whichever use() was last given.
  const fakes::WebHost* current_ = nullptr;
  static inline std::string* ca_dir_ = nullptr;
  static inline fakes::TestCa* ca_ = nullptr;
  static inline fakes::WebHost* host_ = nullptr;
  static inline fakes::WebHost* tls_ = nullptr;
};

TEST_F(LiveFeedTest, TheRequestCarriesOurAgentAndTheCookieOnlyToTheFirstAddress) {
  host_->script(Object{{"/api/a", Object{{"status", 302}, {"location", "/api/b"}}},
                       {"/api/b", Object{{"body", "{\"ok\": 1}"}}}});
  EXPECT_EQ(web(), host_->base());
  for (const std::string token : {"", "s3cret"}) {
    SCOPED_TRACE(token);
    // Starts the count again for each token, so asked() holds just the two requests of this round.
    use(host_);
    Asked a = _ask("/api/a", token);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"ok\": 1}");
    json::Array r = asked();
    // An ASSERT, because r[0] and r[1] are read next and would be out of range if the redirect had
    // not been followed.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(path(r[0]), "/api/a");
    EXPECT_EQ(path(r[1]), "/api/b");
    // An empty token must send no cookie header at all, not an empty cv_session.
    EXPECT_EQ(header(r[0], "cookie"), token.empty() ? "<none>" : "cv_session=" + token);
    EXPECT_EQ(header(r[1], "cookie"), "<none>");
    for (const auto& one : r) {
      EXPECT_EQ(header(one, "user-agent"), "corvane-app/" + std::string(version::VERSION));
      EXPECT_EQ(header(one, "x-pelorin-from"), "desktop");
      EXPECT_EQ(header(one, "accept"), "application/json");
    }
  }
  // The same through TLS, verified against the test authority.
  use(tls_);
  tls_->script(Object{{"/api/x", Object{{"body", "{}"}}}});
  EXPECT_EQ(_ask("/api/x", "t").status, 200);
  // Only the trust changes between the two requests, so 200 turning into 0 comes from the
  // certificate check. Status 0 stands for no usable answer from the host.
  sources::net::_trust_extra_ca("");
  EXPECT_EQ(_ask("/api/x", "t").status, 0) << "a certificate that does not verify";
}

TEST_F(LiveFeedTest, AnswersStatusesBodiesAndLimits) {
  const std::string error = R"({"error": "Sign in to watch this market."})";
  host_->script(Object{{"/api/401", Object{{"status", 401}, {"body", error}}},
                       {"/api/403", Object{{"status", 403}, {"body", error}}},
                       {"/api/429", Object{{"status", 429}, {"body", error}}},
                       {"/api/503", Object{{"status", 503}, {"body", ""}}},
                       {"/api/most", Object{{"size", int64_t(MOST)}}},
                       {"/api/over", Object{{"size", int64_t(MOST) + 1}}},
                       {"/api/slow", Object{{"body", "{\"a\": 1}"}, {"trickle_ms", 200}}},
                       {"/api/slowerror", Object{{"status", 500}, {"body", error}, {"trickle_ms", 200}}}});
  for (const char* p : {"/api/401", "/api/403", "/api/429"}) {
    Asked a = _ask(p, "");
    // Each path names its own expected status: p + 5 skips "/api/", so "/api/401" leaves "401".
    EXPECT_EQ(a.status, std::stoi(p + 5)) << p;
    EXPECT_EQ(a.body, error) << p;
  }
  EXPECT_EQ(_ask("/api/503", "").status, 503);
  // The limit is inclusive: MOST bytes arrive whole. One byte more becomes 502 with an empty body,
  // never a cut one that could be taken for complete.
  Asked most = _ask("/api/most", "");
  EXPECT_EQ(most.status, 200);
  EXPECT_EQ(most.body.size(), MOST);
  Asked over = _ask("/api/over", "");
  EXPECT_EQ(over.status, 502);
  EXPECT_TRUE(over.body.empty());
  // A body (or an error body) still trickling when the deadline passes is dropped.
  _set_timeout(0.5);
  // The deadline covers the body as well as the headers. Even the 500 is reported as 0, so a
  // caller never sees a status paired with half a body.
  for (const char* p : {"/api/slow", "/api/slowerror"}) {
    Asked a = _ask(p, "");
    EXPECT_EQ(a.status, 0) << p;
    EXPECT_TRUE(a.body.empty()) << p;
  }
  _set_timeout(-1);
  ::setenv("CORVANE_WEB", "http://127.0.0.1:1", 1);
  // An address where the connection fails and one with a scheme the client does not speak both end
  // as status 0, not as an exception.
  _reset_web();
  EXPECT_EQ(_ask("/api/x", "").status, 0);
  ::setenv("CORVANE_WEB", "ftp://127.0.0.1", 1);
  _reset_web();
  EXPECT_EQ(_ask("/api/x", "").status, 0);
}

TEST_F(LiveFeedTest, ReadingTheHostsJson) {
  // _said gives an empty object for whatever is not a JSON object: no text, an array, null or
  // broken bytes.
  EXPECT_TRUE(_said("").empty());
  EXPECT_TRUE(_said("[1]").empty());
  EXPECT_TRUE(_said("null").empty());
  EXPECT_TRUE(_said("\xff{").empty());
  EXPECT_EQ(json::dump_line(_said(R"({"a": 1})")), R"({"a": 1})");
  // Unlike _said, _object tells "no object" from "an empty object": "{}" counts as an answer, "[]"
  // does not.
  EXPECT_FALSE(_object(""));
  EXPECT_FALSE(_object("[]"));
  EXPECT_TRUE(_object("{}"));
  // Numbers are cut toward zero (2.9 gives 2, -2.9 gives -2) and clamped to the int64 range. Text
  // counts only if it is a whole number, with spaces around it allowed, so "1.5" gives 0 although
  // the number 2.9 gives 2.
  struct Case {
    const char* json;
    int64_t want;
  } cases[] = {{R"("12")", 12},  {R"("  -3 ")", -3}, {R"("1.5")", 0}, {"2.9", 2},  {"-2.9", -2}, {"null", 0},
               {"true", 1},      {"false", 0},      {"[1]", 0},      {R"("")", 0}, {R"("x1")", 0},
               {"1e300", INT64_MAX}, {"-1e300", INT64_MIN}, {R"("99999999999999999999")", INT64_MAX}};
  for (const Case& c : cases) {
    json::Value v = json::parse(c.json);
    EXPECT_EQ(_int(&v), c.want) << c.json;
  }
  // A null pointer is what find() returns for a missing key, so absent fields read as 0.
  EXPECT_EQ(_int(nullptr), 0);
  // JSON has no way to write NaN, so this value is built directly.
  json::Value nan(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(_int(&nan), 0);
}

TEST_F(LiveFeedTest, TheWatchListIsKeptPerSessionForTenMinutesFromTheQuestion) {
  // The two spellings of EURUSD become one entry, and GBPUSD is left out because its live is 1 and
  // not true; live_all is 1 and so reads as false. The second BTCUSD.P row replaces the remote
  // details of the first, which gives first 3 and zeros, with counts empty because [1] is not an
  // object. The symbol still stays in the Live list through the first row.
  const char* list = R"({"live_all": 1, "instruments": [
      {"symbol": "eurusd", "live": true}, {"symbol": "EURUSD", "live": true}, {"symbol": "GBPUSD", "live": 1},
      {"symbol": "btcusd.p", "live": true, "live_only": true, "first": "1.5", "last": 20, "bars": 7,
       "counts": {"M1": 5, "H1": "2"}},
      {"symbol": "BTCUSD.P", "live_only": true, "first": 3, "counts": [1]},
      {"symbol": "", "live": true}, {"live": true}, 7]})";
  host_->script(Object{{"/api/instruments", Object{{"body", list}}}});
  // remote() answers from the kept list and asks nothing itself, so it is false until which() has
  // fetched one.
  EXPECT_FALSE(remote("BTCUSD.P"));
  EXPECT_EQ(which(), (std::vector<std::string>{"BTCUSD.P", "EURUSD"}));
  EXPECT_EQ(json::dump_line(which_all()),
            R"({"symbols": ["BTCUSD.P", "EURUSD"], "remote": {"BTCUSD.P": {"first": 3, "last": 0, "bars": 0, "counts": {}}}, "live_all": false})");
  EXPECT_TRUE(remote("btcusd.p"));
  EXPECT_FALSE(remote("EURUSD"));
  EXPECT_FALSE(remote(""));
  EXPECT_TRUE(watches_any());
  EXPECT_EQ(asked().size(), 1u) << "a copy not signed in asks without a cookie, once";
  EXPECT_EQ(header(asked()[0], "cookie"), "<none>");

  // A list one short of WHICH_KEEP old is still used. The forced request below starts the period
  // again, and at exactly WHICH_KEEP after it the list is stale.
  now += WHICH_KEEP - 1;
  which();
  EXPECT_EQ(asked().size(), 1u);
  which(true);
  EXPECT_EQ(asked().size(), 2u) << "fresh asks again";
  now += WHICH_KEEP;
  which();
  EXPECT_EQ(asked().size(), 3u);

  // The host down for the same session: no Live offered, the rows kept.
  host_->script(Object{{"/api/instruments", Object{{"status", 503}}}});
  // The two results part here: symbols empties because Live cannot be served, while remote keeps
  // describing markets that are known only from the host.
  EXPECT_TRUE(which(true).empty());
  EXPECT_EQ(json::dump_line(which_all(true)),
            R"({"symbols": [], "remote": {"BTCUSD.P": {"first": 3, "last": 0, "bars": 0, "counts": {}}}, "live_all": false})");
  EXPECT_TRUE(remote("BTCUSD.P"));
  // Signing in: the kept list stops counting at once.
  sign_in("tok");
  // The list was fetched without a token and does not belong to the new session, so it is ignored
  // even before the host is asked again.
  EXPECT_FALSE(remote("BTCUSD.P"));
  EXPECT_FALSE(watches_any());
  // The host still answers 503, and this session has no earlier rows to fall back on.
  EXPECT_TRUE(which().empty());
  EXPECT_EQ(json::dump_line(which_all()), R"({"symbols": [], "remote": {}, "live_all": false})");
  host_->script(Object{{"/api/instruments", Object{{"body", R"({"live_all": true, "instruments": []})"}}}});
  // Asks without being forced and with the clock unmoved, so a failed answer is not kept for the
  // period as a good one is.
  EXPECT_TRUE(which().empty());
  // live_all alone is enough, even with no instrument listed.
  EXPECT_TRUE(watches_any());
  EXPECT_EQ(header(asked().back(), "cookie"), "cv_session=tok");
  host_->script(Object{{"/api/instruments", Object{{"body", "not json"}}}});
  EXPECT_TRUE(which(true).empty());
  EXPECT_TRUE(watches_any()) << "a 200 that is not JSON counts as no answer";
}

TEST_F(LiveFeedTest, TheSessionFileReadsAsAnObjectOrNothing) {
  // The third text holds a valid object, but the byte order mark in front makes it unreadable. All
  // four read as signed out and none throws.
  for (const char* text : {"[1]", "{broken", "\xEF\xBB\xBF{\"token\": \"x\"}", "7"}) {
    sandbox::spit(account::_token_path(), text);
    EXPECT_TRUE(account::_held().empty()) << text;
    EXPECT_EQ(_token(), "");
  }
  sign_in("abc");
  EXPECT_EQ(_token(), "abc");
}

TEST_F(LiveFeedTest, LiveMinutesAskedAndAnswered) {
  host_->script(Object{{"/api/live", Object{{"body", R"({"filled": true, "extra": [1]})"}}}});
  // The symbol is upper-cased and cut to 32 characters: the 40-character one ends at "012345".
  // Letters outside ASCII are accepted and percent-encoded, while a dash, a space, an empty name
  // or one of punctuation only is refused with 404. A since that is not a whole number from 0 up
  // is sent as 0.
  struct Case {
    const char* symbol;
    const char* since;
    int status;
    const char* query;  // as the host was asked, "" when not asked
  } cases[] = {
      {"eurusd", "12", 200, "/api/live?symbol=EURUSD&since=12"},
      {"EURUSD", "1.5", 200, "/api/live?symbol=EURUSD&since=0"},
      {"EURUSD", "-4", 200, "/api/live?symbol=EURUSD&since=0"},
      {"EURUSD", "", 200, "/api/live?symbol=EURUSD&since=0"},
      {"btcusd.p", "x", 200, "/api/live?symbol=BTCUSD.P&since=0"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCD", "1", 200, "/api/live?symbol=ABCDEFGHIJKLMNOPQRSTUVWXYZ012345&since=1"},
      {"\xd8\xb3\xda\xa9\xd9\x87", "1", 200, "/api/live?symbol=%D8%B3%DA%A9%D9%87&since=1"},
      {"EUR-USD", "1", 404, ""},
      {"", "1", 404, ""},
      {"._.", "1", 404, ""},
      {"EUR USD", "1", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol);
    // Resets the count, so that an empty asked() proves the refused symbol never reached the host.
    use(host_);
    auto [status, body] = live(c.symbol, c.since);
    EXPECT_EQ(status, c.status);
    json::Array r = asked();
    if (*c.query) {
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(path(r[0]), c.query);
      // The host's object is passed on whole, including fields the client does not know.
      EXPECT_EQ(json::dump_line(body), R"({"filled": true, "extra": [1]})");
    } else {
      EXPECT_TRUE(r.empty());
      EXPECT_EQ(json::dump_line(body), R"({"error": "Live prices are not available right now."})");
    }
  }
  // Far too long to show a user: the status 401 is kept but the text is replaced by NOT_NOW, while
  // the short "Slow down." passes through.
  const std::string long_error = "{\"error\": \"" + std::string(400, 'e') + "\"}";
  // A 200 whose body is not an object becomes 503, so a caller never gets success without data.
  struct Answer {
    Object plan;
    int status;
    std::string error;
  } answers[] = {
      {Object{{"body", "[]"}}, 503, std::string(NOT_NOW)},
      {Object{{"body", ""}}, 503, std::string(NOT_NOW)},
      {Object{{"status", 401}, {"body", long_error}}, 401, std::string(NOT_NOW)},
      {Object{{"status", 429}, {"body", R"({"error": "Slow down."})"}}, 429, "Slow down."},
      {Object{{"size", int64_t(MOST) + 1}}, 502, std::string(NOT_NOW)},
  };
  for (const Answer& a : answers) {
    host_->script(Object{{"/api/live", a.plan}});
    auto [status, body] = live("EURUSD", "0");
    EXPECT_EQ(status, a.status);
    EXPECT_EQ(body.find("error")->as_string(), a.error);
  }
  ::setenv("CORVANE_WEB", "http://127.0.0.1:1", 1);
  _reset_web();
  // _ask reports 0 for an unreachable host; live() turns that into 503, a status it can hand on.
  EXPECT_EQ(live("EURUSD", "0").first, 503);
}

TEST_F(LiveFeedTest, BarsRateAndFundingOfMarketsReadFromTheHost) {
  const Object stamps{{"/api/funding", Object{{"body", R"({"stamps": [[1, 0.5], [2], {"a": 1}, ["3", "0.25"], [4.9, 1e-4, 8], ["x", 1]]})"}}}};
  host_->script(Object{{"/api/bars", Object{{"size", 30}}},
                       {"/api/rate", Object{{"body", R"({"rate": "0.25", "exact": true, "via": ")" + std::string(40, 'v') + R"(", "at": 9})"}}},
                       {"/api/funding", Object{{"body", R"({"stamps": [[1, 0.5], [2], {"a": 1}, ["3", "0.25"], [4.9, 1e-4, 8], ["x", 1]]})"}}}});
  // Only known parameters are passed on, in a fixed order whatever order they came in, so "secret"
  // never leaves the machine.
  BarsAnswer b = bars({{"symbol", "btcusd.p"}, {"limit", "5"}, {"tf", "M1"}, {"secret", "no"}});
  EXPECT_EQ(b.status, 200);
  // The bars body is handed on as it came, without being parsed: thirty x's are not JSON and still
  // pass.
  EXPECT_EQ(b.body, std::string(30, 'x'));
  EXPECT_EQ(path(asked().back()), "/api/bars?symbol=BTCUSD.P&tf=M1&limit=5");
  EXPECT_EQ(bars({{"symbol", "a-b"}}).status, 404);

  auto r = rate("eurusdabc", "12");
  ASSERT_TRUE(r);
  // The quote is cut to 8 letters and via to 32, the text "0.25" becomes a number, and "host":
  // true is added to mark where the rate came from.
  EXPECT_EQ(json::dump_line(*r), R"({"quote": "EURUSDAB", "rate": 0.25, "exact": true, "via": ")" + std::string(32, 'v') + R"(", "at": 9, "host": true})");
  EXPECT_EQ(path(asked().back()), "/api/rate?quote=EURUSDAB&at=12");
  std::size_t n = asked().size();
  EXPECT_FALSE(rate("EUR1", "1"));
  EXPECT_FALSE(rate("EU R", "1"));
  EXPECT_FALSE(rate("EUR", "1.5"));
  EXPECT_EQ(asked().size(), n) << "nothing asked for a quote or moment that does not read";
  // A rate is used only when exact is the boolean true and the rate is finite and not zero. The
  // rest give no rate rather than a doubtful one.
  for (const char* body : {R"({"rate": 1, "exact": 1})", R"({"rate": 0, "exact": true})", R"({"rate": "inf", "exact": true})",
                           R"({"exact": true})"}) {
    host_->script(Object{{"/api/rate", Object{{"body", body}}}});
    EXPECT_FALSE(rate("EUR", "1")) << body;
  }

  host_->script(stamps);
  auto f = funding("btcusd.p");
  ASSERT_TRUE(f);
  // Pairs are read leniently, one by one. [2], the object and "x" are dropped; "3" and "0.25" are
  // read from text; 4.9 is cut to 4 and the extra 8 is ignored.
  EXPECT_EQ(json::dump_line(*f), "[[1, 0.5], [3, 0.25], [4, 0.0001]]");
  // Stamps that are not a list give no answer at all, which is not the same as an empty list of
  // funding.
  host_->script(Object{{"/api/funding", Object{{"body", R"({"stamps": {}})"}}}, {"/api/bars", Object{{"status", 429}}}});
  EXPECT_FALSE(funding("BTCUSD.P"));
  EXPECT_EQ(bars({{"symbol", "X"}}).status, 429);
  EXPECT_EQ(bars({{"symbol", "X"}}).error, std::string(NOT_NOW));
}

}  // namespace
}  // namespace pelorin::livefeed
