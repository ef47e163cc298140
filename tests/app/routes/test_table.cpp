// The route table: exact routes, the method rule, decoded paths, the query's first values, bodies
// that do not read, and the rows of families not in this build.
#include "download/fetch.hpp"
#include "routes_fixture.hpp"

namespace pelorin::routes_test {
namespace {

using TableTest = RoutesTest;

// The method is part of the match: a known route asked with the wrong method gets the same 404 and
// body as an unknown one.
TEST_F(TableTest, RoutesAreExactAndCaseSensitive) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
  };
  const Case missing[] = {
      {"upper case", "GET", "/api/LOG"},
      {"trailing slash", "GET", "/api/log/"},
      {"nothing after /api/", "GET", "/api/"},
      {"POST-only row asked with GET", "GET", "/api/log/report"},
      {"POST-only wipe asked with GET", "GET", "/api/log/wipe"},
      {"POST-only family not built, asked with GET", "GET", "/api/download/cancel"},
      {"HEAD of a POST-only row", "HEAD", "/api/setfolder"},
      {"unknown route", "POST", "/api/nothing-here"},
  };
  for (const auto& c : missing) {
    SCOPED_TRACE(c.name);
    Reply r = call(c.method, c.target);
    EXPECT_EQ(r.status, 404);
    // An answer to HEAD carries no body, so only its status can be checked.
    if (std::string(c.method) != "HEAD") {
      EXPECT_EQ(r.body, R"({"error": "not found"})");
    }
  }
}

TEST_F(TableTest, TheTableHoldsEverySixtyEightRowsInOrder) {
  const auto& rows = server::routes::_table();
  // This has to stop the test when it fails, because the lines below index up to 67. Adding or
  // removing a row means changing this count and the positions below.
  ASSERT_EQ(rows.size(), 68u);
  EXPECT_EQ(rows.front().route, "log");
  // Indexes start at zero and the orders at one, so order 31 is index 30.
  EXPECT_EQ(rows[30].route, "config");  // order 31
  EXPECT_EQ(rows[43].route, "prefs");   // order 44
  EXPECT_TRUE(rows[65].prefix && rows[66].prefix);
  EXPECT_EQ(rows[67].route, "savefile");  // order 68
}

TEST_F(TableTest, APostOfARouteWithoutAPostBranchAnswersLikeTheGet) {
  Reply g = get("/api/funding?symbol=BTCUSD.P");
  // An array is refused with 400 by routes that read a body, so a 200 here shows that the body was
  // not looked at.
  Reply p = post("/api/funding?symbol=BTCUSD.P", "[1, 2]");
  ASSERT_EQ(g.status, 200);
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.body, g.body);
}

TEST_F(TableTest, HeadRunsTheGetBranchAndSendsNoBody) {
  Reply h = head("/api/config");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "");
  EXPECT_EQ(h.header("Content-Type"), "application/json; charset=utf-8");
  // The heartbeat's time in the payload changes its length from one answer to the next.
  EXPECT_GT(std::atoi(h.header("Content-Length").c_str()), 100);
}

TEST_F(TableTest, AnEncodedSlashIsDecodedBeforeTheRouteIsCompared) {
  Reply r = post("/api/log%2Freport", R"({"text": "from an encoded path"})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string path = object_of(r).find("path")->as_string();
  // Reading the report back proves that log/report itself ran, and not only that some route
  // answered 200.
  EXPECT_NE(slurp(path).find("from an encoded path"), std::string::npos);
}

TEST_F(TableTest, TheQueryGivesTheFirstValueAndDropsEmptyOnes) {
  // Twenty rows are more than either number asked for below, so the size of the answer tells which
  // of the two was used.
  for (int i = 0; i < 20; ++i) log::info("test", "row " + std::to_string(i));
  Reply twice = get("/api/log?lines=5&lines=9");
  ASSERT_EQ(twice.status, 200);
  EXPECT_EQ(object_of(twice).find("events")->as_array().size(), 5u);
  // An empty value is no value: the default 400 lines, so every row comes back.
  Reply empty = get("/api/log?lines=");
  // At least and not exactly twenty, since the log may hold other rows as well.
  EXPECT_GE(object_of(empty).find("events")->as_array().size(), 20u);
}

TEST_F(TableTest, BodiesThatAreJsonButNotObjectsAreRefusedWhereABodyIsRead) {
  for (const char* target : {"/api/log", "/api/log/report", "/api/faults/setting", "/api/config", "/api/prefs",
                             "/api/shotdir"}) {
    SCOPED_TRACE(target);
    // The body parses as JSON, so what is refused is its shape: these routes need an object at the
    // top.
    Reply r = post(target, "[1, 2]");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error": "That was not readable."})");
  }
  // log/wipe reads no body.
  Reply w = post("/api/log/wipe", "[1, 2]");
  EXPECT_EQ(w.status, 200) << w.body;
}

