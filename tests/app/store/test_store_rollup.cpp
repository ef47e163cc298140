// Roll-up, the chart clock, windows of any timeframe, the rebuild and the meta record. Roll-ups are
// checked against a plain per-bar loop written here, with clock offsets worked out here from the
// calendar (eu, us) and by a linear scan of the change table (ir).
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <thread>

#include "core/thread.hpp"
#include "store/catalog.hpp"
#include "store/dsttable.hpp"
#include "store_fixture.hpp"

namespace pelorin::store_test {
namespace {

using store::ChartClock;
using store::Cut;

// ---- the independent model ---------------------------------------------------------------------
int64_t fdiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division truncates toward zero, so an inexact quotient with mixed signs comes out one too
  // high. For -1 and 86400, q starts at 0 and is lowered to -1, which puts a moment just before
  // the epoch in the day before it. An exact quotient such as -86400 / 86400 stays -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t day_start(std::chrono::sys_days d) { return int64_t(d.time_since_epoch().count()) * 86400; }
// Gives 00:00 UTC of that Sunday; the caller adds the hour at which the clocks change.
int64_t last_sunday(int y, unsigned m) {
  using namespace std::chrono;
  return day_start(sys_days(year(y) / month(m) / Sunday[last]));
}
int64_t nth_sunday(int y, unsigned m, unsigned n) {
  using namespace std::chrono;
  return day_start(sys_days(year(y) / month(m) / Sunday[n]));
}

// Takes a UTC instant and returns the seconds to add to it to get the time on the clock. An empty
// rule name means a fixed offset, "eu" and "us" are worked out from the calendar, and any other
// name is looked up in the change table.
int64_t model_offset(int64_t t, const ChartClock& c) {
  if (c.dst.empty()) return c.std;
  if (c.dst == "eu" || c.dst == "us") {
    using namespace std::chrono;
    // The year is that of the UTC date, not the date on the clock. The two can differ only around
    // New Year, far from any change instant, so the result is the same.
    int y = int(year_month_day(floor<days>(sys_seconds(seconds(t)))).year());
    int64_t from, to;
    if (c.dst == "eu") {
      // The change is at 01:00 UTC whatever the standard offset is. For 2024 the last Sundays are
      // 31 March and 27 October, so the summer hour holds from 2024-03-31 01:00 up to 2024-10-27
      // 01:00.
      from = last_sunday(y, 3) + 3600;
      to = last_sunday(y, 10) + 3600;
    } else if (y >= 2007) {
      // The hours are 02:00 in New York put into UTC: 07:00 in spring, when the clock still stands
      // at UTC-5, and 06:00 in autumn, when it stands at UTC-4. The instants do not depend on
      // c.std, so a clock with another offset changes at the same moments.
      from = nth_sunday(y, 3, 2) + 7 * 3600;
      to = nth_sunday(y, 11, 1) + 6 * 3600;
    } else {
      // Each year before 2007 gets the older dates, first Sunday of April to last Sunday of
      // October. In 2006 that is 2 April 07:00 UTC to 29 October 06:00 UTC.
      from = nth_sunday(y, 4, 1) + 7 * 3600;
      to = last_sunday(y, 10) + 6 * 3600;
    }
    // The range is half open: the first instant already has the extra hour and the end instant no
    // longer has it.
    return c.std + (t >= from && t < to ? 3600 : 0);
  }
  // A table entry holds the whole offset in minutes, not an amount to add to the standard one, so
  // a match replaces off. The scan keeps the last entry not later than t, which needs the changes
  // in ascending order. Before the first entry the standard offset stands.
  int64_t off = c.std;
  for (const auto& rule : dsttable::DST)
    if (rule.name == c.dst)
      for (const auto& ch : rule.changes)
        if (ch.t <= t) off = int64_t(ch.minutes) * 60;
  return off;
}

// One record per run of bars with the same period, stamped where the period began on the clock.
// `offsets`, when given, are model_offset of each bar, worked out once for many roll-ups.
std::vector<BAR> model_rollup(std::span<const BAR> bars, int64_t period, int64_t shift, const Cut& cut,
                              const std::vector<int64_t>* offsets = nullptr) {
  // off_head is the offset in force at the run's first bar and is needed later to turn the local
  // start back into UTC. The spread and volume sums are 64 bits wide so that adding many 32-bit
  // values does not wrap before the average and the clip are taken.
  struct Run {
    int64_t key, local_start, off_head;
    BAR b;
    uint64_t sp, v, n;
  };
  std::vector<Run> runs;
  for (size_t i = 0; i < bars.size(); ++i) {
    const BAR& b = bars[i];
    // Without a clock the offset is zero and local time is UTC. A given offsets vector is read by
    // bar index, so it must have been built from exactly these bars in this order.
    int64_t off = !cut ? 0 : offsets ? (*offsets)[i] : model_offset(b.t, *cut);
    int64_t local = int64_t(b.t) + off;
    int64_t key, ls;
    // The epoch was a Thursday, so plain division by a week would cut on Thursdays. Adding the
    // shift before dividing and taking it off the start moves the cut: a shift of four days,
    // 345600, puts the start of the epoch's week at -345600, which is Sunday 1969-12-28.
    if (period == 604800) {
      key = fdiv(local + shift, period);
      ls = key * period - shift;
    } else if (period < 86400 && 86400 % period != 0) {
      // Counting starts again at each local midnight, so the day's last period may be short. For
      // 420 seconds a day has 205 whole periods and a rest of 300 seconds, giving within the
      // values 0 to 205. The multiplier 86400 / 420 + 1 = 206 leaves room for all of them, so keys
      // of neighbouring days cannot collide.
      int64_t day = fdiv(local, 86400);
      int64_t within = (local - day * 86400) / period;
      key = day * (86400 / period + 1) + within;
      ls = day * 86400 + within * period;
    } else {
      key = fdiv(local, period);
      ls = key * period;
    }
    // Only the latest run is compared. Bars whose key has appeared earlier, because the clock went
    // back or the input is unsorted, open a new record and do not join the old one.
    if (runs.empty() || runs.back().key != key) {
      runs.push_back({key, ls, off, b, b.sp, b.v, 1});
      continue;
    }
    Run& r = runs.back();
    // The open is left alone because it came with the run's first bar, while the close is
    // overwritten by each later bar.
    r.b.h = std::max(r.b.h, b.h);
    r.b.l = std::min(r.b.l, b.l);
    r.b.c = b.c;
    r.sp += b.sp;
    r.v += b.v;
    ++r.n;
  }
  std::vector<BAR> out;
  for (const Run& r : runs) {
    BAR b = r.b;
    // The offset at the start of a period may differ from the one at its first bar, so it is
    // looked up there. Take 210:ir on 2021-03-21 with a first bar at 20:30 UTC, offset 16200:
    // local start 03-22 00:00 less 16200 is 19:30 UTC, where the offset is still 12600, so the
    // stamp is 00:00 less 12600, or 20:30 UTC.
    int64_t stamp = cut ? r.local_start - model_offset(r.local_start - r.off_head, *cut) : r.local_start;
    b.t = uint32_t(stamp);
    // The average is rounded down by integer division, and n is at least 1 for each run. The
    // volume below is clipped at the largest 32-bit value so that a large sum does not wrap into a
    // small one.
    b.sp = uint32_t(r.sp / r.n);
    b.v = uint32_t(std::min<uint64_t>(r.v, 4294967295u));
    out.push_back(b);
  }
  return out;
}

// Minute bars over [from, to) with the gaps a market has: no Saturdays, and an hour missing
// every day at 03:00 UTC.
std::vector<BAR> market_minutes(int64_t from, int64_t to) {
  std::vector<BAR> out;
  for (int64_t t = from; t < to; t += 60) {
    // Day 0 of the epoch was a Thursday, which is 4 when Sunday is 0, hence the + 4.
    int64_t dow = (fdiv(t, 86400) + 4) % 7;  // 0 = Sunday
    if (dow == 6 || (t % 86400) / 3600 == 3) continue;
    BAR b = bar_at(t);
    // The open is moved by 0 to 12 depending on the minute, so a roll-up that takes its open from
    // the wrong bar is likely to show. The high is then raised where needed so that it is not
    // below the open.
    b.o += int32_t((t / 7) % 13);
    b.h = std::max(b.h, b.o);
    out.push_back(b);
  }
  return out;
}

// Calls the store the way a clocked roll-up needs: one offset per bar, plus a function that
// answers for other instants, since a period's start need not coincide with a bar. The function
// holds its own copy of the clock. Without a clock the plain form is called.
std::vector<BAR> rolled(const std::vector<BAR>& bars, int64_t period, int64_t shift, const Cut& cut) {
  if (!cut) return store::aggregate(bars, period, shift);
  ChartClock c = *cut;
  auto off = store::cut_offsets(std::span<const BAR>(bars), c);
  return store::aggregate(bars, period, shift, off, [c](std::span<const int64_t> t) { return store::cut_offsets(t, c); });
}

// The date fills ten characters and a space follows, so substr(11) on the result leaves just the
// time.
std::string stamp_text(int64_t t) {
  auto d = store::from_unix(double(t));
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s %02d:%02d", d.ymd().c_str(), d.hour, d.minute);
  return buf;
}

// ---- the clock ---------------------------------------------------------------------------------
TEST(StoreClock, ParsesTheClockTexts) {
  struct Case {
    std::string_view text;
    Cut want;
  };
  const Case cases[] = {
      {"120:eu", ChartClock{7200, "eu"}},   {"-300:us", ChartClock{-18000, "us"}},
      {"-360:usc", ChartClock{-21600, "usc"}}, {"210:ir", ChartClock{12600, "ir"}},
      {"600:au", ChartClock{36000, "au"}},  {"0:eu", ChartClock{0, "eu"}},
      {"0:us", ChartClock{0, "us"}},        {"0120", ChartClock{7200, ""}},
      {"330", ChartClock{19800, ""}},       {"840", ChartClock{50400, ""}},
      {"-840", ChartClock{-50400, ""}},     {"210", ChartClock{12600, ""}},
      {"0", std::nullopt},                  {"-0", std::nullopt},
      {"0:ir", std::nullopt},               {"345", std::nullopt},
      {"850", std::nullopt},                {"-845", std::nullopt},
      {"+60", std::nullopt},                {" 60", std::nullopt},
      {"60:EU", std::nullopt},              {"12345", std::nullopt},
      {"eu", std::nullopt},                 {"", std::nullopt},
      {"-300:usc", std::nullopt},           {"60:", std::nullopt},
      {"60:eu ", std::nullopt},
  };
  // The rows fix some edges. "0" gives no clock because it changes nothing, but "0:eu" is kept
  // since its summer hour still moves the day. "0120" with a leading zero is accepted, while a
  // plus sign, a space on either side, an upper-case rule and five digits are refused. 840 minutes
  // is accepted in both directions and 850 is not.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(store::parse_cut(c.text), c.want);
  }
}

// Most checks come in pairs around one change instant, so that an error of a single second, or a
// wrong choice of which side the instant belongs to, fails. The written-out values come first; the
// sweep against the model follows.
TEST(StoreClock, OffsetsUnderTheFiveRules) {
  // The parsed clock is dereferenced without a check, so the text given here must be one that
  // parse_cut accepts.
  auto off = [](int64_t t, std::string_view rule) {
    std::vector<int64_t> v{t};
    return store::cut_offsets(v, *store::parse_cut(rule))[0];
  };
  // Summer instants of the calendar rules, written out.
  const int64_t eu24_from = store::to_unix({2024, 3, 31, 1, 0, 0}), eu24_to = store::to_unix({2024, 10, 27, 1, 0, 0});
  const int64_t us24_from = store::to_unix({2024, 3, 10, 7, 0, 0}), us24_to = store::to_unix({2024, 11, 3, 6, 0, 0});
  EXPECT_EQ(off(eu24_from - 1, "120:eu"), 7200);
  EXPECT_EQ(off(eu24_from, "120:eu"), 10800);
  EXPECT_EQ(off(eu24_to - 1, "120:eu"), 10800);
  EXPECT_EQ(off(eu24_to, "120:eu"), 7200);  // at the end instant the standard offset is back
  EXPECT_EQ(off(us24_from, "-300:us"), -14400);
  EXPECT_EQ(off(us24_to, "-300:us"), -18000);
  EXPECT_EQ(off(us24_from, "120:us"), 10800);  // "us" changes at New York's instants whatever the offset
  // 2007 is the first year of the March start and 2006 the last of the April one, so these four
  // lines hold the border between the two calendars. 11 March 2007 was the second Sunday, 2 April
  // 2006 the first.
  EXPECT_EQ(off(store::to_unix({2007, 3, 11, 7, 0, 0}), "-300:us"), -14400);
  EXPECT_EQ(off(store::to_unix({2007, 3, 11, 6, 59, 0}), "-300:us"), -18000);
  EXPECT_EQ(off(store::to_unix({2006, 4, 2, 7, 0, 0}), "-300:us"), -14400);
  EXPECT_EQ(off(store::to_unix({2006, 10, 29, 6, 0, 0}), "-300:us"), -18000);
  // The table rules.
  EXPECT_EQ(off(1663788600, "210:ir"), 12600);
  // One second earlier the offset is 12600 + 3600 = 16200. The two July dates that follow expect
  // the standard 12600, so summer time under this rule depends on the year and cannot be worked
  // out from the season.
  EXPECT_EQ(off(1663788599, "210:ir"), 16200);
  EXPECT_EQ(off(store::to_unix({2006, 7, 1, 0, 0, 0}), "210:ir"), 12600);
  EXPECT_EQ(off(store::to_unix({2023, 7, 1, 0, 0, 0}), "210:ir"), 12600);
  // No step is expected at 636480000, with 36000 on both sides of it. The extra hour shows at
  // 657043200, where 36000 + 3600 = 39600.
  EXPECT_EQ(off(636480000 - 1, "600:au"), 36000);
  EXPECT_EQ(off(636480000, "600:au"), 36000);
  EXPECT_EQ(off(657043200, "600:au"), 39600);
  // This instant is 2007-03-11 08:00 UTC, an hour after the "us" change of the same day, because
  // 02:00 at UTC-6 comes an hour later than 02:00 at UTC-5.
  EXPECT_EQ(off(1173600000, "-360:usc"), -18000);
  EXPECT_EQ(off(1173600000 - 1, "-360:usc"), -21600);
  EXPECT_EQ(off(5000000000, "600:au"), 39600);  // the last change holds for good
  // Many years at once, each with its own instants, against the model.
  std::vector<int64_t> t;
  // The step of three hours and 17 seconds does not divide a day, so the samples drift through the
  // hours and do not hit the same times daily. The four years take in both sides of the 2006 to
  // 2007 change of the "us" calendar.
  for (int64_t x = store::to_unix({2005, 1, 1, 0, 0, 0}); x < store::to_unix({2009, 1, 1, 0, 0, 0}); x += 3 * 3600 + 17)
    t.push_back(x);
  for (std::string_view rule : {"120:eu", "-300:us", "210:ir", "600:au", "-360:usc", "330"}) {
    SCOPED_TRACE(std::string(rule));
    ChartClock c = *store::parse_cut(rule);
    auto got = store::cut_offsets(t, c);
    // Mismatches are counted and checked once, so a broken rule gives one failure with a total and
    // not thousands of lines.
    size_t bad = 0;
    for (size_t i = 0; i < t.size(); ++i) bad += got[i] != model_offset(t[i], c);
    EXPECT_EQ(bad, 0u);
    // Moments in any order, jumping back and forth.
    std::vector<int64_t> shuffled;
    // 7919 is prime and does not divide the number of samples, so the product modulo the size
    // visits each index exactly once, in jumps. An implementation that carries its place from one
    // moment to the next must cope with going backwards.
    for (size_t i = 0; i < t.size(); ++i) shuffled.push_back(t[(i * 7919) % t.size()]);
    got = store::cut_offsets(shuffled, c);
    bad = 0;
    for (size_t i = 0; i < shuffled.size(); ++i) bad += got[i] != model_offset(shuffled[i], c);
    EXPECT_EQ(bad, 0u);
  }
}

// A clock matters only where it moves the period borders. Five hours are whole H1 bars, so H1
// stays as it is, but 18000 % 14400 = 3600 shifts H4. One hour is three M20 bars and leaves M20
// alone, while M7 restarts at local midnight and does move. Under ir the rows below a day expect
// no cut, although 12600 is a multiple of neither 2700 nor 14400.
TEST(StoreClock, WhichTimeframesAClockCuts) {
  struct Case {
    std::string_view tf, clock;
    bool cut;
  };
  const Case cases[] = {
      {"H4", "-300:us", true}, {"H1", "-300:us", false}, {"M45", "120:eu", true}, {"M30", "120:eu", false},
      {"H4", "210:ir", false}, {"M45", "210:ir", false}, {"D1", "0:eu", true},   {"D1", "210:ir", true},
      {"W1", "330", true},     {"M7", "60", true},       {"M20", "60", false},   {"D1", "", false},
      {"M45", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tf) + " " + std::string(c.clock));
    EXPECT_EQ(store::cuts(c.tf, store::parse_cut(c.clock)), c.cut);
  }
}

