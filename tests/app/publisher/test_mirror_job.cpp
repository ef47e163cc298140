// The mirror job: its choice and pacing on a fixed clock, the release through a stand-in of gh
// that records its argument vectors and copies uploads into a folder served as the release's
// download address, the restore against scripted answers, and the tool stopped by SIGINT.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>

#include "app/published/portable_fixture.hpp"
#include "download/fetch.hpp"
#include "download/fetch_internal.hpp"
#include "fakes/histdata_pages.hpp"
#include "fakes/market_fakes.hpp"
#include "fakes/mirror_fake.hpp"
#include "platform/spawn.hpp"
#include "publisher/mirror_job.hpp"
#include "settings/paths.hpp"
#include "sources/histdata.hpp"
#include "sources/net_internal.hpp"
#include "store/catalog.hpp"

using namespace pelorin;
using namespace pelorin::testing_published;
namespace fs = std::filesystem;

namespace {

// 2026-09-15 10:00 UTC, a Tuesday.
constexpr double TUESDAY = NOW;
// The fake counts requests per path for the whole suite, so each test reads the release under a
// folder of its own.
std::string RELEASE_PATH;
// SetUp increments this before using it, so the first test works under .../download/t1, the next
// under t2. It is never set back, so no two tests of a process share a request path.
int g_release_number = 0;

// Compares whole lines, leading blanks included. Tests that know only part of a line, such as one
// with a running time in it, use std::any_of with their own condition instead.
bool has_line(const std::vector<std::string>& lines, const std::string& want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}
// Turns captured lines back into text for the message of a failed expectation, so a mismatch shows
// the whole output of the run.
std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (auto& l : lines) s += l + "\n";
  return s;
}

using fakes::hd_page;
using fakes::hd_row;
using fakes::lines_of;

// The stand-in of gh: one line per call (arguments joined by "|") in $GH_LOG; an upload copies
// the file into $GH_RELEASE, a deletion removes it. $GH_FAIL names an upload that fails,
// $GH_FAIL_DELETE a deletion that fails with the text of $GH_FAIL_TEXT.
constexpr const char* GH_STUB = R"(#!/bin/sh
{ for a in "$@"; do printf '%s|' "$a"; done; echo; } >> "$GH_LOG"
case "$2" in
  upload)
    name=$(basename "$4")
    if [ -n "$GH_FAIL" ] && [ "$name" = "$GH_FAIL" ]; then echo "HTTP 502: upload refused" >&2; exit 1; fi
    cp "$4" "$GH_RELEASE/$name" ;;
  delete-asset)
    if [ -n "$GH_FAIL_DELETE" ] && [ "$4" = "$GH_FAIL_DELETE" ]; then printf '%s' "$GH_FAIL_TEXT" >&2; exit 1; fi
    rm -f "$GH_RELEASE/$4" ;;
esac
exit 0
)";

// The fixture for tests that need a release. The two fake servers and the folder with the gh
// script are built once for the suite, while the clock, the release folder, the gh log and the
// environment are set anew for each test. A test usually calls run() or a mirror_job function and
// then compares lines_, gh_calls() and the files under release_.
class Mirror : public StoreWorld {
 protected:
  // Runs once, before the first test of the suite. What it writes is only read afterwards; state
  // that a test changes belongs in SetUp.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/pelorin-mirror-job-XXXXXX";
    // mkdtemp replaces the X characters inside the buffer itself, so the template has to be a
    // writable array and not a pointer to a literal.
    dir_ = new std::string(mkdtemp(tmpl));
    fs::create_directories(*dir_ + "/hd");
    hd_ = new fakes::MarketFake("histdata", *dir_ + "/hd");
    // Gold in 2024 on the site: two days of an hour each.
    std::string csv;
    // Gives 120 rows: 3 June runs from 2303.0 at 10:00 to 2317.75 at 10:59, and 4 June starts at
    // 2304.0. The run tests below expect exactly these 120 bars and these two dates in the summary
    // line.
    for (int d : {3, 4})
      for (int i = 0; i < 60; ++i) csv += hd_row(2024, 6, d, 10, i, 2300.0 + d + i * 0.25);
    // The page carries the token tk2024 and the archive below is stored under the same name. The
    // two must agree, or the download that starts from the page finds no archive.
    sandbox::spit(*dir_ + "/hd/pages/ascii/1-minute-bar-quotes/xauusd/2024.html", hd_page("tk2024", 2024, "XAUUSD"));
    fakes::Plan(*dir_).zip(*dir_ + "/hd/archives/tk2024.zip", {{"DAT.csv", csv}}).make();
    mirror_ = new fakes::MirrorFake(*dir_ + "/www");
    sandbox::spit(*dir_ + "/bin/gh", GH_STUB);
    // The script is started by name through PATH, so it needs the execute bit, which a freshly
    // written file does not have.
    fs::permissions(*dir_ + "/bin/gh", fs::perms::owner_all);
  }
  // The fakes go first because they work on folders inside dir_. The removal uses the error_code
  // form, so a file that cannot be deleted does not throw out of the teardown.
  static void TearDownTestSuite() {
    delete mirror_;
    delete hd_;
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }
  // Everything here is repeated for each test, since the clocks, the site address and the
  // environment are process-wide and the fakes are shared by the suite.
  void SetUp() override {
    StoreWorld::SetUp();
    clock_ = TUESDAY;
    // The clocks set here and below capture this and read clock_ when called, so one clock_ += 21
    // * 3600 in a test moves the choice, the publishing and the download forward together.
    mirror_job::_set_clock([this] { return clock_; });
    portable::_set_clock([this] { return clock_; });
    fetch::_set_now([this] { return clock_; });
    // The date is the clock cut down to whole days: 2026-09-15 10:00 gives 2026-09-15.
    sources::histdata::_set_today([this] {
      return fetch::Date(std::chrono::floor<std::chrono::days>(
          std::chrono::sys_seconds(std::chrono::seconds(int64_t(clock_)))));
    });
    sources::histdata::set_site(hd_->base());
    // Retries follow each other without a pause, so tests that script several server errors in a
    // row stay fast.
    sources::net::_set_backoff([](int) { return 0.0; });
    sources::net::_set_local_proxies({});
    // Reports 2^50 bytes free, so that the outcome does not depend on the disk of the machine
    // running the tests.
    fetch::_set_free_space([](const std::string&) { return int64_t(1) << 50; });
    mirror_job::_reset_stop();
    // The server is local, but its path contains github.com/o/r, and that is where
    // mirror_job::repo_of finds the repository o/r. Without this part a run with uploads is
    // refused, as the last case of RunWithoutUploadsOutOfTimeAndNoRepository shows.
    RELEASE_PATH = "github.com/o/r/releases/download/t" + std::to_string(++g_release_number);
    release_ = mirror_->root() + "/" + RELEASE_PATH;
    fs::remove_all(release_);
    fs::create_directories(release_);
    // The fake mirror outlives the test, so answers scripted by an earlier one are replaced by an
    // empty script here.
    mirror_->script("{}");
    gh_log_ = top + "/gh.log";
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    // The folder of the script comes first, so it is found before an installed gh. The old value
    // stays behind it because the script itself needs basename, cp and rm.
    setenv("PATH", (*dir_ + "/bin:" + old_path_).c_str(), 1);
    setenv("GH_LOG", gh_log_.c_str(), 1);
    setenv("GH_RELEASE", release_.c_str(), 1);
    // A test that ends early on a failed ASSERT may leave one of these set, and the next test
    // would then see uploads or deletions fail.
    for (const char* v : {"GH_FAIL", "GH_FAIL_DELETE", "GH_FAIL_TEXT"}) unsetenv(v);
    out_ = top + "/out";
  }
  // The clock functions hold a pointer to this fixture object, which is destroyed after the test,
  // so they must not stay registered.
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    mirror_job::_set_clock(nullptr);
    fetch::_set_now(nullptr);
    fetch::_set_free_space(nullptr);
    sources::histdata::_set_today(nullptr);
    sources::histdata::set_site("");
    sources::net::_set_backoff({});
    StoreWorld::TearDown();
  }
  // The address and release_ name the same folder: what the gh script copies into release_ can be
  // downloaded from here at once. There is no slash at the end, so callers add their own.
  std::string base() const { return mirror_->base() + "/" + RELEASE_PATH; }
  // One element per call, in the order of the calls. Every argument is followed by "|", so the
  // expected strings end in "|" as well.
  std::vector<std::string> gh_calls() const { return lines_of(sandbox::slurp(gh_log_)); }
  // Removing the log is enough, as the script appends with >> and so creates the file again at its
  // next call.
  void clear_gh() const { std::remove(gh_log_.c_str()); }
  // A run with standard output captured: its lines.
  std::vector<std::string> run(bool upload = true, double minutes = 0, std::vector<std::string> syms = {"XAUUSD"}) {
    ::testing::internal::CaptureStdout();
    // The capture has to be ended on the failing path too: otherwise output would stay redirected,
    // and tests that expect a throw could not look at lines_ afterwards. result_ then still holds
    // the value from the run before.
    try {
      result_ = mirror_job::run(base(), out_, syms, minutes, "history", upload);
    } catch (...) {
      lines_ = lines_of(::testing::internal::GetCapturedStdout());
      throw;
    }
    lines_ = lines_of(::testing::internal::GetCapturedStdout());
    return lines_;
  }
  // Reads index.json from the given folder and answers the entry of one symbol as a copy. A symbol
  // that is not listed gives an empty object, on which find() has nothing to return, so callers
  // use it for symbols they expect.
  json::Object listing_entry(const std::string& where, const std::string& sym) {
    const json::Value listing = json::parse(sandbox::slurp(where + "/index.json"));
    for (const auto& e : listing.get("instruments")->as_array())
      if (e.get("symbol")->as_string() == sym) return e.as_object();
    return {};
  }

  // Static because SetUpTestSuite and TearDownTestSuite run without a fixture object. SetUp and
  // the tests reach the same fakes through these pointers.
  static inline std::string* dir_ = nullptr;
  static inline fakes::MarketFake* hd_ = nullptr;
  static inline fakes::MirrorFake* mirror_ = nullptr;
  double clock_ = TUESDAY;
  std::string release_, gh_log_, old_path_, out_;
  mirror_job::Result result_;
  std::vector<std::string> lines_;
};

