// The saved-run and journal rows of the route table.
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "routes_fixture.hpp"
#include "runs/sessionfiles_internal.hpp"
#include "app/runs/warm_paused.hpp"

namespace pelorin::routes_test {
namespace {

using SessionRoutes = RoutesTest;

std::string runs() { return paths::sessions_dir(); }

TEST_F(SessionRoutes, SaveListOpenAndDeleteOneRun) {
  Reply saved = post("/api/sessions", R"({"name": "run", "data": {"symbol": "EURUSD", "now": 1718100000}})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, R"({"ok": true, "name": "run"})");
  Reply again = post("/api/sessions", R"({"name": "Run", "data": {"symbol": "GBPUSD"}})");
  EXPECT_EQ(again.body, R"({"ok": true, "name": "run"})");

  Reply list = get("/api/sessions");
  ASSERT_EQ(list.status, 200);
  json::Object o = object_of(list);
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"sessions", "unreadable"}));
  ASSERT_EQ(o["sessions"].as_array().size(), 1u);
  EXPECT_EQ(keys_of(o["sessions"].as_array()[0].as_object()),
            (std::vector<std::string>{"name", "symbol", "time", "trades", "saved", "bytes"}));

  EXPECT_EQ(get("/api/sessions/RUN").body, R"({"symbol": "GBPUSD"})");
  EXPECT_EQ(get("/api/sessions/a%2Frun").status, 404) << "arun";
  EXPECT_EQ(get("/api/sessions/r/un").body, R"({"symbol": "GBPUSD"})");
  EXPECT_EQ(get("/api/sessions/..%5C..%5Crun").body, R"({"symbol": "GBPUSD"})");
  EXPECT_EQ(post("/api/sessions/run").body, R"({"ok": true})");
  EXPECT_EQ(post("/api/sessions/run").body, R"({"ok": false})");
  Reply gone = get("/api/sessions/run");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"error": "not found"})");
}

TEST_F(SessionRoutes, RefusalsAnswer400WithTheirSentence) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"POST", "/api/sessions", "[1]", "That was not readable."},
      {"POST", "/api/sessions", "not json", "a session needs a name"},
      {"POST", "/api/sessions", R"({"name": "x", "data": [1]})", "That was not readable."},
      {"POST", "/api/sessions", R"({"name": "x", "data": {"symbol": "X", "n": 12345678901234567}})", "That was not readable."},
      {"POST", "/api/sessions", R"({"name": "nul", "data": {"symbol": "X"}})",
       "Windows keeps that name for itself. Give the run another name."},
      {"GET", "/api/sessions/", "", "a session needs a name"},
      {"GET", "/api/sessions/..%2F..", "", "a session needs a name"},
      {"POST", "/api/sessions/", "", "a session needs a name"},
      {"GET", "/api/sessions/nul", "", "Windows keeps that name for itself. Give the run another name."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    Reply r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(runs() + "/x.json"));
}

TEST_F(SessionRoutes, AFolderOfThreeWithOneBadFileListsTwo) {
  std::filesystem::create_directories(runs());
  spit(runs() + "/a.json", R"({"symbol": "A"})");
  spit(runs() + "/b.json", R"({"symbol": "B"})");
  spit(runs() + "/c.json", R"({"symbol": )");
  json::Object o = object_of(get("/api/sessions"));
  EXPECT_EQ(o["sessions"].as_array().size(), 2u);
  EXPECT_EQ(o["unreadable"].as_int(), 1);
  Reply bad = get("/api/sessions/c");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(error_of(bad), "That saved session could not be read.");
}

TEST_F(SessionRoutes, TheJournalAnswersAnyMethodAndNoFolderWithoutLeft) {
  EXPECT_EQ(get("/api/journal").body, R"({"trades": [], "sessions": 0, "unreadable": 0})");
  EXPECT_EQ(post("/api/journal", "{}").body, R"({"trades": [], "sessions": 0, "unreadable": 0})");
  post("/api/sessions", R"({"name": "j", "data": {"symbol": "EURUSD", "account": {"closed": [
         {"ticket": 1, "side": 1, "lots": 0.1, "closeTime": 100}]}}})");
  json::Object o = object_of(post("/api/journal"));
  EXPECT_EQ(o["sessions"].as_int(), 1);
  EXPECT_EQ(o["left"].as_int(), 0);
  ASSERT_EQ(o["trades"].as_array().size(), 1u);
  EXPECT_EQ(o["trades"].as_array()[0].get("session")->as_string(), "j");
  EXPECT_EQ(get("/api/journal/").status, 404);
}

// The question which closed trades no saved run holds brings their keys and takes one flag each.
TEST_F(SessionRoutes, AJournalPostWithKeysAnswersWhichASavedRunHolds) {
  EXPECT_EQ(post("/api/journal", R"({"keys": ["a"]})").body, R"({"held": [false]})") << "no runs folder";
  post("/api/sessions", R"({"name": "j", "data": {"symbol": "EURUSD", "account": {"closed": [
         {"ticket": 1, "side": 1, "lots": 0.1, "openTime": 40, "open": 108000, "closeTime": 100, "run": "r"}]}}})");
  EXPECT_EQ(post("/api/journal", R"({"keys": ["40|100|108000|0.1|1|1|r", "40|100|108000|0.1|1|2|r", 5, "40|100|108000|0.1|1|1|r"]})").body,
            R"({"held": [true, false, false, true]})");
  EXPECT_EQ(post("/api/journal", R"({"keys": []})").body, R"({"held": []})");
  EXPECT_EQ(post("/api/journal", R"({"keys": null})").body.substr(0, 11), R"({"trades": )") << "no keys: the journal";
}

