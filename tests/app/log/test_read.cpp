// Reading the log back, report files and wiping.
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "log_fixture.hpp"

using namespace pelorin;
using pelorin::testing::slurp;
using pelorin::testing::spit;

namespace {
class LogRead : public pelorin::testing::LogDir {
 protected:
  void write_rows(const std::string& name, int from, int count) {
    std::filesystem::create_directories(logs());
    std::string text;
    for (int i = from; i < from + count; ++i) text += "{\"n\": " + std::to_string(i) + "}\n";
    spit(logs() + "/" + name, text);
  }
  static int64_t n_of(const json::Value& v) { return v.get("n")->as_int(); }
};
}  // namespace

TEST_F(LogRead, NoLogReadsAsNothing) { EXPECT_TRUE(log::tail().empty()); }

TEST_F(LogRead, TheTailRunsAcrossTheRolledFiles) {
  write_rows("app.log.1", 1, 300);
  write_rows("app.log", 301, 100);
  auto all = log::tail(400);
  ASSERT_EQ(all.size(), 400u);
  EXPECT_EQ(n_of(all.front()), 1);
  EXPECT_EQ(n_of(all.back()), 400);
  auto last = log::tail(50);
  ASSERT_EQ(last.size(), 50u);
  EXPECT_EQ(n_of(last.front()), 351);
  EXPECT_EQ(log::tail().size(), 400u);  // 400 by default
}

TEST_F(LogRead, OlderFilesComeFirstAndAMissingOneIsPassedOver) {
  write_rows("app.log.3", 1, 2);
  write_rows("app.log.1", 3, 2);
  write_rows("app.log", 5, 1);
  auto all = log::tail(10);
  std::vector<int64_t> ns;
  for (auto& v : all) ns.push_back(n_of(v));
  EXPECT_EQ(ns, (std::vector<int64_t>{1, 2, 3, 4, 5}));
}

TEST_F(LogRead, OddLinesBecomePlaceholdersOrNothing) {
  std::filesystem::create_directories(logs());
  spit(log::path(),
       "{\"n\": 1}\r\n   \n\n{\"n\": 2, \"x\": NaN}\rnot json\n{\"n\": 3, \"s\": \"a\xFF" "b\"}\n\t{\"n\": 4}  ");
  auto all = log::tail();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(n_of(all[0]), 1);
  EXPECT_TRUE(all[1].get("x")->is_null());
  EXPECT_EQ(json::dump_line(all[2]), R"({"lvl": "warn", "area": "log", "msg": "a line that would not parse"})");
  EXPECT_EQ(all[3].get("s")->as_string(), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(n_of(all[4]), 4);
}

TEST_F(LogRead, TheWritersOwnRowsReadBack) {
  log::info("t", "one", {{"x", 1}});
  log::warn("t", "two");
  auto all = log::tail();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].get("d")->get("x")->as_int(), 1);
  EXPECT_EQ(all[1].get("msg")->as_string(), "two");
}

TEST_F(LogRead, ReportsOfOneSecondGetNumberedNames) {
  std::string first = log::write_report("key AAAA-BBBB-CCCC\nline two\n");
  EXPECT_TRUE(std::regex_match(std::filesystem::path(first).filename().string(),
                               std::regex(R"(report-\d{8}-\d{6}\.txt)")));
  EXPECT_EQ(std::filesystem::path(first).parent_path().string(), logs());
  EXPECT_EQ(slurp(first), "key <key>\nline two\n");  // line feeds stay line feeds
  auto r = log::tail();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].get("area")->as_string(), "report");
  EXPECT_EQ(r[0].get("msg")->as_string(), "a report was written");
  EXPECT_EQ(r[0].get("d")->get("file")->as_string(), std::filesystem::path(first).filename().string());

  // The same second, taken: the next names carry -2, -3.
  std::string stem = std::filesystem::path(first).stem().string();
  std::string second = log::write_report("b");
  std::string third = log::write_report("c");
  if (std::filesystem::path(second).stem().string().substr(0, stem.size()) == stem) {
    EXPECT_EQ(std::filesystem::path(second).filename().string(), stem + "-2.txt");
    EXPECT_EQ(std::filesystem::path(third).filename().string(), stem + "-3.txt");
  }
}

TEST_F(LogRead, TwoThreadsWritingReportsAtOnceNeverShareAFile) {
  std::vector<std::thread> ts;
  std::vector<std::string> paths(8);
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { paths[i] = log::write_report("r" + std::to_string(i)); });
  for (auto& t : ts) t.join();
  std::set<std::string> distinct(paths.begin(), paths.end());
  EXPECT_EQ(distinct.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(slurp(paths[i]), "r" + std::to_string(i));
}

TEST_F(LogRead, AReportWhereNoFolderCanBeMadeFailsWithTheDisksError) {
  spit(dir_ + "/plain", "x");
  ::setenv("CORVANE_DATA", (dir_ + "/plain").c_str(), 1);
  try {
    log::write_report("x");
    FAIL() << "no failure";
  } catch (const core::OsError& e) {
    EXPECT_NE(e.err(), 0);
  }
}

TEST_F(LogRead, ThePlainOsErrorSaysOnlyItsText) {
  log::PlainOsError e("too many reports in one second");
  EXPECT_STREQ(e.what(), "too many reports in one second");
  EXPECT_EQ(e.err(), 0);
}

TEST_F(LogRead, WipingTakesTheLogAndReportsAndLeavesTheRest) {
  for (const char* n : {"app.log", "app.log.1", "app.log.2", "app.log.3", "report-20240102-030405.txt",
                        "report-20240102-030405-12.txt", "running.json", "sent.json", "Report-20240102-030405.txt",
                        "report-20240102-030405.txt.bak", "report-2024010-030405.txt", "notes.txt"}) {
    std::filesystem::create_directories(logs());
    spit(logs() + "/" + n, "x");
  }
  std::filesystem::create_directories(logs() + "/report-20240102-030406.txt");  // a folder is passed over
  EXPECT_EQ(log::wipe(), 6);
  std::set<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(logs())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"running.json", "sent.json", "Report-20240102-030405.txt",
                                          "report-20240102-030405.txt.bak", "report-2024010-030405.txt",
                                          "notes.txt", "report-20240102-030406.txt"}));
  log::info("t", "after");  // a new app.log
  EXPECT_EQ(log::tail().size(), 1u);
}

TEST_F(LogRead, WipingAMissingFolderAnswersNought) { EXPECT_EQ(log::wipe(), 0); }
