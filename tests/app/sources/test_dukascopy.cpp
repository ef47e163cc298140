// The Dukascopy readers against a local stand-in of the feed serving .bi5 files made with Python's
// struct and Debian's lzma_alone: day candles with their spread, missing days, damaged and
// oversized files, hour ticks, and the side pool.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <random>

#include "fakes/market_suite.hpp"
#include "sources/dukascopy.hpp"
#include "sources/dukascopy_internal.hpp"
#include "sources/net_internal.hpp"

namespace pelorin::sources::dukascopy {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;
using Rows = std::vector<std::vector<double>>;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

Date ymd(int y, unsigned m, unsigned d) { return {year(y), month(m), day(d)}; }
// The day count is widened before the multiplication, since a 32-bit number of seconds would run
// out in January 2038.
int64_t midnight(Date d) { return int64_t(sys_days(d).time_since_epoch().count()) * 86400; }

// `n` minute candles from 00:00 at feed price `p` (open, close, low, high), volume 1.5.
Rows day_rows(int n, double p, double spread = 0) {
  Rows r;
  // The close comes before the low and the high in a feed record. Only the close takes the spread,
  // so a bid day and an ask day built from the same p differ by exactly that amount at the close.
  for (int i = 0; i < n; ++i) r.push_back({60.0 * i, p, p + 2 + spread, p - 1, p + 3, 1.5});
  return r;
}

std::string feed_path(const std::string& sym, Date d, const std::string& file) {
  char b[64];
  // The feed numbers months from zero but days from one, so 5 January 2024 is /2024/00/05/. The
  // path is built here without calling URL, so a mistake there shows up as a missing file.
  std::snprintf(b, sizeof b, "/%04d/%02d/%02d/", int(d.year()), unsigned(d.month()) - 1, unsigned(d.day()));
  return sym + b + file;
}

// Directs the feed readers to the fake server and back for every test. The feed address is set
// through a free function and would otherwise leak into later tests.
class DukascopyTest : public fakes::MarketSuite<DukascopyTest> {
 public:
  static constexpr const char* SOURCE = "dukascopy";

