// The Binance archive readers against a local stand-in of the archive serving zip files made by
// Python's zipfile: klines by month and by day, funding stamps, the measured price step.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>

#include "fakes/market_suite.hpp"
#include "sources/binance.hpp"
#include "sources/net_internal.hpp"
#include "store/catalog.hpp"

namespace pelorin::sources::binance {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;
using store::BAR;

// Tests reach other dates by adding days to this: + 31 * 86400 is 1 February, and + (31 + 29) *
// 86400 is 1 March, since 2024 is a leap year.
constexpr int64_t JAN_2024 = 1704067200;  // 2024-01-01 00:00 UTC

Date ymd(int y, unsigned m, unsigned d) { return {year(y), month(m), day(d)}; }

// A kline line: time, open, high, low, close, volume and the usual trailing fields.
std::string kline(int64_t t_ms, std::string_view o, std::string_view h, std::string_view l, std::string_view c,
                  std::string_view v = "1.0") {
  // The close time is the last millisecond of the minute, t_ms + 59999, which only makes sense for
  // a time in milliseconds. The microsecond test passes a larger t_ms and relies on the bar being
  // the same anyway.
  return std::to_string(t_ms) + "," + std::string(o) + "," + std::string(h) + "," + std::string(l) + "," +
         std::string(c) + "," + std::string(v) + "," + std::to_string(t_ms + 59999) + ",0,1,0,0,0\n";
}
// `n` minutes from `t0` (seconds), one per line, in milliseconds.
std::string minutes(int64_t t0, int n, int price = 100) {
  std::string out;
  // Each minute is flat at its own price, price + i, so a lost, repeated or swapped row shows in
  // the prices as well as in the times. With price 400 and n 3 the rows are 400, 401 and 402.
  for (int i = 0; i < n; ++i) {
    std::string p = std::to_string(price + i);
    out += kline((t0 + 60 * i) * 1000, p, p, p, p);
  }
  return out;
}
std::string spot_month(const std::string& sym, int y, int m) {
  char b[64];
  // Only the dated tail goes through the fixed buffer. The symbol is joined as a string, so its
  // length cannot cut the name short.
  std::snprintf(b, sizeof b, "-1m-%04d-%02d.zip", y, m);
  return "spot/monthly/klines/" + sym + "/1m/" + sym + b;
}
std::string spot_day(const std::string& sym, int y, int m, int d) {
  char b[64];
  std::snprintf(b, sizeof b, "-1m-%04d-%02d-%02d.zip", y, m, d);
  return "spot/daily/klines/" + sym + "/1m/" + sym + b;
}

// Points the readers at the fake server for the length of one test. The archive root and the
// current date are set through free functions and outlive the fixture object, so TearDown has to
// put both back.
class BinanceTest : public fakes::MarketSuite<BinanceTest> {
 public:
  static constexpr const char* SOURCE = "binance";

 protected:
  void SetUp() override {
    MarketSuite::SetUp();
    // Requests carry a leading /data that the files on disk do not: at("spot/x.zip") is asked for
    // as /data/spot/x.zip, which is why the expected paths in asked() begin with /data.
    set_root(fake_->base() + "/data");
  }
  void TearDown() override {
    // An empty root stands for the real archive, as the address test below shows. Without these
    // two resets a later test would inherit this server's address or a pinned date.
    set_root("");
    _set_today({});
    MarketSuite::TearDown();
  }
  static std::string at(const std::string& path) { return *www_ + "/" + path; }
  // The paths asked since this test began.
  std::vector<std::string> asked() const {
    // before_ is an offset into the server's whole list, so counts stay right when earlier tests
    // have made requests. The list is held in a variable so that both iterators come from the same
    // container.
    auto all = fake_->paths();
    return {all.begin() + long(before_), all.end()};
  }
};

// ---- the CSV -----------------------------------------------------------------------------------

TEST(BinanceCsv, MillisecondsAndMicrosecondsGiveTheSameSecond) {
  // The same instant written as 1704067200000 and as 1704067200000000. Nothing in the line names
  // the unit, so the parser has to tell it from the number itself.
  std::string ms = kline(JAN_2024 * 1000, "1", "2", "0.5", "1.5");
  std::string us = kline(JAN_2024 * 1000000, "1", "2", "0.5", "1.5");
  auto a = _parse_csv(ms, 0.5), b = _parse_csv(us, 0.5);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].t, uint32_t(JAN_2024));
  EXPECT_EQ(a[0], b[0]);
  // Prices are stored as whole steps of the point. With a point of 0.5, 1 becomes 2, 2 becomes 4,
  // 0.5 becomes 1 and 1.5 becomes 3.
  EXPECT_EQ(a[0].o, 2);
  EXPECT_EQ(a[0].h, 4);
  EXPECT_EQ(a[0].l, 1);
  EXPECT_EQ(a[0].c, 3);
  // A kline has no ask side, so the spread stays zero.
  EXPECT_EQ(a[0].sp, 0u);
}

