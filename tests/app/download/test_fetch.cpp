// The download core without a network: units and plans, the manifest and what counts as fetched
// for good, the progress record, the sentences a download ends with, the priority order.
#include "download_fixture.hpp"

#include <system_error>

namespace pelorin::download_test {
namespace {

using namespace std::chrono;
using Fetch = DownloadTest;

// Nothing here checks that the day exists in its month, so callers pass real dates.
fetch::Date ymd(int y, unsigned m, unsigned d) { return {year(y), month(m), day(d)}; }

TEST_F(Fetch, PlansAreInTheUnitsOfEachSource) {
  using V = std::vector<std::string>;
  // A unit is planned whole as soon as the range touches it: an end of 1 January 2021 still brings
  // in all of 2021.
  EXPECT_EQ(fetch::plan("EURUSD", ymd(2019, 6, 1), ymd(2021, 1, 1)), (V{"2019", "2020", "2021"}));
  // The symbol is matched whatever its case, and month units run across the year's end: 30
  // November to 1 February touches four months.
  EXPECT_EQ(fetch::plan("btcusd", ymd(2023, 11, 30), ymd(2024, 2, 1)), (V{"2023-11", "2023-12", "2024-01", "2024-02"}));
  // Day units of the feed skip Saturdays: 2024-01-05 is a Friday.
  EXPECT_EQ(fetch::plan("US30", ymd(2024, 1, 5), ymd(2024, 1, 8)), (V{"2024-01-05", "2024-01-07", "2024-01-08"}));
  // A start after the end gives an empty plan, not an exception.
  EXPECT_TRUE(fetch::plan("EURUSD", ymd(2021, 1, 2), ymd(2021, 1, 1)).empty());
  // Without a start: 1 January of the first year; without an end: today.
  fetch::_set_now([] { return double(month_start(2024, 3) + 3600); });
  // The clock is pinned one hour into March 2024, so the open end falls in unit 2024-03 whenever
  // the test runs.
  auto all = fetch::plan("BTCUSD", std::nullopt, std::nullopt);
  EXPECT_EQ(all.front(), "2017-01");
  EXPECT_EQ(all.back(), "2024-03");
  EXPECT_EQ(fetch::plan("US30", std::nullopt, std::nullopt).front(), "2013-01-01");
  EXPECT_EQ(fetch::plan("EURUSD", std::nullopt, std::nullopt).back(), "2024");
  // An empty function takes the pinned clock away. The deadline tests further down reckon from
  // fetch::_now() and need time that moves on.
  fetch::_set_now({});
  EXPECT_THROW(fetch::plan("NOPE", std::nullopt, std::nullopt), catalog::UnknownInstrument);
}

TEST_F(Fetch, DatesAreReadStrictly) {
  EXPECT_EQ(fetch::parse_date("2019-01-01"), ymd(2019, 1, 1));
  EXPECT_EQ(fetch::parse_date("2024-02-29"), ymd(2024, 2, 29));
  // Each entry breaks one rule: month 13, 29 February outside a leap year, a one-digit month,
  // missing dashes, trailing or leading text, nothing at all, letters. Year 0000 is refused too,
  // although std::chrono counts year 0 as valid.
  for (const char* bad : {"2019-13-01", "2023-02-29", "2019-1-01", "20190101", "2019-01-01T00:00", " 2019-01-01",
                          "", "abcd-ef-gh", "0000-01-01"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(fetch::parse_date(bad), core::Refusal);
  }
}

TEST_F(Fetch, AUnitFetchedBeforeItsSourceFinishedPublishingIsPendingAgain) {
  const int64_t feb = month_start(2024, 2), mar = month_start(2024, 3);
  // A recorded unit is settled if its "at" time lies after the unit's end, or if it has no "at" at
  // all, as with 2024-03 and 2023. 2024-02 was fetched on 21 February, before its end on 1 March,
  // so it is due again. The same rule covers units recorded as empty, such as 2024-04.
  json::Object m{{"done", json::Array{"2024-01", "2024-02", "2024-03", "2023"}},
                 {"empty", json::Array{"2024-04"}},
                 {"at", json::Object{{"2024-01", feb + 7 * 86400},      // long after January ended
                                     {"2024-02", feb + 20 * 86400},     // while February ran
                                     {"2024-04", mar}}}};                // before April began
  fetch::write_manifest("BTCUSD", m);
  // The answer keeps the order of the units passed in, here newest first; 2024-05 is pending
  // simply because the manifest doesn't mention it.
  EXPECT_EQ(fetch::pending("BTCUSD", {"2024-05", "2024-04", "2024-03", "2024-02", "2024-01", "2023"}),
            (std::vector<std::string>{"2024-05", "2024-04", "2024-02"}));
  // The end is exclusive, the first second after the unit, so 2024-12 and 2024 share one end and
  // the leap day ends where March starts. A key that is no unit gives nullopt.
  EXPECT_EQ(fetch::_unit_end("2024-12"), std::optional<int64_t>(month_start(2025, 1)));
  EXPECT_EQ(fetch::_unit_end("2024"), std::optional<int64_t>(month_start(2025, 1)));
  EXPECT_EQ(fetch::_unit_end("2024-02-29"), std::optional<int64_t>(month_start(2024, 3)));
  EXPECT_EQ(fetch::_unit_end("soon"), std::nullopt);
}

TEST_F(Fetch, AManifestThatDoesNotReadIsEmpty) {
  // Four ways to be unreadable: empty, not JSON, JSON that isn't an object, and an object whose
  // fields have the wrong types. Each must read as three empty fields without throwing.
  for (const char* text : {"", "not json", "[1, 2]", R"({"done": 5, "at": []})"}) {
    SCOPED_TRACE(text);
    spit(store::sym_dir("EURUSD") + "/manifest.json", text);
    json::Object m = fetch::read_manifest("EURUSD");
    // The three empty fields alone take 30 characters in compact form; without any one of them the
    // text would fall below 27.
    EXPECT_EQ(json::dump_compact(json::Value(m)).size() >= 27, true);
    EXPECT_TRUE(m.find("done")->as_array().empty());
    EXPECT_TRUE(m.find("empty")->as_array().empty());
    EXPECT_TRUE(m.find("at")->as_object().empty());
  }
  // Kept fields survive; the file is compact JSON.
  fetch::write_manifest("EURUSD", json::Object{{"done", json::Array{"2020"}}, {"note", 1}});
  // Writing adds no missing fields; reading does, and appends them after the ones already held,
  // which fixes the order expected below.
  EXPECT_EQ(slurp(store::sym_dir("EURUSD") + "/manifest.json"), R"({"done":["2020"],"note":1})");
  json::Object m = fetch::read_manifest("EURUSD");
  EXPECT_EQ(json::dump_compact(json::Value(m)), R"({"done":["2020"],"note":1,"empty":[],"at":{}})");
}

TEST_F(Fetch, ProgressIsOkUnlessFailuresLeftNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> failed;
    std::optional<int64_t> arrived;
    int64_t bars;
    bool ok;
  };
  // With failures, ok needs bars in the store and an arrived count that isn't zero. Unset means
  // unknown and doesn't count against the run, while an explicit 0 does, even with 10 bars already
  // held.
  const Case cases[] = {
      {"nothing failed", {}, 0, 0, true},
      {"failed, arrived unset, bars held", {"x"}, std::nullopt, 10, true},
      {"failed, arrived unset, no bars", {"x"}, std::nullopt, 0, false},
      {"failed, nothing arrived", {"x"}, 0, 10, false},
      {"failed, some arrived and bars", {"x"}, 3, 10, true},
      {"failed, some arrived, no bars", {"x"}, 3, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fetch::Progress p("X", 5);
    p.failed = c.failed;
    p.arrived = c.arrived;
    p.bars = c.bars;
    EXPECT_EQ(p.ok(), c.ok);
    EXPECT_EQ(p.snapshot().find("ok")->as_bool(), c.ok);
  }
  fetch::Progress p("EURUSD", 10);
  p.extra.set("installer", "x.exe");
  json::Object s = p.snapshot();
  EXPECT_TRUE(s.find("eta")->is_null());  // no rate yet
  EXPECT_FALSE(s.contains("installer"));
  // Moving the start back replaces a real wait. 4 of 10 units in 10 s is 2.5 s a unit, so the 6
  // left give an eta of 15.
  p.started -= 10;
  p.done = 4;
  s = p.snapshot();
  EXPECT_NEAR(s.find("elapsed")->as_double(), 10.0, 0.2);
  EXPECT_EQ(s.find("eta")->as_int(), 15);
}

TEST_F(Fetch, WhyItStoppedGivesOneSentenceForEveryEnding) {
  // Throws inner, then wraps it in outer while it is being handled, which is what links the two.
  // Taking both by value as auto keeps their exact types for the handlers that later search the
  // chain.
  auto nested = [](auto outer, auto inner) {
    try {
      try {
        throw inner;
      } catch (...) {
        std::throw_with_nested(outer);
      }
    } catch (...) {
      return std::current_exception();
    }
  };
  struct Case {
    const char* name;
    std::exception_ptr e;
    std::string said;
  };
  // The cases fix which ending wins: a cause deep in the chain beats the give-up wrapped around
  // it, and a refusal's own words are used only if they are not empty and hold no address. The
  // Windows case carries EIO, so its errno alone can't reveal the full disk.
  const Case cases[] = {
      {"a refusal says itself", std::make_exception_ptr(core::Refusal("Pick a month.")), "Pick a month."},
      {"a refusal naming an address", std::make_exception_ptr(core::Refusal("see https://x.example/a")),
       std::string(fetch::STOPPED_SAID)},
      {"an empty refusal", std::make_exception_ptr(core::Refusal("")), std::string(fetch::STOPPED_SAID)},
      {"refused by the server", std::make_exception_ptr(core::Blocked("403 at https://a/b")),
       std::string(fetch::BLOCKED_SAID)},
      {"refused, deep in the chain", nested(core::Failure("giving up on https://a"), core::Blocked("451")),
       std::string(fetch::BLOCKED_SAID)},
      {"disk full", std::make_exception_ptr(core::OsError(ENOSPC, "No space left on device", "/x")),
       std::string(fetch::DISK_FULL_SAID)},
      {"disk full as a system error", std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category())),
       std::string(fetch::DISK_FULL_SAID)},
      {"Windows' disk full", std::make_exception_ptr(core::OsError(EIO, "x", "/x", {}, 39)),
       std::string(fetch::DISK_FULL_SAID)},
      {"offline", std::make_exception_ptr(core::Offline("nothing answered")), std::string(fetch::OFFLINE_SAID)},
      {"offline behind a give-up", nested(core::Failure("giving up on https://a"), core::Offline("x")),
       std::string(fetch::OFFLINE_SAID)},
      {"another disk failure", std::make_exception_ptr(core::OsError(EROFS, "Read-only file system", "/x")),
       *paths::disk_said(core::OsError(EROFS, "Read-only file system", "/x"))},
      {"anything else", std::make_exception_ptr(std::runtime_error("boom at https://a")),
       std::string(fetch::STOPPED_SAID)},
      {"nothing", std::exception_ptr(), std::string(fetch::STOPPED_SAID)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The null pointer among the cases needs handling before any rethrow, since
    // std::rethrow_exception on null is undefined.
    EXPECT_EQ(fetch::why_it_stopped(c.e), c.said);
  }
  EXPECT_EQ(fetch::why_it_stopped(core::Blocked("x")), fetch::BLOCKED_SAID);
  EXPECT_EQ(fetch::kind_name(std::make_exception_ptr(core::OsError(ENOSPC, "x"))), "OSError");
  EXPECT_EQ(fetch::kind_name(std::make_exception_ptr(std::bad_alloc())), "MemoryError");
}

TEST_F(Fetch, PriorityPutsTheFixedListFirstThenTheCatalogue) {
  // Pins the length, so a change to the list must change this number too.
  EXPECT_EQ(fetch::PRIORITY().size(), 29u);
  for (auto s : fetch::PRIORITY()) {
    SCOPED_TRACE(std::string(s));
    EXPECT_TRUE(catalog::BY_SYMBOL().count(std::string(s)));
  }
  // Pairs compare by group first, then by rank: 0 is the fixed list, 1 everything else. An unknown
  // symbol gets a very large rank instead of an exception.
  EXPECT_EQ(fetch::priority("eurusd"), (std::pair<int, int64_t>{0, 0}));
  EXPECT_EQ(fetch::priority("NOPE"), (std::pair<int, int64_t>{1, 1000000000}));
  auto a = fetch::priority("EURNOK"), b = fetch::priority("1INCHUSDT");
  EXPECT_EQ(a.first, 1);
  // Plain alphabetical order would put the digit first, so the rank must come from something else.
  EXPECT_LT(a, b);
}

TEST_F(Fetch, NothingPendingFinishesAtOnce) {
  fetch::write_manifest("BTCUSD", json::Object{{"done", json::Array{"2019-01"}}});
  fetch::Progress p("BTCUSD", 7);
  // The one planned month is already done, so the 7 given at construction is replaced by the
  // pending count, 0.
  fetch::download("BTCUSD", ymd(2019, 1, 1), ymd(2019, 1, 31), std::nullopt, &p);
  EXPECT_TRUE(p.finished);
  EXPECT_EQ(p.total, 0);
  EXPECT_TRUE(p.ok());
}

TEST_F(Fetch, PastTheDeadlineNothingStarts) {
  // Requests are counted before and after, so earlier ones from the same fake don't disturb the
  // check.
  const std::size_t asked = asked_for("BTCUSDT");
  fetch::Progress p("BTCUSD", 0);
  // The deadline passed a second ago: the three months are still planned and counted, but none is
  // requested, and the call returns normally with a message.
  fetch::download("BTCUSD", ymd(2019, 1, 1), ymd(2019, 3, 31), std::nullopt, &p, fetch::_now() - 1);
  EXPECT_TRUE(p.finished);
  EXPECT_EQ(p.total, 3);
  EXPECT_EQ(p.done, 0);
  EXPECT_EQ(p.message, fetch::OUT_OF_TIME_SAID);
  EXPECT_EQ(asked_for("BTCUSDT"), asked);
}

TEST_F(Fetch, TheDeadlineStopsNewUnitsAndKeepsWhatArrived) {
  std::vector<std::pair<int, int>> ms;
  for (int m = 1; m <= 12; ++m) ms.emplace_back(2018, m);
  months("LTCUSDT", ms, 60);
  // Every answer comes after 1.5 s: the workers have 0.75 s to start a unit even on a loaded machine, and
  // no unit ends before the deadline, so each worker starts exactly one.
  use(*fakes_once().sluggish);
  fetch::Progress p("LTCUSD", 0);
  // Four workers can each have one unit under way when the deadline passes. Those units are
  // finished and merged, not dropped, which gives the bounds of 1 and 4 below.
  fetch::download("LTCUSD", ymd(2018, 1, 1), ymd(2018, 12, 31), 4, &p, fetch::_now() + 0.75);
  EXPECT_TRUE(p.finished);
  EXPECT_EQ(p.total, 12);
  EXPECT_GE(p.done, 1);
  EXPECT_LE(p.done, 4);
  EXPECT_EQ(p.message, fetch::OUT_OF_TIME_SAID);
  // Units that were never started don't count as failures.
  EXPECT_TRUE(p.ok());
  // Each month holds 60 bars, so 4 finished units mean 240 bars stored and 8 units still pending
  // for the next run.
  EXPECT_EQ(store::bar_count("LTCUSD"), p.done * 60);
  EXPECT_EQ(int64_t(fetch::pending("LTCUSD", fetch::plan("LTCUSD", ymd(2018, 1, 1), ymd(2018, 12, 31))).size()),
            12 - p.done);
}

}  // namespace
}  // namespace pelorin::download_test
