// The HistData readers: the page scanner and the token form, the year and the year in progress
// against a local stand-in of the site (pages, the form post, zip archives made by Python's
// zipfile), and the CSV rows with the site's New York clock.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/civil.hpp"
#include "fakes/market_suite.hpp"
#include "sources/histdata.hpp"
#include "sources/net_internal.hpp"

namespace pelorin::sources::histdata {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

Date ymd(int y, unsigned m, unsigned d) { return {year(y), month(m), day(d)}; }
// Seconds since 1970 for the date and time as given, with no zone shift. 10 January 2024 at 12:00
// is day 19732, so 19732 * 86400 + 43200 = 1704888000. Expected values below are built on it.
int64_t utc(int y, unsigned m, unsigned d, int hh, int mi) {
  return int64_t(sys_days(ymd(y, m, d)).time_since_epoch().count()) * 86400 + hh * 3600 + mi * 60;
}
// One CSV line on the site's clock.
std::string row(int y, int m, int d, int hh, int mi, const char* price = "2021.910", int ss = 0) {
  // The date parts are plain ints and nothing here checks them, so a test can write 31 April or
  // hour 24. The price is text and goes into the line digit for digit, the same for open, high,
  // low and close.
  char b[128];
  std::snprintf(b, sizeof b, "%04d%02d%02d %02d%02d%02d;%s;%s;%s;%s;0\n", y, m, d, hh, mi, ss, price, price, price, price);
  return b;
}
// A download page as the site writes it: the form of hidden inputs.
std::string page(const std::string& tk, const std::string& extra = "", const std::string& date = "2024") {
  // In each input the id comes before the value, the order the scanner needs. One date fills both
  // date fields and the link text, and extra lands inside the form after the known inputs.
  return "<!DOCTYPE html><html><head><title>HistData</title></head><body>\n"
         "<form id=\"file_down\" name=\"file_down\" target=\"_blank\" method=\"POST\" action=\"get.php\">\n"
         "<input type=\"hidden\" name=\"tk\" id=\"tk\" value=\"" + tk + "\" />\n"
         "<input type=\"hidden\" name=\"date\" id=\"date\" value=\"" + date + "\" />\n"
         "<input type=\"hidden\" name=\"datemonth\" id=\"datemonth\" value=\"" + date + "\" />\n"
         "<input type=\"hidden\" name=\"platform\" id=\"platform\" value=\"ASCII\" />\n"
         "<input type=\"hidden\" name=\"timeframe\" id=\"timeframe\" value=\"M1\" />\n"
         "<input type=\"hidden\" name=\"fxpair\" id=\"fxpair\" value=\"XAUUSD\" />\n" + extra +
         "</form><a id=\"a_file\" href=\"javascript:return true;\">HISTDATA_COM_ASCII_XAUUSD_M1" + date + ".zip</a>"
         "</body></html>";
}
// Takes the first match. A missing field gives "<absent>", so it can't be mistaken for a field
// that is there with an empty value.
std::string value_of(const Form& f, std::string_view name) {
  for (auto& [k, v] : f)
    if (k == name) return v;
  return "<absent>";
}

// ---- the page ----------------------------------------------------------------------------------

TEST(HistdataPage, InputsAreFoundByIdThenValue) {
  struct Case {
    const char* name;
    std::string html;
    std::string tk;  // "<absent>" when not seen
  } cases[] = {
      {"the site's own form", page("abc123"), "abc123"},
      {"capitals everywhere", "<INPUT TYPE=\"hidden\" NAME=\"tk\" ID=\"TK\" VALUE=\"Zz9\">", "Zz9"},
      {"single quotes and blanks around =", "<input id = 'tk'  value= 'q-1' >", "q-1"},
      {"mixed quotes", "<input id=\"tk' value='x\">", "x"},
      {"a > inside the value", "<input id=\"tk\" value=\"a>b\">", "a>b"},
      {"an empty value", "<input id=\"tk\" value=\"\">", ""},
      {"value before id is not seen", "<input value=\"v\" id=\"tk\">", "<absent>"},
      {"an id that is not letters", "<input id=\"tk1\" value=\"v\">", "<absent>"},
      {"unquoted attributes", "<input id=tk value=v>", "<absent>"},
      {"id and value in different tags", "<input id=\"tk\"><input value=\"v\">", "<absent>"},
      {"the later of two inputs wins", "<input id=\"tk\" value=\"one\"><input id=\"TK\" value=\"two\">", "two"},
      {"a tag cut off at the end", "<input id=\"tk\" value=\"never closed", "<absent>"},
      {"UTF-8 kept as it is", "<input id=\"tk\" value=\"\xd9\xbe\xdb\x8c\">", "\xd9\xbe\xdb\x8c"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = "<absent>";
    // The loop overwrites got, so with two matches the last one counts. The key is compared in
    // lower case, which also checks that ID="TK" comes back as "tk".
    for (auto& [k, v] : _inputs(c.html))
      if (k == "tk") got = v;
    EXPECT_EQ(got, c.tk);
  }
}

TEST(HistdataPage, TheSixFieldsInOrderWithTheirDefaults) {
  // The page here offers only two inputs. The missing date falls back to the year asked for, while
  // datemonth is present but empty and must stay empty: a default fills only what the page leaves
  // out.
  Form f = _form_fields("<input id=\"tk\" value=\"t0k\"><input id=\"datemonth\" value=\"\">", "xauusd", 2021);
  ASSERT_EQ(f.size(), 6u);
  // The order matters as well as the set, since the post body lists the fields in this same order.
  for (std::size_t i = 0; i < f.size(); ++i) EXPECT_EQ(f[i].first, _FIELDS[i]);
  EXPECT_EQ(value_of(f, "tk"), "t0k");
  EXPECT_EQ(value_of(f, "date"), "2021");
  EXPECT_EQ(value_of(f, "datemonth"), "");
  EXPECT_EQ(value_of(f, "platform"), "ASCII");
  EXPECT_EQ(value_of(f, "timeframe"), "M1");
  EXPECT_EQ(value_of(f, "fxpair"), "XAUUSD");
  // A value on the page wins over the year passed in, so date is 202403 and not 2024.
  Form g = _form_fields(page("tok", "", "202403"), "xauusd", 2024);
  EXPECT_EQ(value_of(g, "date"), "202403");
  // A blank becomes a plus, reserved signs become percent codes, and é becomes two codes because
  // it is two bytes in UTF-8.
  EXPECT_EQ(_encode({{"tk", "a b&c=d/é"}, {"date", "2024"}}), "tk=a+b%26c%3Dd%2F%C3%A9&date=2024");
}

TEST(HistdataPage, NoTokenInputAndAnEmptyTokenAreToldApart) {
  try {
    _form_fields("<html><body>Please complete the security check</body></html>", "xauusd", 2024);
    // Without this line a call that returned normally would pass the test, as the checks sit in
    // the catch block.
    ADD_FAILURE() << "no failure";
  } catch (const core::WrongAnswer& e) {
    EXPECT_STREQ(e.what(), "histdata: the answer is not the download page");
  }
  try {
    // The tk input is there with nothing in it, which must raise NoToken. WrongAnswer is caught
    // first, so the test would also fail if NoToken were ever made a kind of WrongAnswer.
    _form_fields(page(""), "xauusd", 2024);
    ADD_FAILURE() << "no failure";
  } catch (const core::WrongAnswer&) {
    ADD_FAILURE() << "an empty token is the year in progress, not a wrong page";
  } catch (const NoToken& e) {
    EXPECT_STREQ(e.what(), "histdata: download token not found on the page");
  }
}

// ---- the clock ---------------------------------------------------------------------------------

TEST(HistdataClock, TheEuropeanDatesOnANewYorkOffset) {
  struct Case {
    int y, m, d, hh, mi;
    // Hours to add to the file's clock to reach UTC. The step falls at 02:00 on that clock: on 31
    // March 01:59 becomes 06:59 UTC but 02:00 becomes 06:00, so UTC times step back there. On 27
    // October they jump from 05:59 to 07:00.
    int add_hours;
  } cases[] = {
      {2024, 1, 10, 12, 0, 5},   {2024, 7, 10, 12, 0, 4},                              // winter, summer
      {2024, 3, 29, 16, 59, 5},  {2024, 3, 31, 17, 0, 4},                              // spring change
      {2024, 10, 25, 16, 59, 4}, {2024, 10, 27, 17, 0, 5},                             // autumn change
      {2024, 3, 15, 12, 0, 5},   {2024, 11, 1, 12, 0, 5},                              // US rules would say 4
      {2024, 3, 31, 1, 59, 5},   {2024, 3, 31, 2, 0, 4},  {2024, 10, 27, 1, 59, 4}, {2024, 10, 27, 2, 0, 5},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.m) + "/" + std::to_string(c.d) + " " + std::to_string(c.hh) + ":" + std::to_string(c.mi));
    // No archive year is passed, so the year filter plays no part here.
    auto bars = _parse_csv(row(c.y, c.m, c.d, c.hh, c.mi), 0.001);
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(int64_t(bars[0].t), utc(c.y, unsigned(c.m), unsigned(c.d), c.hh, c.mi) + c.add_hours * 3600);
  }
  // The last argument is the weekday, where 6 is Sunday: 29 March and 25 October 2026 are both
  // Sundays.
  EXPECT_EQ(_last_weekday(2026, 3, 6), 29);
  EXPECT_EQ(_last_weekday(2026, 10, 6), 25);
  // The two ends are given on the file's own clock, not in UTC, so they compare directly with a
  // row's time before any shift.
  EXPECT_EQ(dst_window(2024), std::make_pair(utc(2024, 3, 31, 2, 0), utc(2024, 10, 27, 2, 0)));
}

