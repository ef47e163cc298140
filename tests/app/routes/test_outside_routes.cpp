// The prop rule book and chat-program rows of the route table.
#include "routes_fixture.hpp"
#include "scripts/mt5.hpp"

namespace pelorin::routes_test {
namespace {

using OutsideRoutes = RoutesTest;

std::string preset_line(const char* id, const char* firm, const char* phases) {
  return std::string(R"({"id": ")") + id + R"(", "firm": ")" + firm +
         R"(", "plan": "", "checked": "2026-09", "leverage": 100, "phases": )" + phases +
         R"(, "dailyLoss": {"percent": 0.05, "of": "dayStartBalance"}, )"
         R"("maxLoss": {"percent": 0.12, "of": "initialBalance", "trailing": false}, "floating": null, )"
         R"("consistency": 0, "newsMinutes": 2, "weekend": true, "dayOffsetMin": 120, "daySummer": "eu"})";
}

TEST_F(OutsideRoutes, PropsAnswersTheBookAsTabledToEitherMethod) {
  const std::string book =
      R"({"checked": "2026-09", "sizes": [5000, 10000, 25000, 50000, 100000, 200000], "presets": [)" +
      preset_line("sgb-a", "Two phases, with a deadline",
                  R"([{"target": 0.08, "days": 30, "minDays": 5}, {"target": 0.05, "days": 60, "minDays": 5}])") +
      ", " +
      preset_line("sgb-b", "Two phases, no deadline",
                  R"([{"target": 0.1, "days": 0, "minDays": 3}, {"target": 0.05, "days": 0, "minDays": 3}])") +
      "]}";
  for (const char* method : {"GET", "POST"}) {
    Reply r = call(method, "/api/props", method == std::string("POST") ? R"([1, 2])" : "");
    ASSERT_EQ(r.status, 200) << method << " " << r.body;
    EXPECT_EQ(json::dump_line(json::parse(r.body)), book) << method;
  }
}

TEST_F(OutsideRoutes, AppsAreKnownButNotOnThisComputer) {
  // A desktop without a handler for either scheme, whatever this machine has.
  spit(dir() + "/bin/xdg-mime", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(dir() + "/bin/xdg-mime", std::filesystem::perms::owner_all);
  const std::string keep_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir() + "/bin:" + keep_path).c_str(), 1);
  struct PutBack {
    std::string p;
    ~PutBack() { ::setenv("PATH", p.c_str(), 1); }
  } put_back{keep_path};
  for (const char* method : {"GET", "POST"}) {
    Reply r = call(method, "/api/apps", method == std::string("POST") ? "{}" : "");
    ASSERT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, R"({"telegram": false, "whatsapp": false})");
  }
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"", 200, R"({"ok": false, "error": "not a program this offers"})"},
      {"not json", 200, R"({"ok": false, "error": "not a program this offers"})"},
      {R"({"app": null})", 200, R"({"ok": false, "error": "not a program this offers"})"},
      {R"({"app": "signal"})", 200, R"({"ok": false, "error": "not a program this offers"})"},
      {R"({"app": " Telegram "})", 200, R"({"ok": false, "error": "that program is not on this computer"})"},
      {R"({"app": "WHATSAPP"})", 200, R"({"ok": false, "error": "that program is not on this computer"})"},
      {R"({"app": 5})", 400, R"({"error": "That was not readable."})"},
      {R"(["telegram"])", 400, R"({"error": "That was not readable."})"},
  };
  for (const auto& c : cases) {
    Reply r = post("/api/openapp", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  Reply g = get("/api/openapp");
  EXPECT_EQ(g.status, 404);
  EXPECT_EQ(g.body, R"({"error": "not found"})");
}

TEST_F(OutsideRoutes, Mt5ExportReadsItsFieldsInOrder) {
  ::unsetenv("APPDATA");
  ::unsetenv("WINEPREFIX");
  keep("EURUSD", minutes(600, 3));  // 600, 660, 720
  struct Case {
    std::string body;
    int status;
    std::string said;  // the error (and what it names, after ": "), or the answer's bars and first
  } cases[] = {
      {R"({"symbol": "eurusd"})", 200, "3 600"},
      {R"({"symbol": "EURUSD", "tf": ""})", 200, "3 600"},
      {R"({"symbol": "EURUSD", "tf": "M60"})", 400, "that is not a timeframe"},
      {R"({"symbol": "EURUSD", "from": "660"})", 200, "2 660"},
      {R"({"symbol": "EURUSD", "from": 660.9})", 200, "2 660"},
      {R"({"symbol": "EURUSD", "from": true})", 400, "That was not readable."},
      {R"({"symbol": "EURUSD", "from": "1.5"})", 400, "That was not readable."},
      {R"({"symbol": "EURUSD", "from": 660, "to": 660})", 400, "no downloaded bars for that symbol and range"},
      {R"({"symbol": "EURUSD", "from": 600, "to": 720})", 200, "2 600"},
      {R"({"symbol": 5})", 400, "That was not readable."},
      {R"({"tf": "M60"})", 400, "not found: unknown instrument ''"},
      {R"({"symbol": "nope"})", 400, "not found: unknown instrument 'NOPE'"},
      {R"([])", 400, "That was not readable."},
  };
  for (const char* route : {"/api/mt5export", "/api/mt5send"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(route) + " " + c.body);
      Reply r = post(route, c.body);
      EXPECT_EQ(r.status, c.status) << r.body;
      json::Object o = object_of(r);
      if (c.status == 200)
        EXPECT_EQ(std::to_string(o["bars"].as_int()) + " " + std::to_string(o["first"].as_int()), c.said);
      else if (const json::Value* what = o.find("what"))
        EXPECT_EQ(error_of(r) + ": " + (what->is_string() ? what->as_string() : "?"), c.said);
      else
        EXPECT_EQ(error_of(r), c.said);
    }
  }
  Reply nobody = post("/api/mt5send", R"({"symbol": "EURUSD"})");
  EXPECT_EQ(keys_of(object_of(nobody)),
            (std::vector<std::string>{"dir", "csv", "script", "bars", "first", "last", "placed", "installed", "why"}));
  EXPECT_EQ(object_of(nobody)["why"].as_string(), mt5::NO_TERMINAL);
  const std::string appdata = dir() + "/appdata";
  std::filesystem::create_directories(appdata + "/MetaQuotes/Terminal/AAAA1111/MQL5");
  ::setenv("APPDATA", appdata.c_str(), 1);
  Reply gone = post("/api/mt5send", R"({"symbol": "EURUSD", "terminal": "BBBB"})");
  EXPECT_EQ(object_of(gone)["why"].as_string(), mt5::TERMINAL_GONE);
  ::unsetenv("APPDATA");
}

TEST_F(OutsideRoutes, Mt5MethodRulesAndTheLookingRows) {
  for (const char* route : {"/api/mt5export", "/api/mt5send", "/api/mt5open"}) {
    Reply r = get(route);
    EXPECT_EQ(r.status, 404) << route;
    EXPECT_EQ(r.body, R"({"error": "not found"})");
  }
  for (const char* method : {"GET", "POST"}) {
    Reply d = call(method, "/api/mt5diag", method == std::string("POST") ? "[1]" : "");
    ASSERT_EQ(d.status, 200) << method;
    EXPECT_EQ(keys_of(object_of(d)),
              (std::vector<std::string>{"version", "dir", "os", "writable", "folder_exists", "files", "terminals"}));
  }
  // No opener on PATH: the folder is still made and named, so the person can go there by hand.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir() + "/no-programs").c_str(), 1);
  Reply open = post("/api/mt5open");
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_EQ(open.status, 200);
  EXPECT_EQ(open.body, json::dump_line(json::Object{{"ok", false}, {"dir", mt5::export_dir()}, {"error", mt5::NO_OPENER}}));
  EXPECT_TRUE(std::filesystem::is_directory(mt5::export_dir()));
}

}  // namespace
}  // namespace pelorin::routes_test