TEST(BinanceCsv, HeaderRowIsSkippedWithOrWithout) {
  const std::string header = "open_time,open,high,low,close,volume,close_time,quote_volume,count,"
                             "taker_buy_volume,taker_buy_quote_volume,ignore\n";
  std::string body = minutes(JAN_2024, 3);
  EXPECT_EQ(_parse_csv(header + body, 1), _parse_csv(body, 1));
  EXPECT_EQ(_parse_csv(body, 1).size(), 3u);
  // A header alone, an empty text and blank lines all give an empty result and no error. The next
  // test covers the other side: lines that are there but yield no bar raise WrongAnswer.
  EXPECT_TRUE(_parse_csv(header, 1).empty());
  EXPECT_TRUE(_parse_csv("", 1).empty());
  EXPECT_TRUE(_parse_csv("\n\n  \n", 1).empty());
}

// A text with data lines that gives no bar at all is refused, so a wrong file cannot pass for a
// quiet month. The first case runs from 23:50 to 23:54 on 31 December, just before the span. In
// the last case one header is forgiven, as in the test above, but the second counts as an
// unreadable line.
TEST(BinanceCsv, NoUsableRowIsAWrongAnswer) {
  Span jan{JAN_2024, JAN_2024 + 31 * 86400};
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"every row outside its span", minutes(JAN_2024 - 600, 5)},
      {"every row unreadable", "1704067200000,x,1,1,1,1\n1704067260000,1,1,1\n"},
      {"two header rows", "a,b,c,d,e,f\nopen,high,low,close,volume,x\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      _parse_csv(c.text, 1, jan);
      // Reached only when the call above did not throw. Without it a parser that accepts the text
      // would pass the test unnoticed; the later try blocks use the same guard.
      ADD_FAILURE() << "no failure";
    } catch (const core::WrongAnswer& e) {
      EXPECT_STREQ(e.what(), "binance: no line of the csv could be read");
    }
  }
}