// One time a day, at noon, is converted for 2000 to 2105. Noon lies past the 02:00 step, so a
// whole-day comparison is enough for the model; the minutes around the step are covered by the
// test above.
TEST(HistdataClock, AgreesWithTheCalendarLibraryEveryDayOfTheSitesRange) {
  // The naive model: the standard library's calendar names the last Sundays.
  std::vector<int64_t> local;
  std::vector<int64_t> want;
  for (sys_days d = sys_days(ymd(2000, 1, 1)); d < sys_days(ymd(2106, 1, 1)); d += days(1)) {
    Date x(d);
    sys_days start = sys_days(year_month_weekday_last(x.year(), March, weekday_last(Sunday)));
    sys_days end = sys_days(year_month_weekday_last(x.year(), October, weekday_last(Sunday)));
    int64_t t = int64_t(d.time_since_epoch().count()) * 86400 + 12 * 3600;
    local.push_back(t);
    // The range is half open: the March Sunday already has the summer offset at noon, and the
    // October Sunday is back on the winter one.
    want.push_back(t + (d >= start && d < end ? EDT : EST));
    EXPECT_EQ(pelorin::core::days_from_civil(int(x.year()), int(unsigned(x.month())), int(unsigned(x.day()))),
              d.time_since_epoch().count());
  }
  // The whole list goes through in one call, so the result must hold its order and length across
  // every change of year.
  EXPECT_EQ(_to_utc(local), want);
  EXPECT_TRUE(_to_utc({}).empty());
}

