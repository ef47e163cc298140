// The prop rule book and chat-program rows of the route table.
#include "routes_fixture.hpp"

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

}  // namespace
}  // namespace pelorin::routes_test