TEST_F(TableTest, ConfigWithABodyThatIsNotJsonChangesNothing) {
  Reply before = get("/api/config");
  Reply r = post("/api/config", "proxy=http://a:b@c:1&language=xx");
  // Text that is no JSON at all passes as an empty change and gets 200, while the JSON array in
  // the test above gets 400 from this same route.
  ASSERT_EQ(r.status, 200) << r.body;
  json::Object o = object_of(r);
  EXPECT_EQ(o.find("proxy")->as_string(), "");
  EXPECT_EQ(o.find("language")->as_string(), "");
  // No settings file was made either, so the request did not even save defaults.
  EXPECT_FALSE(o.find("config_exists")->as_bool());
  EXPECT_EQ(keys_of(o), keys_of(object_of(before)));
}

TEST_F(TableTest, PrefsWithABodyThatIsNotJsonIsRefusedAndKeepsThePreferences) {
  // Something has to be stored first, or the check at the end could not tell kept preferences from
  // lost ones.
  ASSERT_EQ(post("/api/prefs", R"({"prefs": {"a": "1"}})").status, 200);
  // The bodies are form text, JSON cut off in the middle, and bytes that are not UTF-8.
  for (const char* body : {"prefs=", "{\"prefs\": {", "\xff\xfe"}) {
    SCOPED_TRACE(body);
    Reply r = post("/api/prefs", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), "That was not readable.");
  }
  EXPECT_EQ(json::dump_line(paths::prefs()), R"({"a": "1"})");
}

// Every family of the table is built now: no row is left to the stand-in that refuses in a
// family's place.
TEST_F(TableTest, EveryFamilyIsBuiltAndNoRowRefusesInItsPlace) {
  for (const auto& row : server::routes::_table()) {
    SCOPED_TRACE(std::string(row.route));
    // Only the handlers' addresses are compared; no handler is run.
    EXPECT_NE(row.branch, &server::routes::_not_yet);
  }
}

TEST_F(TableTest, AliveMarksTheHeartbeatAndOnlyOneMeansClosing) {
  // The heartbeat is shared by the whole process, so marks left by earlier tests must be cleared
  // before "seen" means anything.
  server::_reset_heartbeat();
  EXPECT_EQ(get("/api/alive").body, R"({"ok": true})");
  EXPECT_TRUE(server::heartbeat().seen);
  EXPECT_FALSE(server::heartbeat().closed);
  // Just the value 1 counts as closing; "true" is taken as an ordinary sign of life.
  EXPECT_EQ(get("/api/alive?closing=true").body, R"({"ok": true})");
  EXPECT_FALSE(server::heartbeat().closed);
  EXPECT_EQ(post("/api/alive?closing=1").body, R"({"ok": true})");
  EXPECT_TRUE(server::heartbeat().closed);
  get("/api/config");  // any request that follows clears it
  EXPECT_FALSE(server::heartbeat().closed);
}

// The same rules are checked over a real socket: a known route, a route in the wrong case, and a
// question about a job that was never started.
TEST_F(TableTest, ThroughARealServerWithCurl) {
  server::testing::LiveServer srv;
  Reply r = server::testing::curl(srv.base() + "/api/config");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(object_of(r).find("version")->as_string(), std::string(version::VERSION));
  Reply no = server::testing::curl(srv.base() + "/api/Config");
  EXPECT_EQ(no.status, 404);
  Reply job = server::testing::curl(srv.base() + "/api/update?job=1");
  EXPECT_EQ(job.status, 200);
  EXPECT_EQ(object_of(job).find("message")->as_string(), std::string(fetch::STOPPED_SAID));
}

}  // namespace
}  // namespace pelorin::routes_test
