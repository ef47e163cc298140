// What the routes stand on: the conversion rate, the estimate and the offered list, the user
// folders and the reveal fence, and the free-space figures.
#include <unistd.h>

#include "download/fetch.hpp"
#include "routes_fixture.hpp"

namespace pelorin::routes_test {
namespace {

using PayloadsTest = RoutesTest;

constexpr int64_t DAY = 86400;
constexpr int64_t MIDNIGHT = 1616371200;  // 2021-03-22 00:00 UTC

BAR closing(int64_t t, int32_t c) { return BAR{uint32_t(t), c, c, c, c, 0, 1}; }

TEST_F(PayloadsTest, TheRateIsTheLastMinuteBeforeTheDayOfEitherPair) {
  // EURUSD: the 23:59 minute before the day and the 00:00 minute of the day itself.
  store::merge_m1("EURUSD", std::vector<BAR>{closing(MIDNIGHT - 60, 110000), closing(MIDNIGHT, 120000)});
  // USDJPY two days old; USDCHF 8 days old; GBPUSD exactly a week old.
  store::merge_m1("USDJPY", std::vector<BAR>{closing(MIDNIGHT - 2 * DAY, 109500)});
  store::merge_m1("USDCHF", std::vector<BAR>{closing(MIDNIGHT - 8 * DAY, 92000)});
  store::merge_m1("GBPUSD", std::vector<BAR>{closing(MIDNIGHT - 7 * DAY, 138000)});
  store::merge_m1("AUDUSD", std::vector<BAR>{closing(MIDNIGHT - 9 * DAY, 77000)});
  store::merge_m1("USDCAD", std::vector<BAR>{closing(MIDNIGHT - 9 * DAY, 125000)});
  struct Case {
    const char* quote;
    int64_t at;
    const char* answer;
  };
  const Case cases[] = {
      {"usd", 0, R"({"quote": "USD", "rate": 1.0, "exact": true, "via": ""})"},
      {"", 123, R"({"quote": "USD", "rate": 1.0, "exact": true, "via": ""})"},
      {"EUR", MIDNIGHT, R"({"quote": "EUR", "rate": 1.1, "exact": true, "via": "EURUSD", "at": 1616371140})"},
      {"eur", MIDNIGHT + DAY - 1, R"({"quote": "EUR", "rate": 1.1, "exact": true, "via": "EURUSD", "at": 1616371140})"},
      {"JPY", MIDNIGHT + 5, R"({"quote": "JPY", "rate": 0.0091324200913242, "exact": true, "via": "USDJPY", "at": 1616198400})"},
      {"GBP", MIDNIGHT, R"({"quote": "GBP", "rate": 1.3800000000000001, "exact": true, "via": "GBPUSD", "at": 1615766400})"},
      {"CHF", MIDNIGHT, R"({"quote": "CHF", "rate": 1.0, "exact": false, "via": "", "needs": "USDCHF", "at": 1615680000})"},
      {"AUD", MIDNIGHT, R"({"quote": "AUD", "rate": 1.0, "exact": false, "via": "", "needs": "AUDUSD", "at": 1615593600})"},
      {"CAD", MIDNIGHT, R"({"quote": "CAD", "rate": 1.0, "exact": false, "via": "", "needs": "USDCAD", "at": 1615593600})"},
      {"NZD", MIDNIGHT, R"({"quote": "NZD", "rate": 1.0, "exact": false, "via": "", "needs": "NZDUSD"})"},
      {"QQQ", MIDNIGHT, R"({"quote": "QQQ", "rate": 1.0, "exact": false, "via": "", "needs": "USDQQQ"})"},
      {"EUR", MIDNIGHT - 30, R"({"quote": "EUR", "rate": 1.0, "exact": false, "via": "", "needs": "EURUSD"})"},
      {"EUR", -1, R"({"quote": "EUR", "rate": 1.0, "exact": false, "via": "", "needs": "EURUSD"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.quote) + " " + std::to_string(c.at));
    EXPECT_EQ(json::dump_line(server::_rate(c.quote, c.at)), c.answer);
  }
}

TEST_F(PayloadsTest, TheEstimateCountsTheYearsOfADirectInstrument) {
  // 2024-06-15 12:00:00 UTC.
  server::_set_payload_clock([] { return 1718452800.0; });
  catalog::Instrument coin = catalog::get("BTCUSD");
  coin.first_year = 2024;
  coin.first_month = "2024-06";
  EXPECT_EQ(json::dump_line(server::_estimated(coin, 19.0)),
            R"({"bytes": 1900000, "bars": 52560, "first": 1704067200, "last": 1718452800})");
  coin.first_year = 2020;
  coin.first_month = "2020-03";
  coin.last_month = "2023-03";
  // 1 March 2020 to 28 March 2023: 1122 days.
  const double years = 1122 / 365.25;
  json::Object e = server::_estimated(coin, 19.0);
  EXPECT_EQ(e.find("bars")->as_int(), int64_t(525600 * years));
  EXPECT_EQ(e.find("bytes")->as_int(), int64_t(19.0 * 1000000 * years));
  EXPECT_EQ(e.find("first")->as_int(), 1577836800);  // 2020-01-01, not March
  EXPECT_EQ(e.find("last")->as_int(), 1718452800);
  coin.first_month = "";  // a last month without a first one is ignored
  EXPECT_EQ(server::_estimated(coin, 1.0).find("bars")->as_int(), int64_t(525600 * ((19889 - 18262) / 365.25)));
}

TEST_F(PayloadsTest, TheOfferedListNeverWaitsAndRetriesTwentySecondsAfterNothing) {
  {
    std::lock_guard<std::mutex> lock(server::_available_lock());
    server::_available().at = 0.0;
  }
  EXPECT_TRUE(server::available().empty());
  // The refresh runs on its own thread and, with no history server known, leaves an empty list
  // stale 20 seconds later.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> lock(server::_available_lock());
      if (!server::_available().fetching) break;
    }
    ::usleep(2000);
  }
  std::lock_guard<std::mutex> lock(server::_available_lock());
  const server::Available& a = server::_available();
  EXPECT_FALSE(a.fetching);
  EXPECT_TRUE(a.by_symbol.empty());
  const double now = double(std::time(nullptr));
  EXPECT_NEAR(a.at, now - (server::AVAILABLE_TTL - server::AVAILABLE_RETRY), 5.0);
}

TEST_F(PayloadsTest, TheDownloadedSetIsTheCatalogsFolders) {
  std::filesystem::create_directories(data() + "/EURUSD");
  std::filesystem::create_directories(data() + "/BTCUSD.P");
  std::filesystem::create_directories(data() + "/nothing");
  std::filesystem::create_directories(dir() + "/elsewhere");
  std::filesystem::create_symlink(dir() + "/elsewhere", data() + "/USDJPY");
  spit(data() + "/GBPUSD", "a file");
  auto got = server::_downloaded();
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()),
            (std::vector<std::string>{"BTCUSD.P", "EURUSD", "USDJPY"}));
  std::filesystem::remove_all(data());
  EXPECT_TRUE(server::_downloaded().empty());
}