// ---- rows --------------------------------------------------------------------------------------

TEST(HistdataRows, LinesAreKeptOrSkippedOneByOne) {
  struct Case {
    const char* name;
    std::string line;
    // Whether the line adds a bar to the good row put before it.
    bool kept;
  } cases[] = {
      {"29 February of a leap year", row(2024, 2, 29, 10, 0), true},
      {"29 February of another year", row(2023, 2, 29, 10, 0), false},
      {"31 April", row(2024, 4, 31, 10, 0), false},
      {"month 13", row(2024, 13, 1, 10, 0), false},
      {"hour 24", row(2024, 1, 2, 24, 0), false},
      {"before 2000", row(1999, 12, 31, 10, 0), false},
      {"a nan close", "20240102 100000;1.0;1.0;1.0;nan;0\n", false},
      {"five fields", "20240102 100000;1.0;1.0;1.0;1.0\n", false},
      {"seven fields", "20240102 100000;1.0;1.0;1.0;1.0;0;0\n", false},
      {"too short", "20240102 1000;1;1;1;1\n", false},
      {"letters in the stamp", "2024O102 100000;1.0;1.0;1.0;1.0;0\n", false},
      {"a CR before the LF", "20240102 100000;1.0;1.0;1.0;1.0;0\r\n", true},
      {"another year than the archive's", row(2023, 12, 31, 23, 59), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A good row goes first because a text with no readable line at all raises WrongAnswer. With
    // it, a skipped line shows as one bar and a kept line as two.
    std::string text = row(2024, 1, 2, 9, 0) + c.line;
    // The year 2024 is passed, which is what drops the otherwise valid row of 31 December 2023.
    EXPECT_EQ(_parse_csv(text, 0.001, 2024).size(), c.kept ? 2u : 1u);
  }
  // Without a year, a row of any year is read.
  EXPECT_EQ(_parse_csv(row(2023, 12, 31, 23, 59), 0.001).size(), 1u);
}

TEST(HistdataRows, BarsInFileOrderScaledWithoutSpreadOrVolume) {
  // The later minute is written first, so a reader that sorted its bars would fail. Both prices
  // are exact in binary, which makes 2.25 / 0.5 and 2.75 / 0.5 true halves for the rounding check.
  std::string text = row(2024, 1, 10, 12, 0, "2.25", 59) + row(2024, 1, 10, 11, 59, "2.75");
  auto bars = _parse_csv(text, 0.5);
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_EQ(int64_t(bars[0].t), utc(2024, 1, 10, 17, 0));  // its seconds ignored
  EXPECT_EQ(int64_t(bars[1].t), utc(2024, 1, 10, 16, 59));
  EXPECT_EQ(bars[0].o, 4);  // 4.5 rounds half to even
  EXPECT_EQ(bars[1].c, 6);  // 5.5 too
  EXPECT_EQ(bars[0].sp, 0u);
  EXPECT_EQ(bars[0].v, 0u);
}

TEST(HistdataRows, AnEmptyFileIsEmptyAndAPageIsAWrongAnswer) {
  EXPECT_TRUE(_parse_csv("", 0.001).empty());
  // Blank lines don't count as unreadable ones: a text of only line ends is an empty result, not a
  // wrong answer.
  EXPECT_TRUE(_parse_csv("\n \r\n", 0.001).empty());
  try {
    _parse_csv("<!DOCTYPE html><html><body>Maintenance</body></html>\n", 0.001);
    ADD_FAILURE() << "no failure";
  } catch (const core::WrongAnswer& e) {
    EXPECT_STREQ(e.what(), "histdata: no line of the csv could be read");
  }
  // 99999999 / 0.00001 is 9999999900000 steps. Such a price refuses the whole text, where a
  // malformed row would just be skipped.
  EXPECT_THROW(_parse_csv(row(2024, 1, 2, 9, 0, "99999999"), 0.00001), core::Refusal);
}

// ---- the site ----------------------------------------------------------------------------------

class HistdataTest : public fakes::MarketSuite<HistdataTest> {
 public:
  static constexpr const char* SOURCE = "histdata";

 protected:
  void SetUp() override {
    MarketSuite::SetUp();
    // From here PAGE and POST build their addresses on the fake server, so this has to come before
    // any fetch.
    set_site(fake_->base());
  }
  void TearDown() override {
    // The site and the date are set through free functions and would outlast the test, so both are
    // put back before the base class tears down.
    set_site("");
    _set_today({});
    MarketSuite::TearDown();
  }
  // The page of `pair` for a year ("2024") or a month ("2024/3").
  static void put_page(const std::string& pair, const std::string& when, const std::string& html) {
    // A month such as "2024/3" needs a folder 2024 beside the file 2024.html, hence the
    // directories made from the parent path.
    std::string path = *www_ + "/pages/ascii/1-minute-bar-quotes/" + pair + "/" + when + ".html";
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before a request can ask for it.
    std::ofstream(path) << html;
  }
  // The archive is named after the token, so the tk value posted decides which file comes back.
  static std::string archive(const std::string& tk) { return *www_ + "/archives/" + tk + ".zip"; }
  json::Array asked() const {
    auto all = fake_->requests();
    // Skips the first before_ entries of the fake's request log, leaving the later ones in order.
    return {all.begin() + long(before_), all.end()};
  }
};

TEST(HistdataAddress, TheSitesPaths) {
  // Clears any local address, so the checks see the public one. No request is sent.
  set_site("");
  EXPECT_EQ(PAGE("xauusd", 2024),
            "https://www.histdata.com/download-free-forex-historical-data/?/ascii/1-minute-bar-quotes/xauusd/2024");
  EXPECT_EQ(PAGE_MONTH("eurusd", 2025, 3),
            "https://www.histdata.com/download-free-forex-historical-data/?/ascii/1-minute-bar-quotes/eurusd/2025/3");
  EXPECT_EQ(POST(), "https://www.histdata.com/get.php");
}

TEST_F(HistdataTest, ACompletedYearIsOnePageAndOnePost) {
  put_page("xauusd", "2023", page("tok2023", "", "2023"));
  // The text member comes first under the same stem, so taking the first member would fail. The
  // capital .CSV must be accepted, as the lower-case names in later tests are.
  plan().zip(archive("tok2023"), {{"DAT_ASCII_XAUUSD_M1_2023.txt", "notes"},
                                  {"DAT_ASCII_XAUUSD_M1_2023.CSV",
                                   row(2023, 1, 2, 18, 0) + row(2023, 1, 2, 18, 1) + row(2022, 12, 30, 16, 59)}})
      .make();
  auto bars = fetch_year("xauusd", 2023, 0.001);
  ASSERT_EQ(bars.size(), 2u);  // the 2022 row dropped
  EXPECT_EQ(int64_t(bars[0].t), utc(2023, 1, 2, 23, 0));
  auto got = asked();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].get("method")->as_string(), "GET");
  EXPECT_EQ(got[0].get("path")->as_string(), "/download-free-forex-historical-data/?/ascii/1-minute-bar-quotes/xauusd/2023");
  EXPECT_EQ(got[1].get("method")->as_string(), "POST");
  EXPECT_EQ(got[1].get("path")->as_string(), "/get.php");
  // The post names the year's page as its referer, so the address must be the very one fetched
  // before.
  EXPECT_EQ(got[1].get("referer")->as_string(), PAGE("xauusd", 2023));
  EXPECT_EQ(got[1].get("content_type")->as_string(), "application/x-www-form-urlencoded");
  EXPECT_EQ(got[1].get("user_agent")->as_string(), net::USER_AGENT);
  EXPECT_EQ(got[1].get("body")->as_string(),
            "tk=tok2023&date=2023&datemonth=2023&platform=ASCII&timeframe=M1&fxpair=XAUUSD");
}