// The base must divide the period and also have a border where the clock's day begins. M45 is
// three M15 bars and M50 is ten M5 bars, while M7 fits nothing above M1. Days normally come from
// H1, but with an offset of 3 h 30 min local midnight falls on a half hour, so ir needs M30.
TEST(StoreClock, BaseFiles) {
  struct Case {
    std::string_view tf, clock, base;
  };
  const Case cases[] = {{"D1", "", "H1"},      {"W1", "-300:us", "H1"}, {"D1", "120:eu", "H1"}, {"D1", "210:ir", "M30"},
                        {"M45", "", "M15"},    {"H2", "", "H1"},        {"H5", "", "H1"},       {"M90", "", "M30"},
                        {"M50", "", "M5"},     {"M7", "", "M1"},        {"W1", "210:ir", "M30"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tf) + " " + std::string(c.clock));
    EXPECT_EQ(store::_base_for(store::period_of(c.tf), store::parse_cut(c.clock)), c.base);
  }
  // The third argument counts Sundays from 1, and 0 asks for the last one. 1 September 2024 is
  // itself a Sunday, which catches code that steps to the next Sunday from a month that begins on
  // one.
  EXPECT_EQ(store::_sunday(2024, 3, 0), store::to_unix({2024, 3, 31, 0, 0, 0}));
  EXPECT_EQ(store::_sunday(2024, 3, 2), store::to_unix({2024, 3, 10, 0, 0, 0}));
  EXPECT_EQ(store::_sunday(2024, 9, 1), store::to_unix({2024, 9, 1, 0, 0, 0}));
}