// A bad row is dropped by itself and its neighbours stay. The lowest accepted time is 1230000000
// itself, and 4294967296 is one more than a uint32_t can hold. Blanks, tabs and a CR around a
// number are tolerated, but a line that starts with a space is not.
TEST(BinanceCsv, RowsAreKeptOrDroppedOneByOne) {
  struct Case {
    const char* name;
    std::string line;
    bool kept;
  } cases[] = {
      {"one second before 1230000000", kline(1229999999LL * 1000, "1", "1", "1", "1"), false},
      {"at 1230000000", kline(1230000000LL * 1000, "1", "1", "1", "1"), true},
      {"at 4294967296", kline(4294967296LL * 1000, "1", "1", "1", "1"), false},
      {"nan open", kline(JAN_2024 * 1000, "nan", "1", "1", "1"), false},
      {"inf high", kline(JAN_2024 * 1000, "1", "inf", "1", "1"), false},
      {"nan volume", kline(JAN_2024 * 1000, "1", "1", "1", "1", "nan"), false},
      {"five fields", "1704067200000,1,1,1,1\n", false},
      {"blanks, tabs and CR around numbers", "1704067200000 ,\t1 , 1,1 ,1,\t2\r\n", true},
      {"a line beginning with a space", " 1704067200000,1,1,1,1,1\n", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A good row beside the case keeps the file from being refused as a whole.
    std::string text = kline((JAN_2024 + 3600) * 1000, "5", "5", "5", "5") + c.line;
    auto bars = _parse_csv(text, 1);
    // The good row at 01:00 is always counted, so 2 means the row under test was kept and 1 means
    // it was dropped.
    EXPECT_EQ(bars.size(), c.kept ? 2u : 1u);
  }
}

// Ties go to the even neighbour, so 2.5 gives 2 while 3.5 gives 4. Negative volumes become 0 and
// large ones stop at 4000000000, which still fits the uint32_t field. A volume that ends as 0 does
// not cost the bar, since each case must still return one.
TEST(BinanceCsv, VolumeIsRoundedHalfToEvenAndClipped) {
  std::pair<const char*, uint32_t> cases[] = {
      {"2.5", 2}, {"3.5", 4}, {"-1.2", 0}, {"5000000000", 4000000000u}, {"0.4", 0}, {"7", 7}};
  for (auto [text, want] : cases) {
    SCOPED_TRACE(text);
    auto bars = _parse_csv(kline(JAN_2024 * 1000, "1", "1", "1", "1", text), 1);
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(bars[0].v, want);
  }
}

TEST(BinanceCsv, PricesRoundHalfToEvenAndAPriceThatDoesNotFitIsRefused) {
  // All four prices are ties: 2.5 gives 2, 3.5 and 4.5 both give 4, and 1.5 gives 2. The low here
  // lies above the high and the row is still read, so the parser does not check that a candle is
  // consistent.
  auto bars = _parse_csv(kline(JAN_2024 * 1000, "2.5", "3.5", "4.5", "1.5"), 1);
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(bars[0].o, 2);
  EXPECT_EQ(bars[0].h, 4);
  EXPECT_EQ(bars[0].l, 4);
  EXPECT_EQ(bars[0].c, 2);
  EXPECT_THROW(_parse_csv(kline(JAN_2024 * 1000, "1", "1", "0.25", "1"), 1), core::Refusal);  // rounds to 0
  // 30000 at a point of 0.00001 is 3,000,000,000 steps, more than the 2,147,483,647 a signed
  // 32-bit integer holds. Unlike an unreadable row, a price that does not fit fails the whole
  // parse, because it means the point is wrong for this symbol.
  EXPECT_THROW(_parse_csv(kline(JAN_2024 * 1000, "1", "30000", "1", "1"), 0.00001), core::Refusal);
}

TEST(BinanceCsv, BarsComeInFileOrderWithRepeats) {
  // The parser neither sorts nor removes repeats: 00:02, 00:00 and 00:00 come back just so.
  // Callers that need order or unique times must see to it themselves.
  std::string text = minutes(JAN_2024 + 120, 1) + minutes(JAN_2024, 1) + minutes(JAN_2024, 1);
  auto bars = _parse_csv(text, 1);
  ASSERT_EQ(bars.size(), 3u);
  EXPECT_EQ(bars[0].t, uint32_t(JAN_2024 + 120));
  EXPECT_EQ(bars[1].t, uint32_t(JAN_2024));
  EXPECT_EQ(bars[2].t, uint32_t(JAN_2024));
}

// ---- spans, months and addresses ---------------------------------------------------------------

TEST(BinanceSpan, ADayAndAWholeCalendarMonth) {
  // A length of 1 is the single day, from its midnight to the next one; 5 January starts four days
  // after the first.
  EXPECT_EQ(_span(ymd(2024, 1, 5), 1), (Span{JAN_2024 + 4 * 86400, JAN_2024 + 5 * 86400}));
  // A length of 31 stands for the whole calendar month whatever its real length, so February 2024
  // comes out as 29 days and does not run on into March.
  Span feb = _span(ymd(2024, 2, 1), 31);
  EXPECT_EQ(feb.end - feb.start, 29 * 86400);
  Span jan = _span(ymd(2024, 1, 1), 31);
  EXPECT_EQ(jan, (Span{JAN_2024, JAN_2024 + 31 * 86400}));
}

TEST(BinanceMonths, FromTheMonthOfStartThroughTheMonthOfEnd) {
  using P = std::pair<int, int>;
  EXPECT_EQ(months_in(ymd(2023, 11, 20), ymd(2024, 2, 1)), (std::vector<P>{{2023, 11}, {2023, 12}, {2024, 1}, {2024, 2}}));
  EXPECT_TRUE(months_in(ymd(2024, 2, 1), ymd(2023, 11, 20)).empty());
  // Only year and month are compared. 31 March to 1 March runs backwards by day but stays within
  // one month, so that month is still returned, while a start in a later month gives nothing.
  EXPECT_EQ(months_in(ymd(2024, 3, 31), ymd(2024, 3, 1)), (std::vector<P>{{2024, 3}}));
}

TEST(BinanceAddress, TheArchivesPathsUnderTheRealRoot) {
  // This is a plain TEST without the fixture, so it selects the real root itself. It only builds
  // strings and sends no request.
  set_root("");
  EXPECT_EQ(_address(MARKETS.spot.month, "BTCUSDT", 2024, 1),
            "https://data.binance.vision/data/spot/monthly/klines/BTCUSDT/1m/BTCUSDT-1m-2024-01.zip");
  EXPECT_EQ(_address(MARKETS.perp.day, "ETHUSDT", 2023, 12, 5),
            "https://data.binance.vision/data/futures/um/daily/klines/ETHUSDT/1m/ETHUSDT-1m-2023-12-05.zip");
  EXPECT_EQ(_address(FUNDING_URL, "BTCUSDT", 2024, 2),
            "https://data.binance.vision/data/futures/um/monthly/fundingRate/BTCUSDT/BTCUSDT-fundingRate-2024-02.zip");
  // An unknown market name is a caller's mistake and raises invalid_argument, not one of the core
  // failures used for bad answers from the archive.
  EXPECT_THROW(MARKETS.of("margin"), std::invalid_argument);
}

// ---- the archive -------------------------------------------------------------------------------

TEST_F(BinanceTest, ArchivesAreOpenedOrRefusedInWords) {
  plan().zip(at("z/caps.zip"), {{"notes.txt", "hello"}, {"DATA.CSV", "capitals"}, {"other.csv", "second"}})
      .zip(at("z/nocsv.zip"), {{"notes.txt", "hello"}})
      .make();
  // The first member with a csv ending is taken, whatever its case: notes.txt is passed over,
  // DATA.CSV is chosen and other.csv is not looked at.
  EXPECT_EQ(_unzip(fakes::slurp(at("z/caps.zip")), "X"), "capitals");
  // The messages separate three situations. Text without the PK signature is no archive at all, a
  // readable zip may hold no csv, and bytes that start like a zip but cannot be read are damaged.
  // The leading X is the label given by the caller.
  struct Case {
    const char* name;
    std::string blob, text;
  } cases[] = {
      {"an HTML page", "<html>blocked</html>", "X: the answer is not an archive"},
      {"nothing", "", "X: the answer is not an archive"},
      {"no csv member", fakes::slurp(at("z/nocsv.zip")), "X: the archive holds no csv"},
      {"a damaged archive", "PK\x03\x04 this is no archive at all, only its first bytes", "X: the archive is damaged"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      _unzip(c.blob, "X");
      ADD_FAILURE() << "no failure";
    } catch (const core::WrongAnswer& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  // The damaged archive carries the zip reader's own words.
  try {
    _unzip("PK\x03\x04 junk", "X");
  } catch (const core::WrongAnswer& e) {
    // rethrow_if_nested throws only when an inner exception is attached, so this also fails if the
    // reader's own error was lost on the way.
    EXPECT_THROW(std::rethrow_if_nested(e), core::Failure);
  }
}

TEST_F(BinanceTest, AnArchiveThatOpensPastTheLimitIsAWrongAnswer) {
  // One byte over the limit, which the message gives as 268435456, or 256 * 1024 * 1024. The
  // smallest excess is enough to be refused.
  plan().zipbomb(at("z/bomb.zip"), "big.csv", net::UNZIP_MOST + 1).make();
  try {
    _unzip(fakes::slurp(at("z/bomb.zip")), "BTCUSDT 2024-01");
    ADD_FAILURE() << "no failure";
  } catch (const core::WrongAnswer& e) {
    EXPECT_STREQ(e.what(), "BTCUSDT 2024-01: the archive opens to more than 268435456 bytes");
  }
  fs::remove(at("z/bomb.zip"));
}

// ---- months and days ---------------------------------------------------------------------------

TEST_F(BinanceTest, AMonthlyArchiveIsOneRequest) {
  // 44640 is 31 * 24 * 60, every minute of January, so the last bar starts 60 seconds before
  // February does.
  plan().zip(at(spot_month("AAAUSDT", 2024, 1)), {{"AAAUSDT-1m-2024-01.csv", minutes(JAN_2024, 44640)}}).make();
  auto bars = fetch_month("AAAUSDT", 2024, 1, 1);
  EXPECT_EQ(bars.size(), 44640u);
  EXPECT_EQ(bars.front().t, uint32_t(JAN_2024));
  EXPECT_EQ(bars.back().t, uint32_t(JAN_2024 + 31 * 86400 - 60));
  EXPECT_EQ(asked(), std::vector<std::string>{"/data/spot/monthly/klines/AAAUSDT/1m/AAAUSDT-1m-2024-01.zip"});
  auto reqs = fake_->requests();
  EXPECT_EQ(reqs.back().get("user_agent")->as_string(), net::USER_AGENT);
}

TEST_F(BinanceTest, APerpetualMonthComesFromTheFuturesBookAndRowsOfOtherMonthsAreDropped) {
  std::string header = "open_time,open,high,low,close,volume,close_time,quote_volume,count,a,b,ignore\n";
  // The rows are 23:59 on 31 January, then 00:00 and 00:01 on 1 February. fetch_month filters by
  // the span of the month asked for, so only the last two remain.
  plan().zip(at("futures/um/monthly/klines/BBBUSDT/1m/BBBUSDT-1m-2024-02.zip"),
             {{"BBBUSDT-1m-2024-02.csv", header + minutes(JAN_2024 + 31 * 86400 - 60, 3)}})
      .make();
  auto bars = fetch_month("BBBUSDT", 2024, 2, 1, "perp");
  ASSERT_EQ(bars.size(), 2u);  // the last minute of January belongs to another file
  EXPECT_EQ(bars[0].t, uint32_t(JAN_2024 + 31 * 86400));
}

TEST_F(BinanceTest, AMissingMonthlyFileIsWalkedDayByDayUpToToday) {
  // Days 1 to 4 are published; day 5 is today and not yet there.
  fakes::Plan p = plan();
  // Day d of March starts 31 + 29 + d - 1 days after 1 January. Each day has three minutes priced
  // from 100 * d, so bars[9], the first bar of day 4, must open at 400 if the days were joined in
  // order.
  for (int d = 1; d <= 4; ++d)
    p.zip(at(spot_day("CCCUSDT", 2024, 3, d)),
          {{"c.csv", minutes(JAN_2024 + (31 + 29 + d - 1) * 86400LL, 3, 100 * d)}});
  p.make();
  // Pinning the date limits the walk: days 6 to 31 lie ahead and must not be asked. Day 5 is
  // asked, is missing, and does not fail the month.
  _set_today([] { return ymd(2024, 3, 5); });
  auto bars = fetch_month("CCCUSDT", 2024, 3, 1);
  ASSERT_EQ(bars.size(), 12u);
  for (std::size_t i = 1; i < bars.size(); ++i) EXPECT_LT(bars[i - 1].t, bars[i].t) << i;  // day order
  EXPECT_EQ(bars[0].o, 100);
  EXPECT_EQ(bars[9].o, 400);
  auto got = asked();
  ASSERT_EQ(got.size(), 6u);  // the month, then days 1 to 5
  EXPECT_EQ(got[0], "/data/spot/monthly/klines/CCCUSDT/1m/CCCUSDT-1m-2024-03.zip");
  // The monthly file has to be asked first, but the days may reach the server in any order, so
  // only the part after the first entry is sorted before comparing.
  std::sort(got.begin() + 1, got.end());
  EXPECT_EQ(got[1], "/data/spot/daily/klines/CCCUSDT/1m/CCCUSDT-1m-2024-03-01.zip");
  EXPECT_EQ(got[5], "/data/spot/daily/klines/CCCUSDT/1m/CCCUSDT-1m-2024-03-05.zip");
}

TEST_F(BinanceTest, AMonthWithNoFilesIsNotFoundAndAFutureMonthAsksForNoDay) {
  _set_today([] { return ymd(2024, 3, 5); });
  try {
    fetch_month("DDDUSDT", 2024, 4, 1);
    ADD_FAILURE() << "no failure";
  } catch (const core::NotFound& e) {
    EXPECT_STREQ(e.what(), "DDDUSDT 2024-04: no monthly or daily files");
  }
  EXPECT_EQ(asked().size(), 1u);  // the monthly file only
  EXPECT_THROW(fetch_month("DDDUSDT", 2024, 2, 1), core::NotFound);
  // The count is for the whole test: one request for April, then one for the February archive and
  // one for each of its 29 days.
  EXPECT_EQ(asked().size(), 1u + 1 + 29);
}

TEST_F(BinanceTest, AnHtmlMonthIsAWrongAnswerAndNeverLeadsToTheDays) {
  fs::create_directories(fs::path(at(spot_month("EEEUSDT", 2024, 1))).parent_path());
  // The temporary stream is closed at the end of the statement, so the file is complete before it
  // is requested. Its directory had to be made first, since ofstream does not create one.
  std::ofstream(at(spot_month("EEEUSDT", 2024, 1))) << "<html><body>Access denied</body></html>";
  try {
    fetch_month("EEEUSDT", 2024, 1, 1);
    ADD_FAILURE() << "no failure";
  } catch (const core::WrongAnswer& e) {
    EXPECT_STREQ(e.what(), "EEEUSDT 2024-01: the answer is not an archive");
  }
  // Only a missing monthly file leads to the daily ones. An answer of the wrong kind stops here,
  // as asking for each day would only add up to 31 requests to a server that is already answering
  // badly.
  EXPECT_EQ(asked().size(), 1u);
}

TEST_F(BinanceTest, ADayThatFailsFailsTheMonthWithTheFirstErrorInDayOrder) {
  fakes::Plan p = plan();
  for (int d = 1; d <= 9; ++d)
    if (d != 3 && d != 6) p.zip(at(spot_day("FFFUSDT", 2024, 3, d)), {{"f.csv", minutes(JAN_2024 + (59 + d) * 86400LL, 2)}});
  p.make();
  // Written after make(), which has by then created the directory while placing the good days. Two
  // broken days are needed to show which error is reported.
  for (int d : {3, 6}) std::ofstream(at(spot_day("FFFUSDT", 2024, 3, d))) << "<html>day " << d << "</html>";
  // With the last day of March as today, all 31 days could be asked, so the request limit checked
  // below has a meaning.
  _set_today([] { return ymd(2024, 3, 31); });
  try {
    fetch_month("FFFUSDT", 2024, 3, 1);
    ADD_FAILURE() << "no failure";
  } catch (const core::WrongAnswer& e) {
    // Day 6 may fail before day 3 when days are fetched side by side. The error reported is still
    // that of the earliest day, so it does not depend on timing.
    EXPECT_STREQ(e.what(), "FFFUSDT 2024-03-03: the answer is not an archive");
  }
  // No new day is started once day 3 has failed: the month's tail is never asked.
  EXPECT_LT(asked().size(), 1u + 31);
}

// ---- funding -----------------------------------------------------------------------------------

TEST_F(BinanceTest, FundingStampsAreSortedAndFiltered) {
  const int64_t feb = JAN_2024 + 31 * 86400;
  auto row = [](int64_t t_ms, const char* rate) {
    return std::to_string(t_ms) + ",8," + rate + "\n";
  };
  // Of the seven rows, those at 00:00, 08:00 and 16:00 remain and come back sorted. The unit is
  // judged row by row, as the one in microseconds sits among milliseconds. The stamp at exactly
  // 00:00 on 1 February belongs to the next month, so the end of the span is excluded.
  std::string text = "calc_time,funding_interval_hours,last_funding_rate\n" +
                     row((JAN_2024 + 16 * 3600) * 1000000, "0.0003") +  // microseconds
                     row((JAN_2024 + 8 * 3600) * 1000, "-0.0001") +      // out of order
                     row(JAN_2024 * 1000, "0.0001") +
                     row((JAN_2024 + 3600) * 1000, "nan") +               // dropped
                     std::to_string((JAN_2024 + 7200) * 1000) + ",8\n" +    // two fields
                     row(feb * 1000, "0.0009") +                          // next month
                     row((JAN_2024 - 8 * 3600) * 1000, "0.0009");         // last month
  plan().zip(at("futures/um/monthly/fundingRate/GGGUSDT/GGGUSDT-fundingRate-2024-01.zip"), {{"g.csv", text}})
      .zip(at("futures/um/monthly/fundingRate/GGGUSDT/GGGUSDT-fundingRate-2024-02.zip"),
           {{"g.csv", "calc_time,funding_interval_hours,last_funding_rate\n"}})
      .make();
  auto got = fetch_funding("GGGUSDT", 2024, 1);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].t, uint32_t(JAN_2024));
  EXPECT_EQ(double(got[0].rate), 0.0001);  // copied: the packed field is unaligned
  EXPECT_EQ(got[1].t, uint32_t(JAN_2024 + 8 * 3600));
  EXPECT_EQ(double(got[1].rate), -0.0001);
  EXPECT_EQ(got[2].t, uint32_t(JAN_2024 + 16 * 3600));
  EXPECT_TRUE(fetch_funding("GGGUSDT", 2024, 2).empty());  // only its header
  EXPECT_TRUE(fetch_funding("GGGUSDT", 2024, 3).empty());  // 404: empty, no zero-rate stamp
  EXPECT_EQ(asked().back(), "/data/futures/um/monthly/fundingRate/GGGUSDT/GGGUSDT-fundingRate-2024-03.zip");
}

TEST_F(BinanceTest, FundingArchivesThatAreNotArchivesCarryTheFundingLabel) {
  fs::create_directories(at("futures/um/monthly/fundingRate/HHHUSDT"));
  std::ofstream(at("futures/um/monthly/fundingRate/HHHUSDT/HHHUSDT-fundingRate-2024-01.zip")) << "<html/>";
  try {
    fetch_funding("HHHUSDT", 2024, 1);
    ADD_FAILURE() << "no failure";
  } catch (const core::WrongAnswer& e) {
    // The word funding in the label tells this failure from that of the same symbol's price
    // archive for the same month.
    EXPECT_STREQ(e.what(), "HHHUSDT funding 2024-01: the answer is not an archive");
  }
}

// ---- the price step ----------------------------------------------------------------------------

TEST_F(BinanceTest, ThePriceStepIsTheFinestDecimalPlaceWithinTheHeadroom) {
  auto row = [](const char* o, const char* h, const char* l, const char* c, const char* v = "1") {
    return kline(JAN_2024 * 1000, o, h, l, c, v);
  };
  // The finest decimal seen sets the step until the highest price would need too many steps. A
  // high of 60000 stops at 0.001, or 60 million steps, although eight decimals occur, and
  // 200000000 is moved up to a step of 10. Trailing zeros do not count (P5), nor do the decimals
  // of the volume (PA), and a file without numbers gives 1.0 (P9).
  struct Case {
    const char* sym;
    std::string text;
    double want;
  } cases[] = {
      {"P1USDT", row("0.00001234", "0.000013", "0.00001200", "0.00001250"), 1e-08},
      {"P2USDT", row("68000.10", "69000.00", "67000.25", "68500.50"), 0.01},
      {"P3USDT", row("59000.12345678", "60000.00000000", "58000.1", "59500.5"), 0.001},
      {"P4USDT", row("499.12345678", "500", "498", "499"), 9.999999999999999e-06},
      {"P5USDT", row("0.10000000", "100.00", "1", "2"), 0.1},
      {"P6USDT", row("0.1234567891234", "0.5", "0.1", "0.2"), 1e-08},
      {"P7USDT", row("5", "7", "3", "4"), 1.0},
      {"P8USDT", row("5", "200000000", "3", "4"), 10.0},
      {"P9USDT", "open,high,low,close\nnot,a,row,here\n", 1.0},
      {"PAUSDT", row("5", "7", "3", "4", "1.123456789"), 1.0},
  };
  fakes::Plan p = plan();
  for (auto& c : cases) p.zip(at(spot_month(c.sym, 2024, 1)), {{"k.csv", c.text}});
  p.make();
  for (auto& c : cases) {
    SCOPED_TRACE(c.sym);
    // The comparison is exact. The value wanted for P4 is the double next to 1e-05, not 1e-05
    // itself, so even a harmless change in how the step is calculated can show up here.
    EXPECT_EQ(detect_point(c.sym, "2024-01"), c.want);
  }
  EXPECT_THROW(detect_point("P1USDT", "2024-01-02"), std::invalid_argument);
  EXPECT_THROW(detect_point("P1USDT", "202401"), std::invalid_argument);
  EXPECT_THROW(detect_point("NOSUCHUSDT", "2024-01"), core::NotFound);  // no fallback to days
}

TEST_F(BinanceTest, ANewPairsStepIsMeasuredOnceAndSettled) {
  // The only file is that of last_month, so the step must be measured there and not in
  // first_month. Its row is dated January although the archive is for May: measuring looks at
  // prices and does not filter by date. The finest price, 1.2345, gives 0.0001.
  plan().zip(at("futures/um/monthly/klines/QQQUSDT/1m/QQQUSDT-1m-2024-05.zip"),
             {{"q.csv", kline(JAN_2024 * 1000, "1.2345", "1.3", "1.2", "1.25")}})
      .make();
  catalog::Instrument inst;
  inst.symbol = "QQQUSDT.P";
  inst.code = "QQQUSDT";
  inst.market = "perp";
  inst.first_month = "2023-01";
  inst.last_month = "2024-05";
  EXPECT_EQ(settle_point(inst), 0.0001);
  // The step is remembered under the symbol with its .P suffix, not under the code used in the
  // archive's paths.
  EXPECT_EQ(catalog::remembered_step("QQQUSDT.P"), 0.0001);
  const std::size_t n = asked().size();
  EXPECT_EQ(settle_point(inst), 0.0001);  // settled: not measured again
  EXPECT_EQ(asked().size(), n);
  // The instrument's own point wins over the 0.0001 already remembered for the same symbol.
  inst.point = 0.5;
  EXPECT_EQ(settle_point(inst), 0.5);  // a row with its own step keeps it
}

}  // namespace
}  // namespace pelorin::sources::binance