// Keys the page never sends are no question: refused, never answered with the whole journal.
TEST_F(SessionRoutes, MalformedKeysAreNotReadable) {
  post("/api/sessions", R"({"name": "j", "data": {"symbol": "EURUSD", "account": {"closed": [
         {"ticket": 1, "side": 1, "lots": 0.1, "closeTime": 100}]}}})");
  for (const char* body : {R"({"keys": "a"})", R"({"keys": {"a": 1}})", R"({"keys": 5})", R"({"keys": true})",
                           R"({"keys": [["|100||0.1|1|1|"]]})", R"({"keys": ["a", {"k": "a"}]})", R"({"keys": [[]]})"}) {
    SCOPED_TRACE(body);
    Reply r = post("/api/journal", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), "That was not readable.");
  }
}

// A body the reader cannot take is no question either: refused as wrong keys are, never
// answered with the whole journal; a body with no keys still asks for the journal.
TEST_F(SessionRoutes, AJournalPostThatDoesNotParseIsNotReadable) {
  post("/api/sessions", R"({"name": "j", "data": {"symbol": "EURUSD", "account": {"closed": [
         {"ticket": 1, "side": 1, "lots": 0.1, "closeTime": 100}]}}})");
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string starts;  // the answer's first characters
  };
  const Case cases[] = {
      {"cut short", R"({"keys": [)", 400, R"({"error": "That was not readable."})"},
      {"cut short in a key", R"({"keys": ["40|1)", 400, R"({"error": "That was not readable."})"},
      {"nested past the reader's depth",
       R"({"keys": )" + std::string(json::MAX_DEPTH, '[') + std::string(json::MAX_DEPTH, ']') + "}", 400,
       R"({"error": "That was not readable."})"},
      {"not JSON", "keys=a", 400, R"({"error": "That was not readable."})"},
      {"keys of the wrong kind", R"({"keys": 5})", 400, R"({"error": "That was not readable."})"},
      {"keys", R"({"keys": ["a"]})", 200, R"({"held": [false]})"},
      {"no keys", "{}", 200, R"({"trades": [{)"},
      {"no body", "", 200, R"({"trades": [{)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = post("/api/journal", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.substr(0, c.starts.size()), c.starts);
  }
}

// The page's first question after a start may come while the saved runs are still being read
// ahead, and a run may be saved meanwhile: the answers are those of the files as they are.
TEST_F(SessionRoutes, RequestsWhileTheRunsAreReadAheadAreAnsweredFromTheFilesAsTheyAre) {
  auto run = [](const std::string& name, int ticket) {
    return R"({"name": ")" + name + R"(", "data": {"symbol": "EURUSD", "account": {"closed": [{"ticket": )" +
           std::to_string(ticket) + R"(, "side": 1, "lots": 0.1, "openTime": 40, "closeTime": 100}]}}})";
  };
  for (int i = 1; i <= 4; ++i) ASSERT_EQ(post("/api/sessions", run("r" + std::to_string(i), i)).status, 200);
  sessionfiles::_forget_caches();
  PausedWarmUp ahead(2);
  EXPECT_TRUE(ahead.held()) << "the warm-up came to its stop";
  const std::string asked = R"({"keys": ["40|100||0.1|1|1|", "40|100||0.1|1|4|", "40|100||0.1|1|90|"]})";
  EXPECT_EQ(post("/api/journal", asked).body, R"({"held": [true, true, false]})");
  ASSERT_EQ(post("/api/sessions", run("r1", 90)).status, 200) << "r1 saved again, now with ticket 90";
  EXPECT_EQ(post("/api/journal", asked).body, R"({"held": [false, true, true]})");
  ahead.finish();
  EXPECT_EQ(post("/api/journal", asked).body, R"({"held": [false, true, true]})");
  json::Object list = object_of(get("/api/sessions"));
  EXPECT_EQ(list["sessions"].as_array().size(), 4u);
  EXPECT_EQ(list["unreadable"].as_int(), 0);
}

TEST_F(SessionRoutes, TheLongestNameInChineseIsSavedAndOpened) {
  std::string stem;
  for (int i = 0; i < 80; ++i) stem += "\u4e2d";
  const std::string body = json::dump_line(json::Object{{"name", stem}, {"data", json::parse(R"({"symbol": "X"})")}});
  Reply saved = post("/api/sessions", body);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(object_of(saved)["name"].as_string(), stem);
  std::string escaped;
  for (unsigned char c : stem) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    escaped += hex;
  }
  EXPECT_EQ(get("/api/sessions/" + escaped).body, R"({"symbol": "X"})");
}

TEST_F(SessionRoutes, TheRouteSavesUnderTheRoomOfTwoGibibytes) {
  EXPECT_EQ(server::SESSIONS_ROOM, 2147483648ULL);
  std::filesystem::create_directories(runs());
  for (int i = 0; i < 2000; ++i) spit(runs() + "/r" + std::to_string(i) + ".json", R"({"symbol": "X"})");
  Reply r = post("/api/sessions", R"({"name": "new", "data": {"symbol": "X"}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "Your saved sessions are full. Remove some old ones to keep new ones.");
  EXPECT_EQ(post("/api/sessions", R"({"name": "R5", "data": {"symbol": "Y"}})").body, R"({"ok": true, "name": "r5"})");
}

}  // namespace
}  // namespace pelorin::routes_test