// ---- roll-up -----------------------------------------------------------------------------------
TEST(StoreAggregate, SmallCases) {
  EXPECT_TRUE(store::aggregate({}, 300).empty());
  // The fields are time, open, high, low, close, spread and volume. The bar lies one minute into
  // its five-minute period, so only the stamp changes, from 1704067260 to 1704067200.
  BAR one{1704067260, 10, 12, 9, 11, 2, 3};
  auto r = store::aggregate(std::vector<BAR>{one}, 300);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], (BAR{1704067200, 10, 12, 9, 11, 2, 3}));
  // Volumes clip; spreads average downward.
  std::vector<BAR> two{{60, 5, 6, 4, 5, 1, 4000000000u}, {120, 5, 7, 3, 6, 2, 4000000000u}};
  r = store::aggregate(two, 300);
  ASSERT_EQ(r.size(), 1u);
  // The sum is 8000000000. Kept in 32 bits it would wrap to 3705032704, which looks like a real
  // volume, so the limit is expected in its place. The spread is (1 + 2) / 2 = 1.
  EXPECT_EQ(r[0].v, 4294967295u);
  EXPECT_EQ(r[0].sp, 1u);
  EXPECT_EQ(r[0].h, 7);
  EXPECT_EQ(r[0].l, 3);
  EXPECT_EQ(r[0].c, 6);
  // A gap inside a period keeps one record; an empty period gives none; unsorted input is not sorted.
  std::vector<BAR> gappy{bar_at(0), bar_at(240), bar_at(900), bar_at(60)};
  r = store::aggregate(gappy, 300);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].t, 0u);
  EXPECT_EQ(r[1].t, 900u);
  // The bar at 60 belongs to the first period but arrives after 900, so it opens a third record
  // with stamp 0.
  EXPECT_EQ(r[2].t, 0u);
}

TEST(StoreAggregate, WeeksStartOnSundayOrMonday) {
  std::vector<BAR> hours;
  for (int64_t t = store::to_unix({2024, 3, 3, 22, 0, 0}); t <= store::to_unix({2024, 3, 8, 21, 0, 0}); t += 3600)
    hours.push_back(bar_at(t));
  // One trading week from Sunday 22:00 to Friday 21:00, both ends included: five days of 24 hourly
  // bars.
  ASSERT_EQ(hours.size(), 120u);
  auto sun = store::aggregate(hours, 604800, store::WEEK_SHIFT_SUNDAY);
  ASSERT_EQ(sun.size(), 1u);
  EXPECT_EQ(stamp_text(sun[0].t), "2024-03-03 00:00");
  auto mon = store::aggregate(hours, 604800, store::WEEK_SHIFT_MONDAY);
  // With Monday weeks the bars of Sunday 22:00 and 23:00 still belong to the week that began on 26
  // February, so the same 120 hours give two records.
  ASSERT_EQ(mon.size(), 2u);
  EXPECT_EQ(stamp_text(mon[0].t), "2024-02-26 00:00");
  EXPECT_EQ(stamp_text(mon[1].t), "2024-03-04 00:00");
}

