// The page's events into the one log, reading it back with its clamp, reports, wiping and the
// fault-report switch.
#include "routes_fixture.hpp"

namespace pelorin::routes_test {
namespace {

using LogRoutesTest = RoutesTest;

// The rows the page wrote, oldest first.
std::vector<json::Object> page_rows() {
  std::vector<json::Object> out;
  // Asks for 4000 rows, the most the log route returns too. Rows without a text "src" are passed
  // over, as are rows from other sources.
  for (const auto& r : log::tail(4000)) {
    const json::Value* src = r.get("src");
    if (src && src->is_string() && src->as_string() == "page") out.push_back(r.as_object());
  }
  return out;
}

std::string text_at(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v && v->is_string() ? v->as_string() : "<none>";
}

TEST_F(LogRoutesTest, EventFieldsMergeDIntoTheRowsOtherKeysAndRenameClashes) {
  struct Case {
    const char* name;
    const char* row;
    const char* fields;
  };
  // In the first case d gives area and k = 1, and the row then brings k = 2 and level. The row's k
  // wins over d's, so a single k with 2 remains. Names that belong to the log's own columns gain
  // an underscore, while lvl, area and msg at the top of the row are columns and yield no field.
  const Case cases[] = {
      {"d and the row's keys, clashes renamed, in order",
       R"({"msg": "m", "d": {"area": "a", "k": 1}, "k": 2, "level": "x"})", R"({"area_": "a", "k": 2, "level_": "x"})"},
      {"d not an object is one field named d", R"({"msg": "m", "d": 5})", R"({"d": 5})"},
      {"d null gives nothing", R"({"msg": "m", "d": null, "n": 3})", R"({"n": 3})"},
      {"the row's own columns never become fields", R"({"lvl": "warn", "area": "x", "msg": "y"})", R"({})"},
      {"source and msg inside d are renamed", R"({"d": {"source": "s", "msg": "q", "t": 1}})",
       R"({"source_": "s", "msg_": "q", "t": 1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Object row = json::parse(c.row).as_object();
    // Comparing the dumped line checks the order of the keys along with their values.
    EXPECT_EQ(json::dump_line(server::routes::_event_fields(row)), c.fields);
  }
}

TEST_F(LogRoutesTest, RowsThatAreNotObjectsAreSkippedButCounted) {
  // 1 and "x" leave no row in the log but still count, which makes three kept for one row written.
  Reply r = post("/api/log", R"({"events": [1, "x", {"lvl": "warn", "area": "chart", "msg": "slow"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"kept": 3})");
  auto rows = page_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(text_at(rows[0], "lvl"), "warn");
  EXPECT_EQ(text_at(rows[0], "area"), "chart");
  EXPECT_EQ(text_at(rows[0], "msg"), "slow");
}

TEST_F(LogRoutesTest, MissingColumnsTakeTheirDefaults) {
  // "level" is not "lvl", and an area inside d does not fill the column, so both columns fall
  // back: lvl to info and area to a question mark.
  ASSERT_EQ(post("/api/log", R"({"events": [{"msg": "m", "d": {"area": "a", "k": 1}, "k": 2, "level": "x"}]})").status,
            200);
  auto rows = page_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(text_at(rows[0], "lvl"), "info");
  EXPECT_EQ(text_at(rows[0], "area"), "?");
  EXPECT_EQ(text_at(rows[0], "msg"), "m");
  EXPECT_EQ(json::dump_line(*rows[0].find("d")), R"({"area_": "a", "k": 2, "level_": "x"})");
}

TEST_F(LogRoutesTest, EmptyEventsKeepNothingAndOtherShapesAreRefusedWhole) {
  // Empty or zero values, a missing list and a body that does not parse all count as no events and
  // answer 200. The next loop holds values with content in the wrong shape, and those answer 400.
  for (const char* body : {R"({})", R"({"events": {}})", R"({"events": null})", R"({"events": 0})",
                           R"({"events": ""})", R"({"events": []})", "not json at all"}) {
    SCOPED_TRACE(body);
    Reply r = post("/api/log", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"kept": 0})");
  }
  for (const char* body : {R"({"events": {"a": 1}})", R"({"events": "x"})", R"({"events": 7})"}) {
    SCOPED_TRACE(body);
    Reply r = post("/api/log", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), "That was not readable.");
  }
  // Checked once after both loops, so neither the empty bodies nor the refused ones may have
  // written a row.
  EXPECT_TRUE(page_rows().empty());
}

TEST_F(LogRoutesTest, AtMostFourHundredRowsAreTakenFromOneRequest) {
  std::string body = R"({"events": [)";
  // The std::string around the separator makes the + join text, since two bare literals cannot be
  // added. Row 0 gets no separator, which keeps the array valid JSON.
  for (int i = 0; i < 1000; ++i) body += std::string(i ? ", " : "") + R"({"msg": "r)" + std::to_string(i) + R"("})";
  body += "]}";
  Reply r = post("/api/log", body);
  // Of r0 to r999 the first 400 are taken and the rest are dropped, so the newest row in the log
  // is r399.
  EXPECT_EQ(r.body, R"({"kept": 400})");
  auto rows = page_rows();
  ASSERT_EQ(rows.size(), 400u);
  EXPECT_EQ(text_at(rows.back(), "msg"), "r399");
}

TEST_F(LogRoutesTest, LinesAreHeldBetweenOneAndFourThousand) {
  std::string lines;
  // 4100 rows are more than the upper bound, so a request for 99999 is cut to 4000 by the clamp
  // and not by the length of the file.
  for (int i = 0; i < 4100; ++i) lines += R"({"n": )" + std::to_string(i) + R"(, "src": "app", "lvl": "info", "msg": "row"})" "\n";
  spit(log::path(), lines);
  struct Case {
    const char* lines;
    size_t rows;
  };
  // Numbers are clamped: 0 and -5 give 1, and a number too long for 64 bits gives 4000.
  // Surrounding blanks and a plus sign are accepted. Text that is not a whole number, such as
  // "2.5" or nothing, gives the default of 400.
  const Case cases[] = {{"0", 1},        {"-5", 1},    {"1", 1},      {"7", 7},   {"%2012%20", 12}, {"%2B3", 3},
                        {"+4", 4},
                        {"99999", 4000}, {"abc", 400}, {"2.5", 400}, {"", 400}, {"99999999999999999999999", 4000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    Reply r = get(std::string("/api/log?lines=") + c.lines);
    ASSERT_EQ(r.status, 200);
    json::Object o = object_of(r);
    EXPECT_EQ(o.find("events")->as_array().size(), c.rows);
    EXPECT_EQ(o.find("file")->as_string(), log::path());
  }
}

TEST_F(LogRoutesTest, AReportIsWrittenBesideTheLog) {
  Reply r = post("/api/log/report", R"({"text": "what the page saw"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string path = object_of(r).find("path")->as_string();
  EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(log::path()).parent_path());
  EXPECT_EQ(slurp(path), "what the page saw");
  // An empty body is not refused here: it produces a report file with nothing in it.
  Reply empty = post("/api/log/report", "");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(slurp(object_of(empty).find("path")->as_string()), "");
}

TEST_F(LogRoutesTest, WipeAnswersHowManyFilesWent) {
  // The log line and the report make at least two files to remove. The count below is a lower
  // bound, so further files do not break it.
  log::info("x", "y");
  post("/api/log/report", R"({"text": "r"})");
  Reply r = post("/api/log/wipe");
  ASSERT_EQ(r.status, 200);
  EXPECT_GE(object_of(r).find("gone")->as_int(), 2);
  // Holds only if nothing writes to the log again between the wipe and this check.
  EXPECT_FALSE(std::filesystem::exists(log::path()));
}

TEST_F(LogRoutesTest, TheFaultSwitchTakesOnlyTrueOrFalse) {
  // Nothing is converted to a boolean: 1 and "true" are refused like a missing key or a body that
  // does not parse.
  for (const char* body : {R"({"on": 1})", R"({"on": "true"})", R"({})", "not json"}) {
    SCOPED_TRACE(body);
    Reply r = post("/api/faults/setting", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), "That was not readable.");
  }
  Reply off = post("/api/faults/setting", R"({"on": false})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.body, R"({"on": false})");
  Reply got = get("/api/faults/setting");
  json::Object o = object_of(got);
  EXPECT_FALSE(o.find("on")->as_bool());
  // The page gets the first eight characters of the installation id, not the whole of it.
  EXPECT_EQ(o.find("install")->as_string(), report::installation().substr(0, 8));
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"on", "install"}));
  EXPECT_EQ(post("/api/faults/setting", R"({"on": true})").body, R"({"on": true})");
}

}  // namespace
}  // namespace pelorin::routes_test