 protected:
  void SetUp() override {
    MarketSuite::SetUp();
    set_feed(fake_->base());
  }
  void TearDown() override {
    set_feed("");
    MarketSuite::TearDown();
  }
  static std::string bid(const std::string& sym, Date d) {
    return *www_ + "/" + feed_path(sym, d, "BID_candles_min_1.bi5");
  }
  static std::string ask(const std::string& sym, Date d) {
    return *www_ + "/" + feed_path(sym, d, "ASK_candles_min_1.bi5");
  }
  // Places bytes exactly as given, for the empty, cut and status files that the candle builder
  // does not make. The stream is closed at the end of its statement, so the file is complete
  // before it is fetched.
  static void put(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
};

// ---- addresses, plans, scales ------------------------------------------------------------------

TEST(DukascopyAddress, MonthsCountFromZero) {
  // Without the fixture the address is whatever was last set, so the real feed is chosen here.
  // Only strings are compared and nothing is requested.
  set_feed("");
  EXPECT_EQ(URL("EURUSD", ymd(2024, 1, 5), "BID"),
            "https://datafeed.dukascopy.com/datafeed/EURUSD/2024/00/05/BID_candles_min_1.bi5");
  EXPECT_EQ(URL("XAUUSD", ymd(2023, 12, 31), "ASK"),
            "https://datafeed.dukascopy.com/datafeed/XAUUSD/2023/11/31/ASK_candles_min_1.bi5");
  // The tick file is that of the hour containing the moment: 14:37:12 falls in 14h, with minutes
  // and seconds ignored. Hours are counted from zero and padded, so seven o'clock is 07h.
  sys_seconds when = sys_days(ymd(2025, 1, 3)) + hours(14) + minutes(37) + seconds(12);
  EXPECT_EQ(TICK_URL("EURUSD", when), "https://datafeed.dukascopy.com/datafeed/EURUSD/2025/00/03/14h_ticks.bi5");
  EXPECT_EQ(TICK_URL("EURUSD", sys_days(ymd(2025, 1, 3)) + hours(7)),
            "https://datafeed.dukascopy.com/datafeed/EURUSD/2025/00/03/07h_ticks.bi5");
}

TEST(DukascopyDays, EveryDayButSaturday) {
  EXPECT_EQ(days_in(ymd(2024, 3, 1), ymd(2024, 3, 4)),
            (std::vector<Date>{ymd(2024, 3, 1), ymd(2024, 3, 3), ymd(2024, 3, 4)}));  // Fri, Sun, Mon
  EXPECT_TRUE(days_in(ymd(2024, 3, 2), ymd(2024, 3, 2)).empty());
  EXPECT_TRUE(days_in(ymd(2024, 3, 5), ymd(2024, 3, 4)).empty());
  // 2024 has 366 days and begins on a Monday, which leaves 52 Saturdays to skip.
  EXPECT_EQ(days_in(ymd(2024, 1, 1), ymd(2024, 12, 31)).size(), 366u - 52);
}

TEST(DukascopyScale, TheFeedsPowerOfTen) {
  auto inst = [](std::string sym, std::string group, int scale = 0) {
    catalog::Instrument i;
    i.symbol = std::move(sym);
    i.group = std::move(group);
    i.duka_scale = scale;
    return i;
  };
  // Forex pairs use 100000, except those quoted in yen or forint, which use 1000 like the metals
  // and indices here. A duka_scale other than zero overrides the rule, as BRENT shows with 100.
  EXPECT_EQ(scale_for(inst("EURUSD", "forex")), 100000);
  EXPECT_EQ(scale_for(inst("USDJPY", "forex")), 1000);
  EXPECT_EQ(scale_for(inst("EURHUF", "forex")), 1000);
  EXPECT_EQ(scale_for(inst("XAUUSD", "metals")), 1000);
  EXPECT_EQ(scale_for(inst("USA30", "indices")), 1000);
  EXPECT_EQ(scale_for(inst("BRENT", "energy", 100)), 100);
}

// ---- decompression -----------------------------------------------------------------------------

TEST_F(DukascopyTest, TheSdkEncodersStreamsDecodeExactly) {
  const std::string src = *dir_ + "/plain.bin";
  std::string bytes;
  // The pattern repeats after 251 bytes and takes each value from 0 to 250, so zero bytes and
  // bytes above 127 must survive the round trip. The product stays below 2^31, as 99999 * 7919 is
  // about 792 million.
  for (int i = 0; i < 100000; ++i) bytes += char((i * 7919) % 251);
  std::ofstream(src, std::ios::binary) << bytes;
  plan().lzma(*dir_ + "/plain.lz", src).make();
  EXPECT_EQ(_whole(fakes::slurp(*dir_ + "/plain.lz")), bytes);
  // Empty input is an empty result and not a cut stream. The readers depend on this to treat an
  // empty file as a day or an hour without data.
  EXPECT_EQ(_whole(""), "");
}

TEST_F(DukascopyTest, AStreamCutShortIsAFailureWhereverItIsCut) {
  plan().candles(*dir_ + "/whole.bi5", day_rows(1440, 108000)).make();
  const std::string whole = fakes::slurp(*dir_ + "/whole.bi5");
  // Each candle is 24 bytes, so a full day is 34560. Checking the uncut file first makes sure that
  // the failures below come from the cut alone.
  ASSERT_EQ(_whole(whole).size(), 1440u * 24);
  // An LZMA file opens with 13 bytes: one for properties, four for the dictionary size and eight
  // for the length. The cuts fall inside that header, right after it, one byte into the data,
  // midway, and just before the end, where most of the day may already be decoded and must still
  // not be returned.
  for (std::size_t cut : {std::size_t(5), std::size_t(13), std::size_t(14), std::size_t(100), whole.size() / 2,
                          whole.size() - 6, whole.size() - 2}) {
    SCOPED_TRACE(cut);
    try {
      _whole(std::string_view(whole).substr(0, cut));
      ADD_FAILURE() << "a part of the day passed as the whole";
    } catch (const core::Failure& e) {
      EXPECT_STREQ(e.what(), "a file arrived cut short");
    }
  }
}

TEST_F(DukascopyTest, DamagedOrGreedyStreamsRaiseTheDecodersError) {
  plan().candles(*dir_ + "/good.bi5", day_rows(10, 1000)).make();
  std::string greedy = fakes::slurp(*dir_ + "/good.bi5");
  // Bytes 1 to 4 hold the dictionary size with the lowest byte first, so a single 0x80 in the last
  // one asks for 0x80000000 bytes. The decoder has to refuse this with its own error and not try
  // to serve it.
  greedy[1] = '\0', greedy[2] = '\0', greedy[3] = '\0', greedy[4] = '\x80';  // a 2 GiB dictionary
  EXPECT_THROW(_whole(greedy), DecodeError);
  std::string garbage = fakes::slurp(*dir_ + "/good.bi5");
  // The properties byte packs three settings as (pb * 5 + lp) * 9 + lc, which is at most 224, so
  // 255 cannot be valid.
  garbage[0] = char(0xFF);  // properties past the format's range
  EXPECT_THROW(_whole(garbage), DecodeError);
  // Random bytes are a damaged file, whatever part of the decoder gives up first.
  std::mt19937 rng(11);
  // The fixed seed gives the same 20 blocks on every run, from 200 to 903 bytes long. Noise may
  // break the decoder or merely look unfinished, so either error is accepted, each with its exact
  // text.
  for (int i = 0; i < 20; ++i) {
    std::string noise(200 + i * 37, '\0');
    for (char& c : noise) c = char(rng());
    try {
      _whole(noise);
      ADD_FAILURE() << "noise " << i << " decoded";
    } catch (const DecodeError& x) {
      EXPECT_EQ(std::string(x.what()), DAMAGED) << i;
    } catch (const core::Failure& x) {
      EXPECT_STREQ(x.what(), "a file arrived cut short") << i;
    }
  }
  // The text's first byte, 60, is a possible properties value, so decoding may get past it. The
  // test therefore asks only for a failure and not for a certain kind.
  EXPECT_THROW(_whole("<html>not a feed file</html>"), core::Failure);
}

TEST_F(DukascopyTest, AStreamThatOpensPastItsCapIsRefused) {
  // One 24-byte record over the cap, which the message gives as 67108864, or 64 * 1024 * 1024.
  plan().lzmabomb(*dir_ + "/bomb.bi5", RAW_MOST + 24).make();
  try {
    _whole(fakes::slurp(*dir_ + "/bomb.bi5"));
    ADD_FAILURE() << "no failure";
  } catch (const core::Failure& e) {
    EXPECT_STREQ(e.what(), "a file opens to more than 67108864 bytes");
  }
  fs::remove(*dir_ + "/bomb.bi5");
}

// ---- day candles -------------------------------------------------------------------------------

TEST_F(DukascopyTest, ADayOfBothSidesCarriesItsSpread) {
  const Date d = ymd(2024, 1, 10);
  // The ask day is the bid day with its close raised by 7. The spread is taken between the closes:
  // 109521 - 109514 = 7.
  plan().candles(bid("EURUSD", d), day_rows(1440, 109512)).candles(ask("EURUSD", d), day_rows(1440, 109512, 7)).make();
  auto bars = fetch_day("EURUSD", d, 0.00001, 100000, ymd(2024, 6, 1));
  ASSERT_EQ(bars.size(), 1440u);
  const int64_t m = midnight(d);
  EXPECT_EQ(bars[0].t, uint32_t(m));
  EXPECT_EQ(bars[1439].t, uint32_t(m + 1439 * 60));
  // With scale 100000 and point 0.00001 the two cancel out and the feed's integers are stored as
  // they are. The close is the record's third field, so a mistaken field order would show here.
  EXPECT_EQ(bars[0].o, 109512);
  EXPECT_EQ(bars[0].c, 109514);
  EXPECT_EQ(bars[0].l, 109511);
  EXPECT_EQ(bars[0].h, 109515);
  EXPECT_EQ(bars[0].sp, 7u);
  EXPECT_EQ(bars[0].v, 2u);  // 1.5 rounds half to even
  for (auto& r : fake_->requests()) EXPECT_EQ(r.get("user_agent")->as_string(), net::USER_AGENT);
}

TEST_F(DukascopyTest, PricesAreConvertedThroughTheScaleAndThePoint) {
  const Date d = ymd(2024, 1, 11);
  // Gold: feed integers of scale 1000, stored in steps of 0.01.
  plan().candles(bid("XAUUSD", d), {{0, 2025125, 2025135, 2025115, 2025145, 3}}).make();
  auto bars = fetch_day("XAUUSD", d, 0.01, 1000, ymd(2024, 6, 1));
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(bars[0].o, 202512);  // 202512.5 rounds half to even
  EXPECT_EQ(bars[0].c, 202514);  // 202513.5 too
  EXPECT_EQ(bars[0].l, 202512);  // 202511.5
  EXPECT_EQ(bars[0].h, 202514);  // 202514.5
  EXPECT_EQ(bars[0].sp, 0u);     // no ask side
}

TEST_F(DukascopyTest, MinutesAreKeptOrDroppedOneByOne) {
  const Date d = ymd(2024, 1, 12);
  // A minute is dropped only if it neither moved nor traded, lies outside the day, or has a price
  // that does not fit. A small positive volume is raised to 1, so 0.2 and 0.3 do not look like
  // silence, while negative and NaN volumes become 0. The oversized price costs just its own
  // minute and not the day.
  Rows rows = {
      {0, 100, 101, 99, 102, 0.3},           // v 1
      {60, 100, 101, 99, 102, -4},           // v 0, kept: it moved
      {120, 100, 100, 100, 100, 0},          // flat and silent: dropped
      {180, 100, 100, 100, 100, 0.2},        // flat, traded: kept with v 1
      {240, 100, 100, 100, 100, NaN},        // a NaN volume is none: flat and silent, dropped
      {300, 100, 101, 99, 102, NaN},         // v 0
      {86400, 100, 101, 99, 102, 5},         // past the day
      {360, 100, 101, 99, 3000000000.0, 5},  // beyond the largest price
      {420, 100, 101, 99, 102, 1e10},        // v clipped
  };
  plan().candles(bid("TESTER", d), rows).make();
  auto bars = fetch_day("TESTER", d, 1, 1, ymd(2024, 6, 1));
  std::vector<uint32_t> t, v;
  for (auto& b : bars) t.push_back(uint32_t(b.t - midnight(d))), v.push_back(b.v);
  EXPECT_EQ(t, (std::vector<uint32_t>{0, 60, 180, 300, 420}));
  EXPECT_EQ(v, (std::vector<uint32_t>{1, 0, 1, 0, 4000000000u}));
}

TEST_F(DukascopyTest, SpreadIsMatchedByTimeWhenTheSidesDiffer) {
  const Date d = ymd(2024, 1, 15);
  // The bid closes at 1002 each minute and the ask at 1005, so an untouched minute has a spread of
  // 3.
  Rows b = day_rows(5, 1000), a = day_rows(5, 1000, 3);
  a.erase(a.begin() + 2);                      // one minute fewer on the ask side
  a[0][2] = 990;                               // ask close below bid close
  // The row goes in before the original record for second 60, so its close of 1200 is met first.
  a.insert(a.begin() + 1, {60, 1, 1200, 1, 1, 1});  // a repeated time: its first record counts
  plan().candles(bid("SPREAD", d), b).candles(ask("SPREAD", d), a).make();
  auto bars = fetch_day("SPREAD", d, 1, 1, ymd(2024, 6, 1));
  std::vector<uint32_t> sp;
  for (auto& x : bars) sp.push_back(x.sp);
  // In turn: 990 - 1002 is negative and becomes 0; 1200 - 1002 is 198; the minute missing on the
  // ask side gets 0; the last two keep 3. Pairing records by position would give other numbers, as
  // the ask side has lost one and gained one.
  EXPECT_EQ(sp, (std::vector<uint32_t>{0, 198, 0, 3, 3}));
}

TEST_F(DukascopyTest, OnlyAMissingAskFileLeavesTheBidDayWithoutSpread) {
  const Date d = ymd(2024, 1, 16), e = ymd(2024, 1, 17);
  // Neither day has an ask file at this point. The first is read that way, and the second is kept
  // for ask files that exist but cannot be read.
  plan().candles(bid("LONELY", d), day_rows(3, 1000)).candles(bid("LONELY", e), day_rows(3, 1000)).make();
  auto bars = fetch_day("LONELY", d, 1, 1, ymd(2024, 6, 1));
  ASSERT_EQ(bars.size(), 3u);
  for (auto& b : bars) EXPECT_EQ(b.sp, 0u);
  // An ask file cut short or damaged fails the day, so it is fetched again rather than kept for
  // good without its spread.
  for (std::string body : {std::string("\x5d\x00\x00\x80\x00 this is not what it says"), std::string("\xff\xff\xff")}) {
    put(ask("LONELY", e), body);
    EXPECT_THROW(fetch_day("LONELY", e, 1, 1, ymd(2024, 6, 1)), core::Failure);
  }
}

TEST_F(DukascopyTest, AMissingBidFileIsAHolidayOrNotYetPublished) {
  const Date today = ymd(2024, 6, 22);  // a Saturday
  const Date wed45 = Date(sys_days(today) - days(45));
  // The weekday matters: Sundays and Saturdays without a file are empty at any age, so only a
  // weekday can show where the 45-day limit lies.
  ASSERT_EQ(weekday(sys_days(wed45)), Wednesday);
  try {
    fetch_day("EURUSD", wed45, 0.00001, 100000, today);
    ADD_FAILURE() << "no failure";
  } catch (const NoFile& e) {
    EXPECT_STREQ(e.what(), "EURUSD 2024-05-08: no file yet");
    EXPECT_STREQ(e.kind(), "NoFile");
  }
  // One day beyond the limit the missing file is taken as a holiday and gives no bars, whereas
  // exactly 45 days back it still raises NoFile. The two must differ, since an empty day counts as
  // an answer and NoFile means that one may still come.
  EXPECT_TRUE(fetch_day("EURUSD", ymd(2024, 5, 7), 0.00001, 100000, today).empty());  // 46 days back
  EXPECT_TRUE(fetch_day("EURUSD", ymd(2024, 6, 16), 0.00001, 100000, ymd(2024, 6, 17)).empty());  // Sunday
  EXPECT_TRUE(fetch_day("EURUSD", ymd(2024, 6, 15), 0.00001, 100000, today).empty());  // Saturday
  EXPECT_THROW(fetch_day("EURUSD", ymd(2024, 6, 24), 0.00001, 100000, today), NoFile);  // ahead of today
  // The same call as above, to show that NoFile is a kind of NotFound and that handlers for the
  // general case also catch it.
  EXPECT_THROW(fetch_day("EURUSD", ymd(2024, 6, 24), 0.00001, 100000, today), core::NotFound);
}

TEST_F(DukascopyTest, AnEmptyOrTinyBidFileIsADayWithoutASession) {
  const Date d = ymd(2024, 1, 18), e = ymd(2024, 1, 19);
  put(bid("EMPTY", d), "");
  // 23 bytes are one short of a candle record. Both days are recent enough that a missing file
  // would raise NoFile, so the empty result comes from the file being there without a full record.
  plan().raw(*dir_ + "/tiny.raw", "candles", {}, 23).lzma(bid("EMPTY", e), *dir_ + "/tiny.raw").make();
  EXPECT_TRUE(fetch_day("EMPTY", d, 1, 1, ymd(2024, 1, 20)).empty());
  EXPECT_TRUE(fetch_day("EMPTY", e, 1, 1, ymd(2024, 1, 20)).empty());
}

TEST_F(DukascopyTest, ABidFileCutShortFailsTheDay) {
  const Date d = ymd(2024, 1, 22);
  plan().candles(*dir_ + "/cut.bi5", day_rows(1440, 5000)).candles(ask("CUT", d), day_rows(1440, 5000)).make();
  std::string whole = fakes::slurp(*dir_ + "/cut.bi5");
  // Two thirds of the stream would still hold hundreds of readable minutes, which must not be
  // returned as the day. The ask side is whole, so the failure can only come from the bid.
  put(bid("CUT", d), whole.substr(0, whole.size() * 2 / 3));
  try {
    fetch_day("CUT", d, 1, 1, ymd(2024, 6, 1));
    ADD_FAILURE() << "no failure";
  } catch (const core::NotFound&) {
    // This handler comes before the general one because a NotFound is also a Failure and would
    // otherwise reach the wrong branch.
    ADD_FAILURE() << "a cut file must not read as a missing day";
  } catch (const core::Failure& e) {
    EXPECT_STREQ(e.what(), "a file arrived cut short");
  }
}

TEST_F(DukascopyTest, ARefusedBidFilePassesOnAsItIs) {
  const Date d = ymd(2024, 1, 23), e = ymd(2024, 1, 24);
  // The fake server answers with the status written in a .status file beside the path. Both dates
  // are more than 45 days before the today passed in, so an error mistaken for a missing file
  // would come back as an empty holiday.
  put(bid("REFUSED", d) + ".status", "403");
  put(bid("REFUSED", e) + ".status", "500");
  EXPECT_THROW(fetch_day("REFUSED", d, 1, 1, ymd(2024, 6, 1)), core::Blocked);
  try {
    fetch_day("REFUSED", e, 1, 1, ymd(2024, 6, 1));
    ADD_FAILURE() << "no failure";
  } catch (const core::NotFound&) {
    ADD_FAILURE() << "a failing server is not a missing day";
  } catch (const core::Failure& f) {
    EXPECT_NE(std::string(f.what()).find("giving up on "), std::string::npos) << f.what();
  }
}

TEST_F(DukascopyTest, TheFakeFeedRefusesAnythingButABrowser) {
  // The reason every request carries the browser user agent.
  const Date d = ymd(2024, 1, 25);
  plan().candles(bid("AGENT", d), day_rows(2, 1000)).make();
  // The body is discarded and only the status is printed, so the line read back is the bare code.
  // A plain agent gets 429, while the reader succeeds on the same file right after.
  fakes::Child curl({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-A", "pelorin",
                     fake_->base() + "/datafeed/" + feed_path("AGENT", d, "BID_candles_min_1.bi5")},
                    true);
  EXPECT_EQ(curl.line(), "429");
  EXPECT_EQ(fetch_day("AGENT", d, 1, 1, ymd(2024, 6, 1)).size(), 2u);
}

TEST_F(DukascopyTest, ADayAskedFromTheSidePoolItselfNeverWaitsOnThePool) {
  const Date d = ymd(2024, 1, 26);
  plan().candles(bid("POOL", d), day_rows(4, 1000)).candles(ask("POOL", d), day_rows(4, 1000, 1)).make();
  // More callers on the pool than it has threads: each would wait on a side job queued behind it.
  std::vector<std::future<void>> done;
  // The jobs run on several pool threads at once, so the counter has to be atomic. Each job counts
  // only if it got all four bars and the spread of 1, which proves that the ask side was read too.
  std::atomic<int> good{0};
  for (int i = 0; i < SIDE_THREADS + 8; ++i)
    done.push_back(_on_side_pool([&] {
      auto bars = fetch_day("POOL", d, 1, 1, ymd(2024, 6, 1));
      if (bars.size() == 4 && bars[0].sp == 1) ++good;
    }));
  // The time limit turns a deadlock into a failed test instead of a run that hangs.
  for (auto& f : done) ASSERT_EQ(f.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(good.load(), SIDE_THREADS + 8);
}

// ---- hour ticks --------------------------------------------------------------------------------

TEST_F(DukascopyTest, AnHoursTicksAreReadInPlace) {
  const sys_seconds when = sys_days(ymd(2025, 1, 3)) + hours(14) + minutes(37) + seconds(12);
  const int64_t base = midnight(ymd(2025, 1, 3)) + 14 * 3600;
  // A tick holds milliseconds since the start of the hour, then the ask before the bid, then two
  // volumes. Times are cut to whole seconds, so 999 stays in the first second and 1000 falls in
  // the next. Two of the six rows are dropped: 3600000 belongs to the next hour and the other
  // price does not fit.
  Rows rows = {
      {0, 103502, 103500, 1.5, 2.5},
      {999, 103503, 103501, 1, 1},
      {1000, 103499, 103501, 1, 1},       // ask below bid: kept as it is
      {3599999, 103510, 103505, 1, 1},
      {3600000, 103510, 103505, 1, 1},    // past the hour
      {2000, 4000000000.0, 103505, 1, 1},  // beyond the largest price
  };
  plan().ticks(*www_ + "/" + feed_path("EURUSD", ymd(2025, 1, 3), "14h_ticks.bi5"), rows).make();
  auto ticks = fetch_hour_ticks("EURUSD", when, 0.00001, 100000);
  ASSERT_EQ(ticks.size(), 4u);
  EXPECT_EQ(ticks[0].t, uint32_t(base));
  EXPECT_EQ(ticks[0].bid, 103500);
  EXPECT_EQ(ticks[0].ask, 103502);
  EXPECT_EQ(ticks[1].t, uint32_t(base));
  EXPECT_EQ(ticks[2].t, uint32_t(base + 1));
  EXPECT_EQ(ticks[2].ask, 103499);
  EXPECT_EQ(ticks[3].t, uint32_t(base + 3599));
  // An hour without a file raises NotFound, unlike an empty file, which gives an empty list.
  EXPECT_THROW(fetch_hour_ticks("EURUSD", when + hours(1), 0.00001, 100000), core::NotFound);
}

TEST_F(DukascopyTest, TicksFromOddlySizedOrEmptyFiles) {
  const sys_seconds when = sys_days(ymd(2025, 1, 3)) + hours(9);
  // Two records of 20 bytes and one stray byte make 41. The remainder is ignored and both ticks
  // are still read.
  plan().raw(*dir_ + "/41.raw", "ticks", {{0, 10, 9, 1, 1}, {1500, 11, 10, 1, 1}}, 1)
      .lzma(*dir_ + "/41.bi5", *dir_ + "/41.raw")
      .make();
  EXPECT_EQ(decode_hour_ticks(fakes::slurp(*dir_ + "/41.bi5"), when, 1, 1).size(), 2u);
  EXPECT_TRUE(decode_hour_ticks("", when, 1, 1).empty());
  std::string whole = fakes::slurp(*dir_ + "/41.bi5");
  // A stray byte inside a complete stream is tolerated, but a compressed stream that ends early is
  // refused, even when only three bytes are gone.
  EXPECT_THROW(decode_hour_ticks(std::string_view(whole).substr(0, whole.size() - 3), when, 1, 1), core::Failure);
}

}  // namespace
}  // namespace pelorin::sources::dukascopy