TEST(StoreAggregate, LengthsThatDoNotDivideTheDayRestartEachDay) {
  auto day = market_minutes(store::to_unix({2024, 3, 5, 0, 0, 0}), store::to_unix({2024, 3, 7, 0, 0, 0}));
  auto r = store::aggregate(day, 420);
  int64_t d0 = store::to_unix({2024, 3, 5, 0, 0, 0});
  size_t first_day = 0;
  for (auto& b : r) first_day += b.t < d0 + 86400;
  // The missing hour covers seconds 10800 to 14400 of the day. Periods 26 to 33, from 10920 to
  // 14280, lie fully inside it and give no record; 25 and 34 reach past its edges and keep some
  // bars.
  EXPECT_EQ(first_day, 206u - 8u);  // 205 seven-minute periods and one of five, less the 8 wholly inside the missing hour
  bool short_last = false;
  // The last period starts at 205 x 420 = 86100, which is 300 seconds before midnight.
  for (auto& b : r) short_last |= b.t == d0 + 86400 - 300;
  EXPECT_TRUE(short_last);
  EXPECT_EQ(r, model_rollup(day, 420, store::WEEK_SHIFT_MONDAY, std::nullopt));
}

TEST(StoreAggregate, WorkedExamplesAcrossClockChanges) {
  // D1 on 210:ir across 2021-03-21 20:30 UTC.
  auto m = market_minutes(store::to_unix({2021, 3, 20, 0, 0, 0}), store::to_unix({2021, 3, 24, 0, 0, 0}));
  auto d = rolled(m, 86400, store::WEEK_SHIFT_SUNDAY, store::parse_cut("210:ir"));
  std::vector<std::string> stamps;
  for (auto& b : d) stamps.push_back(stamp_text(b.t));
  // Local midnight is 20:30 UTC at +3:30 and 19:30 UTC at +4:30. The day on which the clock jumps
  // is stamped with the old offset, though its first bar already has the new one, and the next day
  // with the new offset.
  EXPECT_NE(std::find(stamps.begin(), stamps.end(), "2021-03-21 20:30"), stamps.end());
  EXPECT_NE(std::find(stamps.begin(), stamps.end(), "2021-03-22 19:30"), stamps.end());
  // W1 on 120:eu: the week beginning Sunday 2024-03-31 on the clock is stamped 2024-03-30 22:00.
  std::vector<BAR> w{bar_at(store::to_unix({2024, 3, 31, 21, 0, 0})), bar_at(store::to_unix({2024, 4, 2, 9, 0, 0}))};
  // The first bar, 2024-03-31 21:00 UTC, is already at +3, but the week's local start, Sunday
  // 00:00, lies before the change and is at +2. Using the first bar's offset for the stamp would
  // give 21:00 and not 22:00.
  auto wk = rolled(w, 604800, store::WEEK_SHIFT_SUNDAY, store::parse_cut("120:eu"));
  ASSERT_EQ(wk.size(), 1u);
  EXPECT_EQ(stamp_text(wk[0].t), "2024-03-30 22:00");
  // M45 on -300:us as the clock falls back on 2024-11-03: a key comes back, and is its own record.
  std::vector<BAR> fb;
  for (int64_t t = store::to_unix({2024, 11, 3, 4, 45, 0}); t < store::to_unix({2024, 11, 3, 7, 0, 0}); t += 60)
    fb.push_back(bar_at(t));
  auto r = rolled(fb, 2700, store::WEEK_SHIFT_SUNDAY, store::parse_cut("-300:us"));
  std::vector<std::string> got;
  for (auto& b : r) got.push_back(stamp_text(b.t).substr(11));
  // The change is at 06:00 UTC. Before it the local clock runs from 00:45 to 02:00, giving the
  // periods 00:45 and 01:30, stamped 04:45 and 05:30. It then falls back to 01:00, inside the
  // 00:45 period again, whose start still maps to 04:45 UTC. Local 01:30 comes next and, now at
  // -5, is stamped 06:30. The stamps are therefore not ascending.
  EXPECT_EQ(got, (std::vector<std::string>{"04:45", "05:30", "04:45", "06:30"}));
}

TEST(StoreAggregate, RollUpAcrossClockChangesMatchesAPlainLoop) {
  struct Span {
    const char* clock;
    store::DateTime from, to;
  };
  const Span spans[] = {
      {"120:eu", {2024, 3, 24, 0, 0, 0}, {2024, 4, 8, 0, 0, 0}},
      {"120:eu", {2024, 10, 20, 0, 0, 0}, {2024, 11, 4, 0, 0, 0}},
      {"-300:us", {2024, 3, 3, 0, 0, 0}, {2024, 3, 18, 0, 0, 0}},
      {"-300:us", {2024, 10, 27, 0, 0, 0}, {2024, 11, 11, 0, 0, 0}},
      {"-300:us", {2006, 3, 30, 0, 0, 0}, {2006, 4, 6, 0, 0, 0}},
      {"210:ir", {2021, 3, 14, 0, 0, 0}, {2021, 3, 29, 0, 0, 0}},
      {"210:ir", {2021, 9, 15, 0, 0, 0}, {2021, 9, 28, 0, 0, 0}},
      {"210:ir", {2022, 9, 18, 0, 0, 0}, {2022, 9, 26, 0, 0, 0}},
  };
  // The lengths reach each branch of the model: 420 and 18000 do not divide a day and restart
  // daily, 604800 uses the week shift, and the rest are plain divisions.
  const int64_t periods[] = {300, 2700, 3600, 7200, 14400, 18000, 420, 86400, 604800};
  for (const auto& s : spans) {
    auto m = market_minutes(store::to_unix(s.from), store::to_unix(s.to));
    Cut cut = store::parse_cut(s.clock);
    std::vector<int64_t> offs;
    for (const BAR& b : m) offs.push_back(model_offset(b.t, *cut));
    for (int64_t p : periods)
      for (int64_t shift : {store::WEEK_SHIFT_SUNDAY, store::WEEK_SHIFT_MONDAY}) {
        if (p != 604800 && shift == store::WEEK_SHIFT_MONDAY) continue;  // the shift moves weeks only
        SCOPED_TRACE(std::string(s.clock) + " " + s.from.ymd() + " period " + std::to_string(p) + " shift " +
                     std::to_string(shift));
        auto want = model_rollup(m, p, shift, cut, &offs);
        EXPECT_EQ(rolled(m, p, shift, cut), want);
        // This form takes the clock itself where the other takes ready offsets. Both must give the
        // same bars, so each is held to the same expected result.
        EXPECT_EQ(store::_aggregate_clock(m, p, shift, *cut), want);
        EXPECT_EQ(rolled(m, p, shift, std::nullopt), model_rollup(m, p, shift, std::nullopt));
      }
  }
}

TEST(StoreAggregate, TheStoredCascadeEqualsRollingEachTimeframeFromMinutes) {
  auto m = market_minutes(store::to_unix({2023, 12, 20, 0, 0, 0}), store::to_unix({2024, 2, 10, 0, 0, 0}));
  for (int64_t shift : {store::WEEK_SHIFT_SUNDAY, store::WEEK_SHIFT_MONDAY}) {
    // The result has no entry for M1, so the timeframe at TF_ORDER[k] is found at all[k - 1].
    auto all = store::_rollup_stored(m, shift);
    ASSERT_EQ(all.size(), 7u);
    for (size_t k = 1; k < 8; ++k) {
      SCOPED_TRACE(std::string(store::TF_ORDER[k]));
      // Spreads are where a cascade can go wrong. Pairs of spreads 1, 2 and 2, 3 average to 1 and
      // 2, and those to 1 again, while the mean of the four minutes is 2. The stored files must
      // hold the value taken over the minutes.
      EXPECT_EQ(all[k - 1], model_rollup(m, store::TIMEFRAMES[k].seconds, shift, std::nullopt));
    }
  }
}