// ---- choosing and pacing -----------------------------------------------------------------------

TEST(MirrorChoice, ChooseTable) {
  // The lambda below refers to this local variable, which is why the clock is set back to nullptr
  // at the end of the test.
  double clock = TUESDAY;
  mirror_job::_set_clock([&] { return clock; });
  const json::Array parts{json::Object{{"part", "archive"}, {"file", "X-archive.cvdata"}}};
  // Builds an entry for S. The extra keys are set last, so they would replace a key of the same
  // name, and with_parts = false gives an entry that lists no pieces, the form that counts as
  // stale even when freshly looked at.
  const auto entry = [&](json::Object extra, bool with_parts = true) {
    json::Object e{{"symbol", "S"}};
    if (with_parts) e.set("parts", parts);
    for (auto& [k, v] : extra) e.set(k, v);
    return json::Value(e);
  };
  // Times are in seconds, so 20 * H is 72000. The table pins the limit from both sides: exactly
  // 72000 seconds old is skipped, 72001 is stale.
  const double H = 3600;
  struct Case {
    const char* what;
    json::Value entry;  // null: no entry
    std::set<std::string> insist;
    const char* want;  // "missing", "stale" or "skip"
  } cases[] = {
      {"never published", nullptr, {}, "missing"},
      {"20 h exactly", entry({{"backlog", 0}, {"refreshed", TUESDAY - 20 * H}}), {}, "skip"},
      {"20 h and a second", entry({{"backlog", 0}, {"refreshed", TUESDAY - 20 * H - 1}}), {}, "stale"},
      {"no backlog key", entry({{"refreshed", TUESDAY}}), {}, "missing"},
      {"stalled once", entry({{"backlog", 5}, {"stalled", 1}, {"refreshed", TUESDAY}}), {}, "missing"},
      {"stalled twice, fresh", entry({{"backlog", 5}, {"stalled", 2}, {"refreshed", TUESDAY}}), {}, "skip"},
      {"stalled twice, old", entry({{"backlog", 5}, {"stalled", 2}, {"refreshed", TUESDAY - 21 * H}}), {}, "stale"},
      {"stalled twice, insisted", entry({{"backlog", 5}, {"stalled", 2}, {"refreshed", TUESDAY}}), {"S"}, "missing"},
      {"no pieces, done", entry({{"backlog", 0}, {"refreshed", TUESDAY}}, false), {}, "stale"},
      {"no pieces, stalled", entry({{"backlog", 3}, {"stalled", 2}, {"refreshed", TUESDAY}}, false), {}, "stale"},
      {"last only, old", entry({{"backlog", 0}, {"last", TUESDAY - 30 * H}}), {}, "stale"},
  };
  // Each case runs with an index that holds at most S, so R is known to be a backfill and its
  // position tells where S was sorted.
  for (const auto& c : cases) {
    mirror_job::Index index;
    // A null entry is left out of the index and not stored as null, because "never published"
    // means that the key is absent.
    if (!c.entry.is_null()) index.set("S", c.entry);
    // R, never published, is always a backfill; S lands before it (a backfill too, kept in the
    // given order), after it (a top-up) or nowhere.
    const auto got = mirror_job::choose({"S", "R"}, index, c.insist);
    // Reads the answer from the position: {"R"} means S was skipped, {"S","R"} that it is a
    // backfill, {"R","S"} that it is a top-up.
    const char* was = got.size() == 1 ? "skip" : got[0] == "S" ? "missing" : "stale";
    EXPECT_STREQ(was, c.want) << c.what;
  }
  EXPECT_TRUE(mirror_job::choose({}, {}, {}).empty());

  // Every backfill before every top-up, backfills by priority, top-ups by the oldest look.
  mirror_job::Index index;
  // Both pairs are finished and older than 20 hours, so both are top-ups, and GBPUSD with 50 hours
  // comes before EURUSD with 40. US30 was looked at just now but has a backlog of 9 and no stalls,
  // which makes it a backfill.
  index.set("EURUSD", entry({{"backlog", 0}, {"refreshed", TUESDAY - 40 * H}}));
  index.set("GBPUSD", entry({{"backlog", 0}, {"refreshed", TUESDAY - 50 * H}}));
  index.set("US30", entry({{"backlog", 9}, {"refreshed", TUESDAY}}));
  const auto order = mirror_job::choose({"EURUSD", "ZZZ", "US30", "GBPUSD"}, index);
  const std::vector<std::string> backfills(order.begin(), order.begin() + 2);
  EXPECT_EQ(std::set<std::string>(backfills.begin(), backfills.end()), (std::set<std::string>{"US30", "ZZZ"}));
  EXPECT_EQ(order[0], "US30");  // the catalogue holds it; ZZZ sorts after every known instrument
  EXPECT_EQ(std::vector<std::string>(order.begin() + 2, order.end()), (std::vector<std::string>{"GBPUSD", "EURUSD"}));
  // Must happen before the local clock variable goes out of scope, since the registered function
  // refers to it.
  mirror_job::_set_clock(nullptr);
}