TEST_F(PayloadsTest, FoldersComeInTheirOrderAndUnknownIdsAreRefused) {
  json::Array rows = server::_folders();
  ASSERT_EQ(rows.size(), 3u);
  const char* ids[] = {"shots", "export", "indicators"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(keys_of(rows[i].as_object()), (std::vector<std::string>{"id", "dir", "default", "moved", "there"}));
    EXPECT_EQ(rows[i].get("id")->as_string(), ids[i]);
    EXPECT_FALSE(rows[i].get("moved")->as_bool());
  }
  for (const char* bad : {"logs", "", "SHOTS"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(server::_folder_now(bad), core::Refusal);
    EXPECT_THROW(server::_move_folder(bad, "", true), core::Refusal);
    EXPECT_THROW(server::folder_to_open(bad), core::Refusal);
  }
  const std::string exp = server::folder_to_open("export");
  EXPECT_TRUE(std::filesystem::is_directory(exp));
  EXPECT_EQ(server::folder_to_open("export"), exp);
  const std::string moved = server::_move_folder("indicators", dir() + "/mine", true);
  EXPECT_EQ(moved, dir() + "/mine");
  EXPECT_TRUE(server::_folders()[2].get("moved")->as_bool());
  EXPECT_EQ(server::_move_folder("shots", "", true), paths::default_shot_dir());
  EXPECT_EQ(server::window_handle(), 0);
}

TEST_F(PayloadsTest, RevealOpensOnlyPicturesInsideTheScreenshotsFolder) {
  const std::string shots = dir() + "/shots";
  ASSERT_EQ(paths::set_shot_dir(shots), shots);
  spit(shots + "/a.PNG", "png");
  spit(shots + "/b.jpeg", "jpg");
  spit(shots + "/tool.js", "js");
  spit(dir() + "/outside.png", "png");
  std::filesystem::create_symlink(dir() + "/outside.png", shots + "/link.png");
  std::filesystem::create_directories(shots + "/sub");
  struct Case {
    std::string path;
    std::string answer;  // "!" + the refusal
  };
  const Case cases[] = {
      {"", ""},
      {shots, ""},
      {shots + "/", ""},
      {shots + "/./sub/..", ""},
      {shots + "/a.PNG", shots + "/a.PNG"},
      {shots + "/sub/../b.jpeg", shots + "/b.jpeg"},
      {shots + "/a.PNG:more", "!not a screenshot"},
      {shots + "/tool.js", "!not a screenshot"},
      {shots + "/sub", "!not a screenshot"},
      {shots + "/gone.png", "!no such screenshot"},
      {shots + "/link.png", "!outside the screenshots folder"},
      {shots + "/../outside.png", "!outside the screenshots folder"},
      {shots + "x/a.png", "!outside the screenshots folder"},
      {"//server/share/a.png", "!outside the screenshots folder"},
      {"~/shots/a.PNG", shots + "/a.PNG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string got;
    try {
      got = server::_revealable(c.path);
    } catch (const core::Refusal& r) {
      got = std::string("!") + r.what();
    }
    EXPECT_EQ(got, c.answer);
  }
}

TEST_F(PayloadsTest, FreeSpaceClimbsToAFolderThatExists) {
  EXPECT_EQ(fetch::_min_free_from(nullptr), 8 * fetch::GIB);
  EXPECT_EQ(fetch::_min_free_from("2"), 2 * fetch::GIB);
  EXPECT_EQ(fetch::_min_free_from(" 3 "), 3 * fetch::GIB);
  EXPECT_EQ(fetch::_min_free_from("1.5"), 8 * fetch::GIB);
  EXPECT_EQ(fetch::_min_free_from("lots"), 8 * fetch::GIB);
  EXPECT_EQ(fetch::_min_free_from(""), 8 * fetch::GIB);
  const int64_t here = fetch::free_space(dir());
  EXPECT_GT(here, 0);
  EXPECT_NEAR(double(fetch::free_space(dir() + "/not/made/yet")), double(here), 1e9);
  spit(dir() + "/plain", "x");
  EXPECT_NEAR(double(fetch::free_space(dir() + "/plain/below")), double(here), 1e9);
  EXPECT_NEAR(double(fetch::free_space()), double(here), 1e9);  // the store's drive
}

}  // namespace
}  // namespace pelorin::routes_test