// ---- rebuild and the meta record ---------------------------------------------------------------
TEST_F(StoreTest, RefreshOfAnInstrumentWithoutMinutes) {
  auto meta = store::refresh_meta("EURUSD");
  for (size_t k = 1; k < 8; ++k) {
    SCOPED_TRACE(std::string(store::TF_ORDER[k]));
    std::string p = store::bar_path("EURUSD", store::TF_ORDER[k]);
    EXPECT_TRUE(exists(p));
    EXPECT_EQ(std::filesystem::file_size(p), 0u);
  }
  std::vector<std::string> keys;
  for (auto& [k, v] : meta) keys.push_back(k);
  // The keys are compared as an ordered list, so moving one fails here just as leaving one out
  // does.
  EXPECT_EQ(keys, (std::vector<std::string>{"symbol", "name", "group", "point", "digits", "contract", "bars", "counts",
                                            "first", "last", "has_spread", "week", "bytes"}));
  EXPECT_EQ(meta.find("bars")->as_int(), 0);
  EXPECT_TRUE(meta.find("first")->is_null());
  EXPECT_TRUE(meta.find("last")->is_null());
  EXPECT_FALSE(meta.find("has_spread")->as_bool());
  EXPECT_EQ(meta.find("bytes")->as_int(), 0);
  EXPECT_EQ(meta.find("week")->as_string(), "sun");
  // The lower-case name must lead to the same record.
  EXPECT_TRUE(json::Value(store::read_meta("eurusd")) == json::Value(meta));
  // An unknown symbol is refused, and the refusal must come before a record has been created for
  // it.
  EXPECT_THROW(store::refresh_meta("NOSUCH"), core::Refusal);
  EXPECT_FALSE(exists(data() + "/NOSUCH/meta.json"));
}