TEST_F(HistdataTest, TheYearInProgressArrivesMonthByMonth) {
  // The fixed date decides how far the months go: with 14 March, months 1 to 3 are asked for.
  _set_today([] { return ymd(2024, 3, 14); });
  put_page("eurusd", "2024", page(""));  // the year page carries an empty token
  put_page("eurusd", "2024/1", page("e1"));
  // February's page is missing (404): skipped.
  put_page("eurusd", "2024/3", page("e3"));
  plan().zip(archive("e1"), {{"a.csv", row(2024, 1, 2, 9, 0) + row(2024, 1, 31, 16, 59)}})
      .zip(archive("e3"), {{"a.csv", row(2024, 3, 1, 9, 0)}})
      .make();
  auto bars = fetch_year("eurusd", 2024, 0.00001);
  // Two bars from January and one from March, joined in month order; the missing February doesn't
  // end the run.
  ASSERT_EQ(bars.size(), 3u);
  EXPECT_EQ(int64_t(bars[0].t), utc(2024, 1, 2, 14, 0));
  EXPECT_EQ(int64_t(bars[2].t), utc(2024, 3, 1, 14, 0));
  std::vector<std::string> pages;
  // Only the GETs are gathered, since each month with a token also sends a post.
  for (auto& r : asked())
    if (r.get("method")->as_string() == "GET") pages.push_back(r.get("path")->as_string());
  const std::string p = "/download-free-forex-historical-data/?/ascii/1-minute-bar-quotes/eurusd/2024";
  EXPECT_EQ(pages, (std::vector<std::string>{p, p + "/1", p + "/2", p + "/3"}));  // April and later never
}