TEST(MirrorChoice, SundaysSlicesAndJobNumbers) {
  const double saturday = portable::_at(2026, 9) + 18 * 86400;  // 2026-09-19 00:00 UTC, a Saturday
  // Sunday 01:00 UTC, 25 hours after the Saturday midnight above.
  const double sunday = saturday + 86400 + 3600;
  // The two entries differ by one second: a look at Saturday 00:00 counts as made since the market
  // closed, one at Friday 23:59:59 does not.
  const json::Object at_saturday{{"refreshed", saturday}}, at_friday{{"refreshed", saturday - 1}};
  struct Case {
    const char* symbol;
    const json::Object* entry;
    double now;
    bool shut;
  } cases[] = {
      {"EURUSD", &at_saturday, saturday + 86400 - 60, false},  // Saturday 23:59: not a Sunday
      {"EURUSD", &at_saturday, sunday, true},
      {"EURUSD", &at_friday, sunday, false},
      {"EURUSD", &at_saturday, saturday + 2 * 86400, false},   // Monday 00:00
      {"EURUSD", nullptr, sunday, false},
      {"BTCUSD", &at_saturday, sunday, false},                 // downloaded directly: trades on Saturdays
  };
  // The BTCUSD row proves something only while the catalogue marks it as direct, so a changed
  // catalogue stops the test here and not with a puzzling mismatch.
  ASSERT_TRUE(catalog::is_direct("BTCUSD"));
  for (const auto& c : cases)
    EXPECT_EQ(mirror_job::shut_all_day(c.symbol, c.entry, c.now), c.shut) << c.symbol << " " << c.now;
  // On a Sunday an instrument without backlog looked at since Saturday is skipped; a new one is not.
  mirror_job::_set_clock([&] { return sunday; });
  // EURUSD was looked at 25 hours ago, past the 20-hour limit, so by age alone it would be a
  // top-up. Its absence from the answer comes from the Sunday rule. GBPUSD has no entry and is
  // chosen on the same day.
  mirror_job::Index index;
  index.set("EURUSD", json::Object{{"parts", json::Array{json::Object{}}}, {"backlog", 0}, {"refreshed", saturday}});
  EXPECT_EQ(mirror_job::choose({"EURUSD", "GBPUSD"}, index), (std::vector<std::string>{"GBPUSD"}));

  // Slices: the 25-minute floor, the fair share, never past the deadline.
  const double now = sunday;
  // No deadline, given as nullopt or as 0.0, yields the floor of 25 minutes, 1500 seconds.
  EXPECT_DOUBLE_EQ(mirror_job::slice_for(std::nullopt), now + 1500);
  EXPECT_DOUBLE_EQ(mirror_job::slice_for(0.0), now + 1500);
  // With 150 minutes left, two instruments get 75 minutes each. Ten would get 15, which the floor
  // lifts to 25. With only 20 minutes left the floor would pass the deadline, so the slice ends at
  // the deadline.
  EXPECT_DOUBLE_EQ(mirror_job::slice_for(now + 150 * 60, 2), now + 75 * 60);
  EXPECT_DOUBLE_EQ(mirror_job::slice_for(now + 150 * 60, 10), now + 1500);
  EXPECT_DOUBLE_EQ(mirror_job::slice_for(now + 20 * 60, 10), now + 20 * 60);
  // A count of 0 does not divide by zero: the slice is all the time left. A deadline already past
  // is answered unchanged, so the slice is over before it starts.
  EXPECT_DOUBLE_EQ(mirror_job::slice_for(now + 150 * 60, 0), now + 150 * 60);
  EXPECT_DOUBLE_EQ(mirror_job::slice_for(now - 5, 3), now - 5);
  mirror_job::_set_clock(nullptr);

  // Job numbers that are not numbers are dropped, with a line in Python's literal form.
  ::testing::internal::CaptureStdout();
  // The string "3" and the boolean true are dropped with a line each, and a null is dropped
  // silently. bars is kept although it holds "x", because it is not one of the job's own numbers.
  const json::Object kept = mirror_job::_job_numbers(json::Object{
      {"symbol", "EURUSD"}, {"backlog", "3"}, {"stalled", true}, {"refreshed", nullptr}, {"bars", "x"}});
  // NaN is a number by type but is dropped like the string, as comparisons with it could not order
  // anything. 2.5 is an ordinary number and stays.
  const json::Object nan = mirror_job::_job_numbers(
      json::Object{{"symbol", "GBPUSD"}, {"backlog", std::nan("")}, {"stalled", 2.5}, {"refreshed", json::Array{1, "a'b"}}});
  const auto said = lines_of(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(json::dump_compact(json::Value(kept)), R"({"symbol":"EURUSD","bars":"x"})");
  EXPECT_EQ(json::dump_compact(json::Value(nan)), R"({"symbol":"GBPUSD","stalled":2.5})");
  // The lines come in the order of the two calls, and within each in the order of the keys. The
  // text a'b is shown in double quotes because it contains a single one, as Python does.
  EXPECT_EQ(said, (std::vector<std::string>{"  EURUSD: backlog '3' is not a number, read as absent",
                                            "  EURUSD: stalled True is not a number, read as absent",
                                            "  GBPUSD: backlog nan is not a number, read as absent",
                                            "  GBPUSD: refreshed [1, \"a'b\"] is not a number, read as absent"}));
  // Keeps Python's way of writing numbers: 1e16 becomes 1e+16, while 0.0001 is written out. The
  // array below adds 1.5e-05 with a two-digit exponent and 3.0 with its fraction.
  EXPECT_EQ(mirror_job::_literal(json::Object{{"k", 1e16}, {"f", false}, {"n", nullptr}, {"d", 0.0001}}),
            "{'k': 1e+16, 'f': False, 'n': None, 'd': 0.0001}");
  EXPECT_EQ(mirror_job::_literal(json::Array{1.5e-5, 3.0, 123456789012345.6, "\\\n"}),
            "[1.5e-05, 3.0, 123456789012345.6, '\\\\\\n']");
}

TEST(MirrorRelease, RepositoryStaleAndTicks) {
  // An empty repo means that no repository can be told. Extra slashes are tolerated and github.com
  // may be a folder of another host's path, but different letter case, a port after github.com or
  // a missing second name give nothing.
  struct Case {
    const char* url;
    const char* repo;
  } cases[] = {
      {"https://github.com/o/r/releases/download/history", "o/r"},
      {"https://github.com/o/r/releases/download/history/", "o/r"},
      {"https://github.com//o//r/releases", "o/r"},
      {"http://127.0.0.1:80/github.com/o/r/releases/download/history", "o/r"},
      {"https://github.com/o", ""},
      {"https://GitHub.com/o/r/releases", ""},
      {"https://github.com:443/o/r/releases", ""},
      {"https://example.com/o/r/releases", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mirror_job::repo_of(c.url), c.repo) << c.url;

  // Four descriptions of a piece that differ in one respect each: digest, missing digest, file
  // name.
  const json::Object a{{"file", "X-archive.cvdata"}, {"sha", "1"}}, b{{"file", "X-archive.cvdata"}, {"sha", "2"}},
      no_sha{{"file", "X-archive.cvdata"}}, renamed{{"file", "Y-archive.cvdata"}, {"sha", "1"}};
  // A piece goes up when there is no earlier description, or when the name or the digest differs.
  // A digest missing on one side only counts as a difference, but missing on both sides it does
  // not.
  EXPECT_TRUE(mirror_job::_stale(nullptr, a));
  EXPECT_FALSE(mirror_job::_stale(&a, a));
  EXPECT_TRUE(mirror_job::_stale(&a, b));
  EXPECT_FALSE(mirror_job::_stale(&no_sha, no_sha));
  EXPECT_TRUE(mirror_job::_stale(&no_sha, a));
  EXPECT_TRUE(mirror_job::_stale(&a, no_sha));
  EXPECT_TRUE(mirror_job::_stale(&a, renamed));

  // The year of the first bar is used but never one before 2003: 1999 gives 2003 and 2010 gives
  // 2010. A missing first, or 0, which is 1970, gives 2003 too.
  const double y1999 = portable::_at(1999, 5), y2010 = portable::_at(2010, 2);
  EXPECT_EQ(mirror_job::_ticks_from("XAUUSD", json::Object{{"first", y1999}}), 2003);
  EXPECT_EQ(mirror_job::_ticks_from("XAUUSD", json::Object{{"first", y2010}}), 2010);
  EXPECT_EQ(mirror_job::_ticks_from("XAUUSD", json::Object{}), 2003);
  EXPECT_EQ(mirror_job::_ticks_from("US30", json::Object{{"first", 0}}), 2003);
  // Looks in the catalogue for an instrument that has no Dukascopy source, so the test does not
  // depend on one symbol staying that way.
  std::optional<std::string> without;
  for (const auto& row : catalog::INSTRUMENTS())
    if (row.duka.empty() && row.source != "dukascopy") {
      without = row.symbol;
      break;
    }
  // The value is dereferenced next, so an empty result has to end the test here.
  ASSERT_TRUE(without);
  EXPECT_EQ(mirror_job::_ticks_from(*without, json::Object{{"first", y2010}}), std::nullopt);
  EXPECT_THROW(mirror_job::_ticks_from("NOSUCH", {}), catalog::UnknownInstrument);
}

TEST(MirrorCommandLine, WordsBecomeSymbolsByPriority) {
  // The first argument holds separate words, the second a comma-separated text in which blanks and
  // empty items are ignored. Symbols named one by one end up in insist, while "all" and group
  // names only widen the list.
  const auto c = mirror_job::_considered({"all", "xauusd"}, " eurusd ,, gbpusd");
  EXPECT_EQ(c.symbols.size(), catalog::mirrored().size());
  // XAUUSD arrives twice, through "all" and by name, and must be listed once.
  EXPECT_EQ(std::count(c.symbols.begin(), c.symbols.end(), "XAUUSD"), 1);
  EXPECT_EQ(c.insist, (std::set<std::string>{"XAUUSD", "EURUSD", "GBPUSD"}));
  // Compares neighbours only, which is enough to show that priorities never decrease along the
  // list. Equal priorities are allowed.
  for (size_t i = 1; i < c.symbols.size(); ++i)
    EXPECT_LE(fetch::priority(c.symbols[i - 1]), fetch::priority(c.symbols[i])) << c.symbols[i];

  const auto metals = mirror_job::_considered({"METALS", "Metals"}, "");
  // Collected from the catalogue so that the test follows it when metals are added. The set
  // comparison ignores order, and the size check after it catches duplicates from naming the group
  // twice.
  std::vector<std::string> want;
  for (const auto& row : catalog::INSTRUMENTS())
    if (row.group == "metals") want.push_back(row.symbol);
  EXPECT_EQ(std::set<std::string>(metals.symbols.begin(), metals.symbols.end()),
            std::set<std::string>(want.begin(), want.end()));
  EXPECT_EQ(metals.symbols.size(), want.size());
  EXPECT_TRUE(metals.insist.empty());

  // The same words in another order must give the same list, so the result does not depend on how
  // the command was typed. ZZZ is in no catalogue, yet it is kept and sorted last.
  const auto odd = mirror_job::_considered({"zzz", "gbpusd", "eurusd"}, "");
  const auto flipped = mirror_job::_considered({"eurusd", "zzz", "gbpusd"}, "");
  EXPECT_EQ(odd.symbols, flipped.symbols);
  EXPECT_EQ(odd.symbols.back(), "ZZZ");
}

// ---- the release side of one instrument --------------------------------------------------------

TEST_F(Mirror, PublishInstrumentFiguresAndStalls) {
  // With no bars in the store the answer is nullopt, and not even the output folder is created.
  EXPECT_EQ(mirror_job::publish_instrument("XAUUSD", out_, nullptr, 0), std::nullopt);
  EXPECT_FALSE(fs::exists(out_));
  put_m1("XAUUSD", spread_bars());
  store::refresh_meta("XAUUSD");
  // The earlier entry supplies the stall count. With backlog left and 0 as the last argument the
  // count goes from 2 to 3, without an earlier entry it starts at 1, and a last argument of 7 sets
  // it back to 0.
  const json::Object was{{"stalled", 2}};
  const auto fresh = mirror_job::publish_instrument("XAUUSD", out_, &was, 0);
  ASSERT_TRUE(fresh);
  // The keys are joined in their stored order, so the comparison fixes the order in the listing as
  // well as the names.
  std::string keys;
  for (const auto& [k, v] : *fresh) keys += k + " ";
  EXPECT_EQ(keys, "symbol parts bytes bars first last has_spread backlog ticks_from stalled refreshed ");
  EXPECT_GT(fresh->find("backlog")->as_int(), 0);  // no manifest: every unit is still to fetch
  EXPECT_EQ(fresh->find("stalled")->as_int(), 3);
  EXPECT_EQ(fresh->find("refreshed")->as_int(), int64_t(TUESDAY));
  EXPECT_EQ(fresh->find("ticks_from")->as_int(), 2024);
  EXPECT_EQ(fresh->find("parts")->as_array().size(), 5u);
  EXPECT_EQ(mirror_job::publish_instrument("XAUUSD", out_, nullptr, 0)->find("stalled")->as_int(), 1);
  EXPECT_EQ(mirror_job::publish_instrument("XAUUSD", out_, &was, 7)->find("stalled")->as_int(), 0);
  // Marks every unit of the plan as done, which brings the backlog to 0. The stall count then
  // drops to 0 even though the last argument is 0: a finished instrument is not stalled.
  json::Array all;
  for (auto& u : fetch::plan("XAUUSD", std::nullopt, std::nullopt)) all.push_back(u);
  fetch::write_manifest("XAUUSD", json::Object{{"done", all}, {"empty", json::Array{}}, {"at", json::Object{}}});
  const auto complete = mirror_job::publish_instrument("XAUUSD", out_, &was, 0);
  EXPECT_EQ(complete->find("backlog")->as_int(), 0);
  EXPECT_EQ(complete->find("stalled")->as_int(), 0);

  mirror_job::forget("XAUUSD");
  EXPECT_FALSE(fs::exists(store::sym_dir("XAUUSD")));
  mirror_job::forget("XAUUSD");  // nothing there: no failure
}

TEST_F(Mirror, PruneTakesDirectInstrumentsOff) {
  // prune edits the index it is given, so each part of the test asks for a new one. The file in
  // the middle carries a path in its name, to show that it is passed over while its neighbours are
  // handled.
  const auto index_with = [] {
    mirror_job::Index index;
    index.set("EURUSD", json::Object{{"symbol", "EURUSD"}});
    index.set("BTCUSD", json::Object{{"symbol", "BTCUSD"},
                                     {"parts", json::Array{json::Object{{"file", "BTCUSD-archive.cvdata"}},
                                                           json::Object{{"file", "../BTCUSD-2026-09.cvdata"}},
                                                           json::Object{{"file", "BTCUSD-this-year.cvdata"}}}}});
    return index;
  };
  // Uploads off: the entry goes, nothing runs.
  mirror_job::Index index = index_with();
  ::testing::internal::CaptureStdout();
  // The empty repository is accepted here because nothing is to be deleted with uploads off. The
  // answer names the symbols taken out of the index.
  EXPECT_EQ(mirror_job::prune(index, "history", false, ""), (std::vector<std::string>{"BTCUSD"}));
  auto said = lines_of(::testing::internal::GetCapturedStdout());
  EXPECT_FALSE(index.find("BTCUSD"));
  EXPECT_TRUE(index.find("EURUSD"));
  EXPECT_EQ(said, (std::vector<std::string>{"  WARNING the index names '../BTCUSD-2026-09.cvdata', which is not a plain "
                                            "name: it is not removed",
                                            "  removed BTCUSD from the mirror"}));
  EXPECT_TRUE(gh_calls().empty());

  // Uploads on without a repository: refused before anything changes.
  index = index_with();
  // The inner catch checks the text and throws again, so that EXPECT_THROW can check the type. If
  // nothing is thrown, the inner check does not run but EXPECT_THROW fails.
  EXPECT_THROW(
      {
        try {
          mirror_job::prune(index, "history", true, "");
        } catch (const core::Refusal& e) {
          EXPECT_STREQ(e.what(),
                       "cannot tell which repository to take these off, and deleting from whatever this directory "
                       "happens to be is not a guess worth making.");
          throw;
        }
      },
      core::Refusal);
  EXPECT_TRUE(index.find("BTCUSD"));

  // Uploads on: each plain file deleted through gh; a failure's text cut to 120 characters, an
  // empty one leaves the line ending in ": ".
  const std::string long_text = "  " + std::string(130, 'e') + "  ";
  // The text is trimmed first and then cut: two blanks, 130 letters and two blanks give 120
  // letters, with no leading blank using up room.
  setenv("GH_FAIL_DELETE", "BTCUSD-archive.cvdata", 1);
  setenv("GH_FAIL_TEXT", long_text.c_str(), 1);
  ::testing::internal::CaptureStdout();
  mirror_job::prune(index, "history", true, "o/r");
  said = lines_of(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(said[0], "  WARNING could not remove BTCUSD-archive.cvdata: " + std::string(120, 'e'));
  // A failed deletion does not stop the next one, and no call is made for the name with a path in
  // it. The log holds nothing from the two parts before, since neither reached gh.
  EXPECT_EQ(gh_calls(), (std::vector<std::string>{"release|delete-asset|history|BTCUSD-archive.cvdata|--yes|--repo|o/r|",
                                                  "release|delete-asset|history|BTCUSD-this-year.cvdata|--yes|--repo|o/r|"}));
  // GH_FAIL_DELETE is still set, so the same deletion fails again, this time without a word from
  // the tool.
  index = index_with();
  setenv("GH_FAIL_TEXT", "", 1);
  ::testing::internal::CaptureStdout();
  mirror_job::prune(index, "history", true, "o/r");
  said = lines_of(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(said[0], "  WARNING could not remove BTCUSD-archive.cvdata: ");
}

// ---- the restore -------------------------------------------------------------------------------

class Restore : public Mirror {
 protected:
  // Publishes EURUSD's five pieces onto the release and answers its entry; the store is emptied.
  json::Object published_eurusd() {
    // The order matters: the manifest is written before publish_one so that the pieces can carry
    // it, and the store is emptied last. Tests may then damage files in release_, while the
    // returned entry still describes the intact ones.
    put_m1("EURUSD", spread_bars());
    store::refresh_meta("EURUSD");
    json::Array done;
    for (auto& u : fetch::plan("EURUSD", std::nullopt, std::nullopt)) done.push_back(u);
    fetch::write_manifest("EURUSD", json::Object{{"done", done}, {"empty", json::Array{}},
                                                 {"at", json::Object{{"2024", 1.0}, {"2026", 2.0}}}});
    json::Object entry = portable::publish_one("EURUSD", release_, TUESDAY);
    mirror_job::forget("EURUSD");
    return entry;
  }
  // Joins one list of the stored manifest with blanks, "done" for instance, so that tests can
  // compare it as text or search it for a year. An empty list gives an empty string.
  std::string units(const char* key) {
    std::string out;
    const json::Object m = fetch::read_manifest("EURUSD");
    for (auto& u : m.find(key)->as_array()) out += (out.empty() ? "" : " ") + u.as_string();
    return out;
  }
};

TEST_F(Restore, EveryPieceMatchingPutsTheInstrumentBack) {
  const json::Object entry = published_eurusd();
  // Without an entry there is nothing to restore: the answer is 0 and the download folder is not
  // even created.
  EXPECT_EQ(mirror_job::restore("EURUSD", base(), nullptr), 0);
  EXPECT_FALSE(fs::exists(paths::root() + "/incoming"));
  std::vector<std::string> missing;
  // A slash at the end of the address is accepted. The result, 250 bars, is five pieces of 50
  // each.
  EXPECT_EQ(mirror_job::restore("EURUSD", base() + "/", &entry, &missing), 250);
  EXPECT_TRUE(missing.empty());
  // The meta record and the higher timeframes stand for every piece, rebuilt once at the end.
  EXPECT_EQ(store::read_meta("EURUSD").find("bars")->as_int(), 250);
  EXPECT_EQ(store::bar_count("EURUSD", "D1"), 5);
  EXPECT_TRUE(fs::is_empty(paths::root() + "/incoming"));
  const json::Object m = fetch::read_manifest("EURUSD");
  // The download times written before publishing come back with the pieces, so restored units are
  // not taken for ones that were never fetched.
  EXPECT_EQ(json::dump_compact(*m.find("at")), R"({"2024":1.0,"2026":2.0})");
  // The store already holds bars: nothing is asked.
  const std::string hits = sources::net::fetch(mirror_->base() + "/_hits");
  // The request counts are read before and after and compared as text, so a single request for a
  // piece would show. The answer 0 counts bars restored by this call, not bars held.
  EXPECT_EQ(mirror_job::restore("EURUSD", base(), &entry), 0);
  EXPECT_EQ(sources::net::fetch(mirror_->base() + "/_hits"), hits);
}

TEST_F(Restore, PiecesThatCannotBeHadAreFetchedAgain) {
  // A copy that can be changed, because a row is added to its parts below. The sizes and digests
  // in it are those of the files as published.
  json::Object entry = published_eurusd();
  // archive: 404; last-year: one byte over; this-year: another digest; 2026-05: one byte short;
  // and a row whose name is not plain.
  const std::string short_one = sandbox::slurp(release_ + "/EURUSD-2026-05.cvdata");
  // One byte is cut from the file while the entry keeps the full size, so the piece is recognised
  // as incomplete.
  sandbox::spit(release_ + "/EURUSD-2026-05.cvdata", short_one.substr(0, short_one.size() - 1));
  mirror_->script(json::dump_compact(json::Object{{RELEASE_PATH + "/EURUSD-archive.cvdata", json::Array{"404"}},
                                                  {RELEASE_PATH + "/EURUSD-last-year.cvdata", json::Array{"extra"}},
                                                  {RELEASE_PATH + "/EURUSD-this-year.cvdata", json::Array{"other"}}}));
  // A backslash makes the name unfit as a plain file name too, not only a forward slash.
  entry.find("parts")->as_array().push_back(json::Object{{"file", "..\\evil.cvdata"}});
  ::testing::internal::CaptureStdout();
  std::vector<std::string> missing;
  const int64_t held = mirror_job::restore("EURUSD", base(), &entry, &missing);
  const auto said = lines_of(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(held, 50);  // the current month's piece alone
  // The names are in the order of the parts in the entry. The odd name is among them even though
  // it was never requested, since its bars are missing all the same.
  EXPECT_EQ(missing, (std::vector<std::string>{"EURUSD-archive.cvdata", "EURUSD-last-year.cvdata",
                                               "EURUSD-this-year.cvdata", "EURUSD-2026-05.cvdata", "..\\evil.cvdata"}));
  EXPECT_FALSE(sandbox::exists(paths::root() + "/evil.cvdata"));
  EXPECT_TRUE(fs::is_empty(paths::root() + "/incoming"));
  // The refusal of the odd name comes before all warnings about missing pieces. It shows the name
  // as a quoted literal with the backslash doubled, while the last line shows it as it is.
  EXPECT_EQ(said, (std::vector<std::string>{
                      "  WARNING the index names a piece '..\\\\evil.cvdata' that is not a plain name: it is not downloaded",
                      "  WARNING piece archive (EURUSD-archive.cvdata) is not on the release: 55 unit(s) from 1970-01-01 "
                      "to 2024-12-31 are fetched again",
                      "  WARNING piece last-year (EURUSD-last-year.cvdata) is not on the release: 1 unit(s) from "
                      "2025-01-01 to 2025-12-31 are fetched again",
                      "  WARNING piece this-year (EURUSD-this-year.cvdata) is not on the release: 1 unit(s) from "
                      "2026-01-01 to 2026-02-28 are fetched again",
                      "  WARNING piece 2026-05 (EURUSD-2026-05.cvdata) is not on the release: 1 unit(s) from "
                      "2026-05-01 to 2026-05-31 are fetched again",
                      "  WARNING piece ..\\evil.cvdata is not on the release and its span is not known: the whole "
                      "instrument is fetched again"}))
      << joined(said);
  // The whole instrument is asked again (the name without a known span).
  EXPECT_EQ(units("done"), "");
  // The times are dropped together with the units. A time left for a unit that is no longer done
  // would describe data the store does not hold.
  EXPECT_EQ(json::dump_compact(*fetch::read_manifest("EURUSD").find("at")), "{}");
}

TEST_F(Restore, ASpanEndingAtMidnightAndANetworkFailure) {
  // The entry has its five real pieces only, so each missing one has a known span and just the
  // units inside it are dropped.
  json::Object entry = published_eurusd();
  // Without the odd row, only the 404'd archive's units go; the span's last day is the day before
  // its end, and later units keep their order.
  mirror_->script(json::dump_compact(json::Object{{RELEASE_PATH + "/EURUSD-2026-05.cvdata", json::Array{"404"}}}));
  ::testing::internal::CaptureStdout();
  mirror_job::restore("EURUSD", base(), &entry);
  const auto said = lines_of(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(said.back(), "  WARNING piece 2026-05 (EURUSD-2026-05.cvdata) is not on the release: 1 unit(s) from "
                         "2026-05-01 to 2026-05-31 are fetched again");
  // The missing piece covers May 2026, so the unit for 2026 is dropped and asked again as a whole,
  // together with its time. The years before it stay done.
  EXPECT_EQ(units("done").find("2026"), std::string::npos);
  EXPECT_NE(units("done").find("2025"), std::string::npos);
  EXPECT_EQ(json::dump_compact(*fetch::read_manifest("EURUSD").find("at")), R"({"2024":1.0})");

  // The third of five pieces fails for good: the first two stay imported, its file is gone.
  mirror_job::forget("EURUSD");
  // Four errors are queued for the one file, so repeated attempts keep failing. Unlike a 404,
  // which costs one piece and a warning, this ends the restore with an exception.
  mirror_->script(json::dump_compact(
      json::Object{{RELEASE_PATH + "/EURUSD-this-year.cvdata", json::Array{"500", "500", "500", "500"}}}));
  EXPECT_ANY_THROW(mirror_job::restore("EURUSD", base(), &entry));
  // The archive and last-year pieces came before the failing one, 50 bars each. The record below
  // also says 100, so it is brought up to date even when the restore ends by an exception.
  EXPECT_EQ(store::bar_count("EURUSD"), 100);
  EXPECT_EQ(store::read_meta("EURUSD").find("bars")->as_int(), 100);
  EXPECT_TRUE(fs::is_empty(paths::root() + "/incoming"));
}

// ---- the run -----------------------------------------------------------------------------------

TEST_F(Mirror, RunPublishesNewPiecesThenTheListingAndForgets) {
  // The release is empty, so this is a first publication: the listing cannot be read, XAUUSD is a
  // backfill and its only piece is new.
  const auto said = run();
  EXPECT_EQ(std::vector<std::string>(said.begin(), said.begin() + 8),
            (std::vector<std::string>{"  publishing to o/r, tag history", "", "=== what is published now ===",
                                      "  nothing usable published yet (" + std::string(portable::NOTHING_PUBLISHED_SAID) + ")",
                                      "", "1 of 1 instruments need work this run", "  XAUUSD", ""}))
      << joined(said);
  EXPECT_EQ(said[8], "=== XAUUSD ===");
  // A pattern because the last figure is the elapsed time in seconds. The other figures are fixed
  // by the 120 rows made in SetUpTestSuite.
  const std::regex summary(
      R"(  120 bars  2024-06-03 \.\. 2024-06-04  0 MB in 1 pieces, archive rewritten \(0\.0 MB uploaded\)  backlog=0  \(\d+s\))");
  EXPECT_TRUE(has_line(said, "")) << joined(said);
  EXPECT_TRUE(std::any_of(said.begin(), said.end(), [&](auto& l) { return std::regex_match(l, summary); }))
      << joined(said);
  EXPECT_EQ(std::vector<std::string>(said.end() - 4, said.end()),
            (std::vector<std::string>{"", "=== mirror now ===", "  1 instruments, 120 bars, 0 MB",
                                      "  1 updated this run, 0 still backfilling"}));
  const std::string up = "release|upload|history|" + out_ + "/";
  // The piece goes up before the listing that names it, so readers never see a name without its
  // file. The listing is sent once after the instrument and once more at the end of the run.
  EXPECT_EQ(gh_calls(), (std::vector<std::string>{up + "XAUUSD-archive.cvdata|--clobber|--repo|o/r|",
                                                  up + "index.json|--clobber|--repo|o/r|",
                                                  up + "index.json|--clobber|--repo|o/r|"}));
  EXPECT_EQ(result_.published, 1);
  EXPECT_EQ(result_.touched, (std::vector<std::string>{"XAUUSD"}));
  EXPECT_FALSE(result_.out_of_time);
  // The instrument's folder in the store and the built piece are both removed once they are up, so
  // that a run over many instruments does not need room for all of them at once.
  EXPECT_FALSE(fs::exists(store::sym_dir("XAUUSD")));
  EXPECT_FALSE(fs::exists(out_ + "/XAUUSD-archive.cvdata"));
  EXPECT_TRUE(fs::exists(release_ + "/XAUUSD-archive.cvdata"));
  const json::Object entry = listing_entry(release_, "XAUUSD");
  EXPECT_EQ(entry.find("backlog")->as_int(), 0);
  EXPECT_EQ(entry.find("refreshed")->as_int(), int64_t(TUESDAY));

  // A day later nothing changed: the piece stays, the listing is rewritten. The release then
  // loses the piece: it is fetched again and goes up although its digest is the listed one.
  clock_ += 21 * 3600;
  clear_gh();
  // 21 hours is just past the 20-hour limit, so the finished instrument is looked at again. Its
  // bars come from the release and the rebuilt piece matches the listed digest, so only the
  // listing is sent.
  run();
  EXPECT_TRUE(has_line(lines_, "  restored 120 bars from the mirror")) << joined(lines_);
  EXPECT_EQ(gh_calls(), (std::vector<std::string>{up + "index.json|--clobber|--repo|o/r|",
                                                  up + "index.json|--clobber|--repo|o/r|"}))
      << joined(lines_);
  // Kept before the file is removed, to show further down that the new piece has the very same
  // digest. Comparing digests alone would therefore skip the upload and leave the listing naming a
  // missing file.
  const std::string sha = listing_entry(release_, "XAUUSD").find("parts")->as_array()[0].get("sha")->as_string();
  fs::remove(release_ + "/XAUUSD-archive.cvdata");
  clock_ += 21 * 3600;
  clear_gh();
  run();
  EXPECT_TRUE(has_line(lines_, "  WARNING piece archive (XAUUSD-archive.cvdata) is not on the release: 55 unit(s) from "
                               "1970-01-01 to 2024-12-31 are fetched again"))
      << joined(lines_);
  // The piece reported missing by the restore is uploaded regardless of its digest, and again
  // before the listing.
  EXPECT_EQ(gh_calls()[0], up + "XAUUSD-archive.cvdata|--clobber|--repo|o/r|");
  EXPECT_EQ(listing_entry(release_, "XAUUSD").find("parts")->as_array()[0].get("sha")->as_string(), sha);
  EXPECT_TRUE(fs::exists(release_ + "/XAUUSD-archive.cvdata"));
}

TEST_F(Mirror, SupersededFilesGoOnlyAfterTheListingIsUp) {
  // An entry of the older single-file shape, whose file is still on the release, plus a name that
  // is not plain.
  sandbox::spit(release_ + "/XAUUSD.cvdata", "old bundle");
  // Kept in a variable because the test puts the same listing back later. The entry was looked at
  // 30 hours ago and so is due for work.
  const std::string old_listing =
                json::dump_pretty(json::Object{
                    {"format", 2},
                    {"created", "2026-09-01T00:00:00+00:00"},
                    {"instruments", json::Array{json::Object{{"symbol", "XAUUSD"},
                                                             {"file", "XAUUSD.cvdata"},
                                                             {"years", json::Array{json::Object{{"file", "XAUUSD.cvdata"},
                                                                                                {"sha", "0000000000000000"}},
                                                                                   json::Object{{"file", "a/b.cvdata"}}}},
                                                             {"backlog", 0},
                                                             {"refreshed", TUESDAY - 30 * 3600}}}}});
  sandbox::spit(release_ + "/index.json", old_listing);
  const std::string up = "release|upload|history|" + out_ + "/";

  // The listing upload fails: the pieces went up, nothing is deleted, and the live listing names
  // only files that are still there.
  setenv("GH_FAIL", "index.json", 1);
  // run() rethrows but has stored its output first, so lines_ below is that of the failed run.
  EXPECT_ANY_THROW(run());
  EXPECT_TRUE(std::any_of(lines_.begin(), lines_.end(), [](auto& l) {
    return l.rfind("::warning::XAUUSD failed: gh release upload history ", 0) == 0 &&
           l.find("index.json --clobber --repo o/r ended with exit status 1") != std::string::npos;
  })) << joined(lines_);
  for (const auto& call : gh_calls()) EXPECT_EQ(call.find("delete-asset"), std::string::npos) << call;
  // The listing on the release is still the old one, because its replacement was refused. Each
  // plain name in it must exist, which holds only if XAUUSD.cvdata was not deleted early.
  const json::Value live = json::parse(sandbox::slurp(release_ + "/index.json"));
  for (const auto& e : live.get("instruments")->as_array())
    for (const auto& f : portable::files_in(e.as_object()))
      if (portable::plain_name(f)) EXPECT_TRUE(fs::exists(release_ + "/" + f)) << f;
  // The store is emptied after a failure too.
  EXPECT_FALSE(fs::exists(store::sym_dir("XAUUSD")));

  // Then with the listing going up: the old file goes after it, the odd name is left alone. A
  // deletion that fails first shows the tool's words cut to 80 characters.
  unsetenv("GH_FAIL");
  setenv("GH_FAIL_DELETE", "XAUUSD.cvdata", 1);
  // Line breaks around the text are trimmed before the cut: 90 letters become 80, and the warning
  // stays on one line.
  setenv("GH_FAIL_TEXT", ("\n" + std::string(90, 'w') + "\n").c_str(), 1);
  clear_gh();
  run();
  EXPECT_TRUE(has_line(lines_, "  WARNING could not remove XAUUSD.cvdata: " + std::string(80, 'w'))) << joined(lines_);
  // A deletion that fails leaves the file in place and does not end the run, as run() above
  // returns normally.
  EXPECT_TRUE(fs::exists(release_ + "/XAUUSD.cvdata"));
  unsetenv("GH_FAIL_DELETE");
  // The listing the failed deletion left still names the old file: put the old one back up.
  sandbox::spit(release_ + "/index.json", old_listing);
  clear_gh();
  run();
  const auto calls = gh_calls();
  // Must stop the test when it fails, since the elements are read by index below. The four calls
  // are the piece, the listing, the deletion and the final listing.
  ASSERT_EQ(calls.size(), 4u) << joined(calls);
  EXPECT_EQ(calls[0], up + "XAUUSD-archive.cvdata|--clobber|--repo|o/r|");
  EXPECT_EQ(calls[1], up + "index.json|--clobber|--repo|o/r|");
  // The deletion follows the upload of the listing that no longer names the file. The other way
  // round, a reader with the live listing could ask for a file already gone.
  EXPECT_EQ(calls[2], "release|delete-asset|history|XAUUSD.cvdata|--yes|--repo|o/r|");
  EXPECT_TRUE(has_line(lines_, "  removed superseded XAUUSD.cvdata")) << joined(lines_);
  EXPECT_TRUE(has_line(lines_, "  WARNING the index names 'a/b.cvdata', which is not a plain name: it is not removed"));
  EXPECT_TRUE(has_line(lines_, "  WARNING piece XAUUSD.cvdata is not on the release and its span is not known: the "
                               "whole instrument is fetched again"));
  EXPECT_FALSE(fs::exists(release_ + "/XAUUSD.cvdata"));
}

TEST_F(Mirror, RunWithoutUploadsOutOfTimeAndNoRepository) {
  run(false);
  // Without uploads no repository is needed and the opening line about publishing is left out.
  EXPECT_EQ(lines_[0], "=== what is published now ===");
  EXPECT_TRUE(gh_calls().empty());
  // With uploads off the built files stay in the output folder, as that is the only place they
  // exist. The store is emptied all the same.
  EXPECT_TRUE(fs::exists(out_ + "/XAUUSD-archive.cvdata"));
  EXPECT_TRUE(fs::exists(out_ + "/index.json"));
  EXPECT_FALSE(fs::exists(store::sym_dir("XAUUSD")));
  EXPECT_TRUE(std::any_of(lines_.begin(), lines_.end(),
                          [](auto& l) { return l.find(" archive rewritten (0.0 MB uploaded)") != std::string::npos; }));
  // What this run built becomes what the release lists.
  sandbox::spit(release_ + "/index.json", sandbox::slurp(out_ + "/index.json"));

  // A budget already spent: nothing is started.
  run(false, -1, {"EURUSD", "GBPUSD"});
  // A negative number of minutes puts the deadline in the past, while 0, the default of run(),
  // means no limit. Neither of the two instruments is begun and both are counted as left.
  EXPECT_TRUE(result_.out_of_time);
  EXPECT_TRUE(result_.touched.empty());
  EXPECT_TRUE(has_line(lines_, "=== out of time; 2 left for the next run ===")) << joined(lines_);

  // Twelve chosen are listed whole, a thirteenth adds " ...".
  std::vector<std::string> many;
  // Makes ZZ10 to ZZ22, thirteen symbols without an entry, all of them backfills. The first twelve
  // fit the line exactly.
  for (int i = 0; i < 13; ++i) many.push_back("ZZ" + std::to_string(10 + i));
  run(false, -1, std::vector<std::string>(many.begin(), many.begin() + 12));
  EXPECT_TRUE(has_line(lines_, "  ZZ10 ZZ11 ZZ12 ZZ13 ZZ14 ZZ15 ZZ16 ZZ17 ZZ18 ZZ19 ZZ20 ZZ21")) << joined(lines_);
  run(false, -1, many);
  EXPECT_TRUE(has_line(lines_, "  ZZ10 ZZ11 ZZ12 ZZ13 ZZ14 ZZ15 ZZ16 ZZ17 ZZ18 ZZ19 ZZ20 ZZ21 ...")) << joined(lines_);

  // Nothing chosen: no list line; the listing is written here and, with nothing dropped, not sent.
  clock_ += 3600;
  // Left over from the first run, so it is removed to show that the file found below was written
  // by this one.
  fs::remove(out_ + "/index.json");
  clear_gh();
  // One hour after the last look nothing is due. Uploads are on here, so an empty gh log shows
  // that an unchanged listing is not sent.
  run(true, 0);
  EXPECT_TRUE(has_line(lines_, "0 of 1 instruments need work this run")) << joined(lines_);
  EXPECT_FALSE(has_line(lines_, "  XAUUSD"));
  EXPECT_TRUE(fs::exists(out_ + "/index.json"));
  EXPECT_TRUE(gh_calls().empty());

  // Uploading with an address that names no repository: refused before anything happens.
  EXPECT_THROW(
      {
        try {
          // The address lies on the same server but has no github.com part, so no repository can
          // be read from it.
          mirror_job::run(mirror_->base() + "/elsewhere", out_, {"XAUUSD"}, 0);
        } catch (const core::Refusal& e) {
          EXPECT_EQ(std::string(e.what()), "cannot tell which repository " + mirror_->base() +
                                               "/elsewhere publishes to, and guessing would upload to whatever this "
                                               "directory happens to be.");
          throw;
        }
      },
      core::Refusal);
  EXPECT_TRUE(gh_calls().empty());
}

TEST_F(Mirror, TheTickerSpeaksWhileADownloadRuns) {
  // Sources that answer slowly keep the download going for several ticks.
  fakes::MarketFake slow("histdata", *dir_ + "/hd", 400);
  // The second server uses the same files as the suite's own, so the download yields the same 120
  // bars, only later.
  sources::histdata::set_site(slow.base());
  mirror_job::_set_tick(0.05);
  ::testing::internal::CaptureStdout();
  const auto prog = mirror_job::_with_ticker("XAUUSD", std::nullopt);
  const auto said = lines_of(::testing::internal::GetCapturedStdout());
  // The interval is process-wide, so it is put back before the first ASSERT could end the test.
  mirror_job::_set_tick(15);
  ASSERT_FALSE(said.empty());
  // The count of bars may contain thousands separators. Every captured line has to match, so
  // nothing else is printed during the download.
  const std::regex tick(R"(    \d+/\d+ units  [\d,]+ bars)");
  for (const auto& l : said) EXPECT_TRUE(std::regex_match(l, tick)) << l;
  // The total shown by the ticker is the number of units in the plan, which is worked out again
  // here with the same open range.
  EXPECT_EQ(prog->total, int64_t(fetch::plan("XAUUSD", std::nullopt, std::nullopt).size()));
  EXPECT_EQ(store::bar_count("XAUUSD"), 120);
}

TEST_F(Mirror, TheToolStoppedMidInstrumentForgetsItsFolder) {
  const std::string tool = std::string(PELORIN_BINARY_DIR) + "/mirror_job";
  ASSERT_TRUE(fs::exists(tool)) << "build the mirror_job tool first";
  // The release holds EURUSD on today's real calendar; the sources answer slowly, so the tool is
  // caught in its download once the restore has put the bars back.
  portable::_set_clock(nullptr);
  // The tool is a process of its own and does not see the clocks set in SetUp, so the bars are
  // placed relative to today's piece bounds: 30 minutes starting 400 days before the end of the
  // first piece.
  put_m1("EURUSD", minutes(int64_t(portable::part_bounds().front().second.end) - 86400 * 400, 30));
  store::refresh_meta("EURUSD");
  const json::Object entry = portable::publish_one("EURUSD", release_);
  portable::write_index(json::Array{entry}, release_);
  // Empties the store of this process, which the tool uses too. With bars already present the
  // restore would ask for nothing and the awaited line would not appear.
  mirror_job::forget("EURUSD");
  fakes::MarketFake slow("histdata", *dir_ + "/hd", 3000);
  // Set only around the start of the child, which takes over the environment at that moment.
  // Removing it afterwards leaves this process unchanged.
  setenv("CORVANE_HISTDATA_URL", slow.base().c_str(), 1);
  fakes::Child c({tool, "EURUSD", "--base-url", base(), "--to", out_, "--no-upload", "--minutes", "0"}, true);
  unsetenv("CORVANE_HISTDATA_URL");
  std::vector<std::string> seen;
  // An empty string stands for a blank line as well as for the end of the output. Blank ones are
  // therefore accepted until 40 lines are read, which also keeps the loop from running forever if
  // the tool ends early.
  for (std::string l = c.line(); !l.empty() || seen.size() < 40; l = c.line()) {
    seen.push_back(l);
    if (l.rfind("  restored ", 0) == 0) break;
  }
  ASSERT_TRUE(has_line(seen, "  restored 30 bars from the mirror")) << joined(seen);
  // Shows that the folder exists before the signal. Without this the check for its absence at the
  // end would also pass if nothing had been restored.
  ASSERT_TRUE(fs::exists(store::sym_dir("EURUSD")));
  ::kill(c.pid(), SIGINT);
  for (std::string l = c.line(); !l.empty(); l = c.line()) seen.push_back(l);
  // 130 is 128 plus 2, the number of SIGINT, the usual status for a program ended by Ctrl-C.
  EXPECT_EQ(c.wait(), 130);
  EXPECT_FALSE(fs::exists(store::sym_dir("EURUSD")));
  // The closing summary must be missing, since the run was broken off and did not merely finish
  // early.
  EXPECT_FALSE(has_line(seen, "=== mirror now ===")) << joined(seen);
}

// The tool reads the release through the proxy the program saved, as the program does from its
// start.
TEST_F(Mirror, TheToolTakesTheProxyTheProgramSaved) {
  const std::string tool = std::string(PELORIN_BINARY_DIR) + "/mirror_job";
  ASSERT_TRUE(fs::exists(tool)) << "build the mirror_job tool first";
  fakes::RecordingProxy proxy(*dir_);
  // Saved in the settings, where the tool finds it when it starts. The next line takes the proxy
  // away from this process again.
  paths::set_proxy(proxy.address());
  sources::net::set_proxy("");  // only the tool goes through it
  // With -1 minutes the tool reads the listing and starts no instrument, so a single request is
  // enough to show whether the proxy is used.
  fakes::Child c({tool, "XAUUSD", "--base-url", base(), "--to", out_, "--no-upload", "--minutes", "-1"}, true);
  std::vector<std::string> seen;
  for (std::string l = c.line(); !l.empty() || seen.size() < 3; l = c.line()) seen.push_back(l);
  const int status = c.wait();
  // Cleared before the expectations, so that a failure does not leave the address in the settings.
  paths::set_proxy("");
  EXPECT_EQ(status, 0) << joined(seen);
  EXPECT_TRUE(proxy.carried(base() + "/index.json")) << joined(seen);
}

TEST(MirrorTool, FlagsAgreeWithDebiansGh) {
  // The stand-in above takes the job's word for the flags; the real tool's help confirms them.
  const std::string gh = "/usr/bin/gh";
  // The full path is tested, so a script of the same name elsewhere on PATH does not count. A
  // machine without the tool skips the test and does not fail it.
  if (!fs::exists(gh)) GTEST_SKIP() << "scripts/deps.sh installs gh";
  // Runs the real help of one subcommand with an empty configuration folder, so the settings of
  // the user running the tests are neither read nor touched. The folder is removed before the text
  // is returned.
  const auto help = [&](const char* cmd) {
    char tmpl[] = "/tmp/pelorin-gh-XXXXXX";
    const std::string conf = mkdtemp(tmpl);
    setenv("GH_CONFIG_DIR", conf.c_str(), 1);
    const platform::Captured r = platform::run_captured({gh, "release", cmd, "--help"});
    unsetenv("GH_CONFIG_DIR");
    fs::remove_all(conf);
    return r.output;
  };
  const std::string upload = help("upload"), del = help("delete-asset");
  // Only the presence of the flags is checked, because the rest of the help text may differ
  // between versions of gh.
  EXPECT_NE(upload.find("--clobber"), std::string::npos) << upload;
  EXPECT_NE(upload.find("--repo"), std::string::npos);
  EXPECT_NE(del.find("--yes"), std::string::npos) << del;
  EXPECT_NE(del.find("--repo"), std::string::npos);
}

}  // namespace