TEST_F(StoreTest, RefreshRebuildsEveryTimeframeAndWritesTheRecord) {
  auto m = market_minutes(store::to_unix({2024, 1, 1, 0, 0, 0}), store::to_unix({2024, 1, 20, 0, 0, 0}));
  store::merge_m1("EURUSD", m);
  // The old record mixes three kinds of key: "mine" must survive, "source" must be dropped, and
  // "week" must be replaced by the instrument's own start day.
  store::write_meta("EURUSD", json::Object{{"mine", 1}, {"source", "x"}, {"week", "mon"}});
  auto meta = store::refresh_meta("EURUSD");
  EXPECT_FALSE(meta.contains("source"));
  EXPECT_EQ(meta.begin()->first, "mine");  // a key of the record's own keeps its place
  EXPECT_EQ(meta.find("week")->as_string(), "sun");
  EXPECT_EQ(meta.find("bars")->as_int(), int64_t(m.size()));
  EXPECT_EQ(meta.find("first")->as_int(), int64_t(m.front().t));
  EXPECT_EQ(meta.find("last")->as_int(), int64_t(m.back().t));
  EXPECT_TRUE(meta.find("has_spread")->as_bool());
  const json::Value* counts = meta.find("counts");
  ASSERT_NE(counts, nullptr);
  int64_t bytes = 0;
  for (size_t k = 0; k < 8; ++k) {
    auto tf = store::TF_ORDER[k];
    SCOPED_TRACE(std::string(tf));
    auto stored = store::load("EURUSD", tf);
    if (k > 0) {
      EXPECT_EQ(stored, model_rollup(m, store::TIMEFRAMES[k].seconds, store::WEEK_SHIFT_SUNDAY, std::nullopt));
    }
    EXPECT_EQ(counts->get(tf)->as_int(), int64_t(stored.size()));
    // A stored bar is seven four-byte fields, 28 bytes, so the total in the record must equal the
    // bars of all eight timeframes times 28.
    bytes += int64_t(stored.size()) * 28;
  }
  EXPECT_EQ(meta.find("bytes")->as_int(), bytes);
  // The file: indent 2, the step in its shortest form, the contract as a float.
  std::string text = slurp(store::meta_path("EURUSD"));
  std::erase(text, '\r');  // lines end as the kept-file writer ends them
  EXPECT_NE(text.find("\n  \"point\": 1e-05,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"contract\": 100000.0"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  // A crypto instrument's weeks start on Monday.
  store::merge_m1("BTCUSD", minutes(1704067200, 3));
  EXPECT_EQ(store::refresh_meta("BTCUSD").find("week")->as_string(), "mon");
}

TEST_F(StoreTest, TheHeldStepIsComparedKeptAndReadLeniently) {
  store::merge_m1("EURUSD", minutes(1704067200, 3));
  // A held step that differs from the catalogue's is reported; the catalogue's is written.
  store::write_meta("EURUSD", json::Object{{"point", 0.0001}});
  // Rows from earlier in the log may match too, so the count is taken first and only the growth is
  // checked.
  auto before = logged("the price step on disk differs from the catalogue's").size();
  EXPECT_EQ(store::refresh_meta("EURUSD").find("point")->as_double(), 0.00001);
  auto rows = logged("the price step on disk differs from the catalogue's");
  ASSERT_EQ(rows.size(), before + 1);
  EXPECT_EQ(rows.back().get("d")->get("on_disk")->as_double(), 0.0001);
  EXPECT_EQ(rows.back().get("d")->get("catalogue")->as_double(), 0.00001);
  // Steps differing in the eleventh significant digit are the same step.
  store::write_meta("EURUSD", json::Object{{"point", 0.0000100000000001}});
  store::refresh_meta("EURUSD");
  EXPECT_EQ(logged("the price step on disk differs from the catalogue's").size(), before + 1);
  // A damaged step does not block the refresh: read as unknown, with a warning.
  for (json::Value bad : {json::Value("one pip"), json::Value(json::Array{}), json::Value(true)}) {
    // A refresh writes a good step back, so the bad value has to be planted again in each round.
    // The value true is among them because a lenient conversion could take it for the number 1.
    store::write_meta("EURUSD", json::Object{{"point", bad}});
    auto warned = logged("the price step in meta.json cannot be read").size();
    EXPECT_EQ(store::refresh_meta("EURUSD").find("point")->as_double(), 0.00001);
    EXPECT_EQ(logged("the price step in meta.json cannot be read").size(), warned + 1);
  }
}

// The step on disk is the scale of the prices already stored. If a catalogue that reports 0 were
// allowed to replace it, those bars would lose the one thing that says what their integers mean,
// so both step and digits must come from the record while bars exist.
TEST_F(StoreTest, ACatalogueThatLostItsStepDoesNotWriteZeroOverTheHeldOne) {
  std::string sym;
  // A row is searched for instead of named, so the test does not depend on which instrument lacks
  // a step. The lookup by symbol must report 0 as well, since it could answer with something other
  // than the row.
  for (const auto& inst : catalog::INSTRUMENTS())
    if (inst.point == 0 && catalog::get(inst.symbol).point == 0) {
      sym = inst.symbol;
      break;
    }
  ASSERT_FALSE(sym.empty()) << "no catalogue row without a step";
  store::merge_m1(sym, minutes(1704067200, 3));
  store::write_meta(sym, json::Object{{"point", 0.001}, {"digits", 3}});
  auto meta = store::refresh_meta(sym);
  EXPECT_EQ(meta.find("point")->as_double(), 0.001);
  EXPECT_EQ(meta.find("digits")->as_int(), 3);
  // With no bars the held step describes nothing and is not kept.
  std::filesystem::remove(store::bar_path(sym, "M1"));
  EXPECT_EQ(store::refresh_meta(sym).find("point")->as_double(), 0.0);
}

TEST_F(StoreTest, ADamagedMinuteFileGivesNoBarsButCountsItsBytes) {
  // 280 bytes are exactly ten records of 28, so the size alone looks right and the contents have
  // to give the damage away. The bytes are still counted because they are on disk.
  spit(data() + "/EURUSD/M1.bin", std::string(280, '\0'));
  auto meta = store::refresh_meta("EURUSD");
  EXPECT_EQ(meta.find("bars")->as_int(), 0);
  EXPECT_EQ(meta.find("bytes")->as_int(), 280);
  spit(store::meta_path("EURUSD"), "{not json");
  // Text that does not parse and valid JSON that is not an object both read as an empty record,
  // without an exception.
  EXPECT_TRUE(store::read_meta("EURUSD").empty());
  spit(store::meta_path("EURUSD"), "[1, 2]");
  EXPECT_TRUE(store::read_meta("EURUSD").empty());
}

TEST_F(StoreTest, AWeekFileCutOnTheWrongDayIsRebuiltOnItsFirstRead) {
  auto m = market_minutes(store::to_unix({2024, 1, 1, 0, 0, 0}), store::to_unix({2024, 2, 1, 0, 0, 0}));
  store::merge_m1("EURUSD", m);
  store::refresh_meta("EURUSD");
  auto monday = store::aggregate(m, 604800, store::WEEK_SHIFT_MONDAY);
  auto sunday = store::aggregate(m, 604800, store::WEEK_SHIFT_SUNDAY);
  // If both cuts gave the same bars, the checks below could not tell a rebuilt file from the old
  // one.
  ASSERT_NE(monday, sunday);
  // File and record are changed together, as if the weeks had been cut on Monday throughout. The
  // "week" key is what tells a reader that the file does not match the instrument's start day.
  auto plant_monday = [&] {
    store::_write_bars(store::bar_path("EURUSD", "W1"), monday, "EURUSD");
    auto meta = store::read_meta("EURUSD");
    meta.set("week", "mon");
    store::write_meta("EURUSD", meta);
  };
  // Another writer holds the instrument: the reader gets the old file at once.
  plant_monday();
  // The handshake has three states: 0 while starting, 1 once the other thread holds the writer,
  // and 2 when it may let go. The handle lives until the thread's function returns.
  std::atomic<int> stage{0};
  core::start_thread("t-holder", [&] {
    auto h = store::writer("EURUSD");
    stage = 1;
    while (stage.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (stage.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Stage 2 is set only after this read returns, so a read that waited for the writer would hang
  // here.
  EXPECT_EQ(store::load("EURUSD", "W1"), monday);
  stage = 2;
  // Setting the stage does not itself release the writer. The holder has to wake and leave its
  // function first, and the pause gives it time to do so before the read that should rebuild.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Free: the first read rebuilds it and moves the record on; the second reads straight away.
  EXPECT_EQ(store::window("EURUSD", "W1", 0, 1LL << 32), sunday);
  // Moving the record on matters as much as the file: while it still said "mon", later reads would
  // find a mismatch again.
  EXPECT_EQ(store::read_meta("EURUSD").find("week")->as_string(), "sun");
  EXPECT_EQ(store::load("EURUSD", "W1"), sunday);
}

// ---- rolling the derived files forward ---------------------------------------------------------
// Every derived file and the record say what a whole rebuild from M1.bin would say.
void expect_rolled_from_minutes(const std::string& sym, int64_t shift, size_t skip_m5_record = SIZE_MAX) {
  // The minutes now on disk are the source of truth, and files and record are compared with a
  // fresh model of them. An ASSERT that fails in here ends only this helper, not the test that
  // called it.
  auto m1 = store::load(sym, "M1");
  auto meta = store::read_meta(sym);
  // The mark shows how far back the derived files are out of date, so a finished refresh must have
  // removed it.
  EXPECT_FALSE(meta.contains(store::CHANGED_FROM));
  EXPECT_EQ(meta.find("bars")->as_int(), int64_t(m1.size()));
  ASSERT_FALSE(m1.empty());
  EXPECT_EQ(meta.find("first")->as_int(), int64_t(m1.front().t));
  EXPECT_EQ(meta.find("last")->as_int(), int64_t(m1.back().t));
  EXPECT_EQ(meta.find("has_spread")->as_bool(), std::any_of(m1.begin(), m1.end(), [](const BAR& b) { return b.sp > 0; }));
  for (size_t k = 1; k < 8; ++k) {
    auto tf = std::string(store::TF_ORDER[k]);
    SCOPED_TRACE(tf);
    auto stored = store::load(sym, tf);
    auto want = model_rollup(m1, store::TIMEFRAMES[k].seconds, shift, std::nullopt);
    // Lets a caller leave one planted M5 record out of the comparison by copying the expected one
    // over it. The default SIZE_MAX is not below any size, so nothing is skipped.
    if (k == 1 && skip_m5_record < stored.size()) stored[skip_m5_record] = want[skip_m5_record];
    EXPECT_EQ(stored, want);
    EXPECT_EQ(meta.find("counts")->get(tf)->as_int(), int64_t(stored.size()));
  }
}

TEST_F(StoreTest, ARefreshRollsTheDerivedFilesForwardFromWhereTheMinutesChanged) {
  const int64_t jan = store::to_unix({2024, 1, 1, 0, 0, 0}), feb = store::to_unix({2024, 2, 1, 0, 0, 0});
  const int64_t mar = store::to_unix({2024, 3, 1, 0, 0, 0});
  auto span_of = [](int64_t a, int64_t b) { return market_minutes(a, b); };
  struct Case {
    std::string name, symbol;
    std::function<void(const std::string&)> change;
    bool whole;  // the derived files are rolled from the first minute again
  };
  const Case cases[] = {
      {"a batch after the last minute", "EURUSD", [&](auto& s) { store::merge_m1(s, span_of(feb, mar)); }, false},
      {"two batches, then one refresh", "EURUSD",
       [&](auto& s) {
         // The first batch starts at feb and the second nine days later. The refresh must go back
         // to the earlier of the two; starting from the second would leave the first nine days out
         // of the derived files.
         store::merge_m1(s, span_of(feb, feb + 9 * 86400));
         store::merge_m1(s, span_of(feb + 9 * 86400, mar));
       },
       false},
      {"nothing changed", "EURUSD", [](auto&) {}, false},
      {"a crypto pair's Monday weeks", "BTCUSD", [&](auto& s) { store::merge_m1(s, span_of(feb, mar)); }, false},
      {"minutes filling the last days' gaps", "EURUSD",
       [&](auto& s) {
         std::vector<BAR> in;
         // Fills 03:00 on each of the last five days of January, an hour market_minutes leaves
         // out. These minutes lie before the last one held, so the roll must restart inside old
         // data, yet far enough from the first M5 record to leave it alone.
         for (int64_t t = feb - 5 * 86400; t < feb; t += 86400) in.push_back(bar_at(t + 3 * 3600));
         store::merge_m1(s, in);
       },
       false},
      {"minutes filling a gap of the first week", "EURUSD",
       [&](auto& s) { store::merge_m1(s, std::vector<BAR>{bar_at(jan + 2 * 86400 + 3 * 3600)}); }, true},
      {"the minutes rewritten by the bar writer", "EURUSD",
       [&](auto& s) {
         // The bar writer replaces the whole file and gives no start of the change as a merge
         // does, so the refresh is expected to begin at the first minute even though just one bar
         // was added at the end.
         auto m = store::load(s);
         m.push_back(bar_at(feb + 86400));
         store::_write_bars(store::bar_path(s, "M1"), m, s);
       },
       true},
      {"the minutes changed behind the store's back", "EURUSD",
       [&](auto& s) {
         // The file is written directly, so the record knows nothing of it and still describes one
         // minute more than the file holds. The refresh has to notice the difference by itself.
         auto m = store::load(s);
         m.pop_back();
         spit(store::bar_path(s, "M1"), bytes_of(m));
       },
       true},
      {"the record's week start is not this one's", "EURUSD",
       [&](auto& s) {
         // The merge that follows would normally allow a roll from feb, but weeks cut on another
         // day cannot be continued, so everything is rolled again.
         auto meta = store::read_meta(s);
         meta.set("week", "mon");
         store::write_meta(s, meta);
         store::merge_m1(s, span_of(feb, mar));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory, so a planted record or a changed week start does
    // not reach the next one.
    std::filesystem::remove_all(store::sym_dir(c.symbol));
    const int64_t shift = store::week_shift(c.symbol);
    store::merge_m1(c.symbol, span_of(jan, feb));
    store::refresh_meta(c.symbol);
    // A planted difference in the first M5 record: a refresh that rolls forward keeps it, one that
    // rolls everything again puts it right. Either way every other record is what the minutes say.
    auto m5 = store::load(c.symbol, "M5");
    ASSERT_FALSE(m5.empty());
    const BAR first = m5[0];
    m5[0].v += 1000;
    // The file keeps its length, so its bar count still agrees with the record and the refresh has
    // no sign that a volume was altered.
    spit(store::bar_path(c.symbol, "M5"), bytes_of(m5));
    c.change(c.symbol);
    store::refresh_meta(c.symbol);
    expect_rolled_from_minutes(c.symbol, shift, 0);
    // A forward roll leaves the extra 1000 in place, which shows that the old records were copied
    // and not worked out again.
    EXPECT_EQ(store::load(c.symbol, "M5").front().v, c.whole ? first.v : first.v + 1000);
    EXPECT_FALSE(exists(store::bar_path(c.symbol, "H1") + ".tmp"));
  }
}

TEST_F(StoreTest, AFailedStepOfARollLeavesEachFileOldOrNewAndTheNextRefreshPutsAllRight) {
  const int64_t jan = store::to_unix({2024, 1, 1, 0, 0, 0}), feb = store::to_unix({2024, 2, 1, 0, 0, 0});
  struct Case {
    const char* name;
    platform::FsOp op;
    const char* file;
  };
  // Each row fails a different operation on a different timeframe, so the roll is stopped at
  // several points, with some files possibly replaced and others not.
  const Case cases[] = {{"making the new copy", platform::FsOp::Open, "H4.bin.tmp"},
                        {"copying the held records", platform::FsOp::Read, "D1.bin"},
                        {"writing the new records", platform::FsOp::Write, "M15.bin.tmp"},
                        {"syncing it", platform::FsOp::Sync, "W1.bin.tmp"},
                        {"moving it over the old one", platform::FsOp::Rename, "H1.bin"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(store::sym_dir("EURUSD"));
    store::merge_m1("EURUSD", market_minutes(jan, feb));
    store::refresh_meta("EURUSD");
    std::map<std::string, std::string> old;
    for (auto tf : store::TF_ORDER) old[std::string(tf)] = slurp(store::bar_path("EURUSD", tf));
    store::merge_m1("EURUSD", market_minutes(feb, feb + 10 * 86400));
    const auto meta_before = slurp(store::meta_path("EURUSD"));
    // A non-zero return makes the operation fail with that error. The leading slash ties the match
    // to a whole file name, and ".tmp" tells the new copy from the file it will replace.
    platform::set_fault_hook([&](platform::FsOp op, const std::string& path) {
      return op == c.op && path.ends_with(std::string("/") + c.file) ? EIO : 0;
    });
    EXPECT_THROW(store::refresh_meta("EURUSD"), core::OsError);
    // The hook is removed before the checks, so the store's own reads and the second refresh run
    // without faults.
    platform::set_fault_hook({});
    EXPECT_EQ(slurp(store::meta_path("EURUSD")), meta_before);  // still says the files are behind
    for (size_t k = 1; k < 8; ++k) {
      auto path = store::bar_path("EURUSD", store::TF_ORDER[k]);
      EXPECT_FALSE(exists(path + ".tmp")) << path;
      auto now = slurp(path);
      auto want = model_rollup(store::load("EURUSD"), store::TIMEFRAMES[k].seconds, store::WEEK_SHIFT_SUNDAY,
                               std::nullopt);
      // Either state is accepted, since the fault may come before or after this file's turn, but a
      // mixture is not: the bytes must be the complete old file or the complete new one.
      EXPECT_TRUE(now == old[std::string(store::TF_ORDER[k])] || now == bytes_of(want)) << path;
    }
    store::refresh_meta("EURUSD");
    // No record is left out this time, so the refresh after the failure must have brought each
    // derived file and the record up to date.
    expect_rolled_from_minutes("EURUSD", store::WEEK_SHIFT_SUNDAY);
  }
}

// ---- windows of any timeframe ------------------------------------------------------------------
class StoreWindows : public StoreTest {
 protected:
  // These are the EURUSD minutes on disk, and the model is worked out from them. A test that
  // merges more must add them here too, or the expected bars fall behind.
  std::vector<BAR> m;
  void SetUp() override {
    StoreTest::SetUp();
    m = market_minutes(store::to_unix({2021, 3, 1, 0, 0, 0}), store::to_unix({2021, 4, 10, 0, 0, 0}));
    store::merge_m1("EURUSD", m);
    store::refresh_meta("EURUSD");
    // Only the stretch from one third to one half of the same minutes.
    store::merge_m1("BTCUSD", std::vector<BAR>(m.begin() + long(m.size() / 3), m.begin() + long(m.size() / 2)));
    store::refresh_meta("BTCUSD");
  }
  std::map<std::string, std::vector<int64_t>> offsets;  // the model's, per clock
  std::vector<BAR> model(const std::string& tf, const std::string& clock, int64_t t0, int64_t t1) {
    Cut cut = store::parse_cut(clock);
    // Where the clock does not move this timeframe's borders, the expected bars are rolled in
    // plain UTC.
    if (!store::cuts(tf, cut)) cut = std::nullopt;
    // Offsets are kept under the clock's text and match m by position, so they must be cleared
    // when m changes.
    if (cut && !offsets.count(clock))
      for (const BAR& b : m) offsets[clock].push_back(model_offset(b.t, *cut));
    std::vector<BAR> out;
    // All minutes are rolled first and the range is applied to the stamps afterwards. A candle
    // that begins before t1 is thus expected whole, with its bars beyond t1, and one that begins
    // before t0 is left out.
    for (auto& b : model_rollup(m, store::period_of(tf), store::WEEK_SHIFT_SUNDAY, cut, cut ? &offsets[clock] : nullptr))
      if (b.t >= t0 && b.t < t1) out.push_back(b);
    return out;
  }
};

TEST_F(StoreWindows, EveryKindOfWindowMatchesThePlainLoop) {
  const int64_t t0 = store::to_unix({2021, 3, 8, 0, 0, 0}), t1 = store::to_unix({2021, 4, 2, 0, 0, 0});
  struct Case {
    const char* tf;
    const char* clock;
  };
  const Case cases[] = {{"D1", "210:ir"}, {"W1", "210:ir"}, {"H4", "-300:us"}, {"D1", "120:eu"}, {"M45", "120:eu"},
                        {"M45", ""},      {"H5", ""},       {"M7", "60"},      {"H2", "210:ir"}, {"D1", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tf) + " " + c.clock);
    // Starting at -1 shows that the call really writes the count and does not leave it as it was.
    int64_t spent = -1;
    auto got = store::window_any("EURUSD", c.tf, t0, t1, store::parse_cut(c.clock), 0, 0, false, &spent);
    EXPECT_EQ(got, model(c.tf, c.clock, t0, t1));
    EXPECT_GT(spent, 0);
  }
}

TEST_F(StoreWindows, StoredFilesAreServedStraightAndDirectMarketsInUtc) {
  const int64_t t0 = store::to_unix({2021, 3, 8, 0, 0, 0}), t1 = store::to_unix({2021, 4, 2, 0, 0, 0});
  int64_t spent = 0;
  // Five or four whole hours do not move H1 borders, so the stored file answers and the bars spent
  // equal the bars returned.
  auto h1 = store::window_any("EURUSD", "H1", t0, t1, store::parse_cut("-300:us"), 0, 0, false, &spent);
  EXPECT_EQ(h1, store::window("EURUSD", "H1", t0, t1));
  EXPECT_EQ(spent, int64_t(h1.size()));
  EXPECT_EQ(store::window_any("EURUSD", "M30", t0, t1, store::parse_cut("210:ir")), store::window("EURUSD", "M30", t0, t1));
  // The last flag marks a direct market: the clock is ignored and the stored UTC days come back,
  // although 120:eu would otherwise cut D1.
  EXPECT_EQ(store::window_any("BTCUSD", "D1", t0, t1, store::parse_cut("120:eu"), 0, 0, true),
            store::window("BTCUSD", "D1", t0, t1));
}

TEST_F(StoreWindows, ARolledAnswerIsKeptUntilItsBaseFileChanges) {
  Cut ir = store::parse_cut("210:ir");
  std::atomic<int> reads{0};
  // The hook returns 0 throughout, so it causes no fault and only counts reads of the base file.
  platform::set_fault_hook([&](platform::FsOp op, const std::string& path) {
    if (op == platform::FsOp::Read && path.ends_with("/M30.bin")) ++reads;
    return 0;
  });
  int64_t spent = 0, again_spent = 0;
  auto first = store::window_any("EURUSD", "D1", 0, 2147483647, ir, 20, 0, false, &spent);
  // Takes the count and resets it in one step, so the next call is measured by itself.
  const int first_reads = reads.exchange(0);
  auto again = store::window_any("EURUSD", "D1", 0, 2147483647, ir, 20, 0, false, &again_spent);
  EXPECT_EQ(again, first);
  auto before = model("D1", "210:ir", 0, 1LL << 31);
  ASSERT_GE(before.size(), 20u);
  EXPECT_EQ(first, std::vector<BAR>(before.end() - 20, before.end()));
  // A kept answer reports the cost of the roll that made it, not zero.
  EXPECT_EQ(again_spent, spent);
  EXPECT_LE(reads.exchange(0), 1);  // the base file's last stamp, nothing more
  // Without this the limit above would prove little: the first call has to be seen reading the
  // base file through the hook.
  EXPECT_GT(first_reads, 1);
  // Another request, another answer.
  EXPECT_EQ(store::window_any("EURUSD", "D1", 0, 2147483647, ir, 5), std::vector<BAR>(first.end() - 5, first.end()));
  platform::set_fault_hook({});
  // New minutes and a refresh replace M30.bin: the next answer is rolled from it again.
  const int64_t from = store::to_unix({2021, 4, 12, 0, 0, 0});
  auto more = market_minutes(from, from + 2 * 86400);
  m.insert(m.end(), more.begin(), more.end());
  // The kept offsets were built for the shorter m, so the new bars would be looked up past their
  // end.
  offsets.clear();
  store::merge_m1("EURUSD", more);
  store::refresh_meta("EURUSD");
  auto after = store::window_any("EURUSD", "D1", 0, 2147483647, ir, 20);
  auto all = model("D1", "210:ir", 0, 1LL << 31);
  EXPECT_EQ(after, std::vector<BAR>(all.end() - 20, all.end()));
  // Makes sure the new minutes really changed the answer, so an old one could not pass.
  EXPECT_NE(after.back().t, first.back().t);
}

TEST_F(StoreWindows, LimitsHeadsAndTheCandleACountCutsThrough) {
  const int64_t t1 = store::to_unix({2021, 3, 20, 0, 0, 0});
  Cut ir = store::parse_cut("210:ir");
  auto all = model("D1", "210:ir", 0, t1);
  // The last 5 days before t1: (5 + 3) x 48 M30 bars are read, the first (cut) candle dropped.
  int64_t spent = 0;
  auto last5 = store::window_any("EURUSD", "D1", 0, t1, ir, 5, 0, false, &spent);
  // A day is 86400 / 1800 = 48 M30 bars, but the missing hour leaves 46. The 384 bars read
  // therefore reach back just over eight trading days, enough for five whole days after the cut
  // one is dropped.
  EXPECT_EQ(spent, 8 * 48);
  EXPECT_EQ(last5, std::vector<BAR>(all.end() - 5, all.end()));
  // The first 4 days from t0: a head read starting a period early; candles before t0 removed.
  const int64_t t0 = store::to_unix({2021, 3, 10, 12, 0, 0});
  auto from = model("D1", "210:ir", t0, 1LL << 31);
  auto first4 = store::window_any("EURUSD", "D1", t0, 2147483647, ir, 0, 4);
  EXPECT_EQ(first4, std::vector<BAR>(from.begin(), from.begin() + 4));
  // Both: a head read of (limit + 3) x ratio bars, cut to the last limit, then the first head.
  auto both = store::window_any("EURUSD", "D1", t0, 2147483647, ir, 3, 2);
  ASSERT_EQ(both.size(), 2u);
  // A candle beginning before t0 is never returned, though some of its bars lie in the range.
  auto mid = store::window_any("EURUSD", "H4", t0 + 3600, t0 + 86400, store::parse_cut("-300:us"));
  ASSERT_FALSE(mid.empty());
  EXPECT_GE(int64_t(mid.front().t), t0 + 3600);
  // Bounds beyond any stamp neither overflow nor lose candles.
  auto tail = store::window_any("EURUSD", "D1", std::numeric_limits<int64_t>::min(),
                                std::numeric_limits<int64_t>::max(), ir, 2);
  // The upper bound lies beyond any 32-bit stamp, so the model filters nothing out here.
  auto everything = model("D1", "210:ir", 0, 1LL << 33);
  EXPECT_EQ(tail, std::vector<BAR>(everything.end() - 2, everything.end()));
  // An empty range, or no base file, gives nothing and spends nothing.
  spent = -1;
  // With equal bounds the half-open range holds nothing. The count must be set to 0, not left at
  // -1.
  EXPECT_TRUE(store::window_any("EURUSD", "D1", t1, t1, ir, 0, 0, false, &spent).empty());
  EXPECT_EQ(spent, 0);
  spent = -1;
  // The fixture stores no XAUUSD minutes, so there is no M15 file to roll M45 from; the answer is
  // empty and no exception is expected.
  EXPECT_TRUE(store::window_any("XAUUSD", "M45", 0, t1, std::nullopt, 10, 0, false, &spent).empty());
  EXPECT_EQ(spent, 0);
}

}  // namespace
}  // namespace pelorin::store_test