TEST_F(HistdataTest, AMonthWithAnEmptyTokenIsSkippedAndNoMonthAtAllIsNothingPublished) {
  _set_today([] { return ymd(2024, 2, 10); });
  // The year page and January have empty tokens, so the one bar can come only from February.
  put_page("gbpusd", "2024", page(""));
  put_page("gbpusd", "2024/1", page(""));
  put_page("gbpusd", "2024/2", page("g2"));
  plan().zip(archive("g2"), {{"a.csv", row(2024, 2, 5, 9, 0)}}).make();
  EXPECT_EQ(fetch_year("gbpusd", 2024, 0.00001).size(), 1u);

  put_page("gbpusd", "2025", page(""));  // a year still ahead
  // Counted after the 2024 fetch, so the later check measures the 2025 call alone. With the date
  // in February 2024, no month of 2025 has begun and none is asked for.
  const std::size_t n = asked().size();
  try {
    fetch_year("gbpusd", 2025, 0.00001);
    ADD_FAILURE() << "no failure";
  } catch (const core::NotFound& e) {
    EXPECT_STREQ(e.what(), "gbpusd 2025: nothing published yet");
  }
  EXPECT_EQ(asked().size(), n + 1);  // the year page only
}

TEST_F(HistdataTest, AnswersThatAreNotTheFileAreWrongAnswers) {
  // No archive is made for this token, so the page reads well and the failure comes only at the
  // post.
  put_page("usdjpy", "2022", page("nosuchtoken", "", "2022"));  // the post answers an HTML page
  put_page("usdjpy", "2021", "<html><body>Checking your browser...</body></html>");
  put_page("usdjpy", "2020", page("nocsv", "", "2020"));
  plan().zip(archive("nocsv"), {{"readme.txt", "nothing here"}}).make();
  struct Case {
    int year;
    std::string text;
  } cases[] = {
      {2022, PAGE("usdjpy", 2022) + ": the answer is not an archive"},
      {2021, "histdata: the answer is not the download page"},
      {2020, PAGE("usdjpy", 2020) + ": the archive holds no csv"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.year);
    try {
      fetch_year("usdjpy", c.year, 0.001);
      ADD_FAILURE() << "no failure";
    } catch (const core::NotFound&) {
      ADD_FAILURE() << "a wrong answer must never read as an empty year";
    } catch (const core::WrongAnswer& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  EXPECT_THROW(fetch_year("usdjpy", 2019, 0.001), core::NotFound);  // the year page is 404
}

}  // namespace
}  // namespace pelorin::sources::histdata
