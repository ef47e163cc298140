// Funding stamps, meta records, dollar rates, ticks and the instrument list; names from the query
// reach the store only when they name a catalog instrument.
#include "routes_fixture.hpp"
#include "core/errors.hpp"
#include "feeds/livefeed.hpp"
#include "feeds/ticks.hpp"
#include "store/store.hpp"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace pelorin::routes_test {
namespace {

using MarketRoutesTest = RoutesTest;

constexpr int64_t DAY = 86400;
constexpr int64_t MONDAY = 1616371200;  // 2021-03-22 00:00 UTC

TEST_F(MarketRoutesTest, FundingAnswersTheUpperCaseInstrumentsStamps) {
  // The two stamps lie 28800 seconds apart, which is eight hours.
  const store::FUNDING stamps[] = {{1600000000, 0.0001}, {1600028800, -0.00025}};
  store::merge_funding("BTCUSD.P", stamps);
  struct Case {
    const char* query;
    const char* body;
  };
  // The name is upper-cased and echoed in the answer even when nothing matches it, so an unknown
  // name answers 200 with no stamps. ETHUSD.P is published with nothing stored, while EURUSD is
  // not published at all. The last case decodes to ../BTCUSD.P and gets no stamps although
  // BTCUSD.P has two, because the whole name must match.
  const Case cases[] = {
      {"", R"({"symbol": "", "market": "", "published": false, "stamps": []})"},
      {"symbol=btcusd.p",
       R"({"symbol": "BTCUSD.P", "market": "perp", "published": true, "stamps": [[1600000000, 0.0001], [1600028800, -0.00025]]})"},
      {"symbol=ETHUSD.P", R"({"symbol": "ETHUSD.P", "market": "perp", "published": true, "stamps": []})"},
      {"symbol=EURUSD", R"({"symbol": "EURUSD", "market": "", "published": false, "stamps": []})"},
      {"symbol=..%2FBTCUSD.P", R"({"symbol": "../BTCUSD.P", "market": "", "published": false, "stamps": []})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = get(std::string("/api/funding?") + c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(MarketRoutesTest, MetaIsReadOnlyForCatalogInstruments) {
  keep("EURUSD", minutes(MONDAY, 30));
  Reply r = get("/api/meta?symbol=eurusd");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(object_of(r).find("bars")->as_int(), 30);
  // A catalog instrument with nothing stored answers an empty object, whereas leaving the name out
  // is an error.
  EXPECT_EQ(get("/api/meta?symbol=USDJPY").body, "{}");
  Reply none = get("/api/meta");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, R"({"error": "not found", "what": "'symbol'"})");
  // A folder in the store that no instrument owns, and one outside the store: never read.
  spit(data() + "/NOTASYMBOL/meta.json", R"({"secret": 1})");
  spit(dir() + "/outside/meta.json", R"({"secret": 2})");
  // The names try the folder in both letter cases, climb one and two levels, and start from a real
  // instrument before climbing back. Each must get the same empty object as an instrument without
  // data, so neither planted record shows through.
  for (const char* q : {"NOTASYMBOL", "notasymbol", "..%2Foutside", "..%2F..%2Foutside", "EURUSD%2F..%2FNOTASYMBOL"}) {
    SCOPED_TRACE(q);
    Reply t = get(std::string("/api/meta?symbol=") + q);
    EXPECT_EQ(t.status, 200);
    EXPECT_EQ(t.body, "{}");
  }
}

TEST_F(MarketRoutesTest, RateNeedsBothKeysAndAWholeMoment) {
  struct Case {
    const char* query;
    int status;
    const char* body;
  };
  // The quote is checked before the moment, so "at=5" alone complains about the quote. An empty
  // "at=" counts as missing, while "soon" is present but unreadable and gets a different message.
  // An unknown currency still answers 200 with a rate of 1.0, marked as not exact and naming the
  // pair it would need, USDXYZ.
  const Case cases[] = {
      {"quote=usd&at=0", 200, R"({"quote": "USD", "rate": 1.0, "exact": true, "via": ""})"},
      {"", 400, R"({"error": "not found", "what": "'quote'"})"},
      {"at=5", 400, R"({"error": "not found", "what": "'quote'"})"},
      {"quote=EUR", 400, R"({"error": "not found", "what": "'at'"})"},
      {"quote=EUR&at=", 400, R"({"error": "not found", "what": "'at'"})"},
      {"quote=EUR&at=soon", 400, R"({"error": "'soon' is not a whole number."})"},
      {"quote=XYZ&at=0", 200, R"({"quote": "XYZ", "rate": 1.0, "exact": false, "via": "", "needs": "USDXYZ"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = get(std::string("/api/rate?") + c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // The stored bar starts at 1616371200 - 60 = 1616371140, and the request asks for a moment 61
  // minutes after that. The rate is that earlier bar's 110002 divided by 100000, which is 1.10002,
  // and the answer carries the bar's own time in "at".
  store::merge_m1("EURUSD", std::vector<BAR>{{uint32_t(MONDAY - 60), 110000, 110010, 109990, 110002, 0, 1}});
  Reply eur = get("/api/rate?quote=eur&at=" + std::to_string(MONDAY + 3600));
  EXPECT_EQ(eur.body, R"({"quote": "EUR", "rate": 1.10002, "exact": true, "via": "EURUSD", "at": 1616371140})");
}

TEST_F(MarketRoutesTest, TicksAnswerTheirNoTicksFormAndRefuseMomentsOutOfRange) {
  struct Case {
    const char* query;
    int status;
    const char* body;
  };
  // The moment is cut down to its hour: 3700 becomes 3600, and 7200 stays as it is. US30 has a
  // tick source whose fetch fails below, while the next two names have none, and the wording tells
  // these apart. The moment's range is checked even for a name with no source, so NOPE at -1 is
  // refused. 8589934592 is 2 to the power 33, beyond 32 bits.
  const Case cases[] = {
      {"symbol=US30&at=3700", 200,
       R"({"symbol": "US30", "hour": 3600, "ticks": 0, "how": "no ticks published for this hour", "bytes": 0})"},
      {"symbol=btcusdt&at=3700", 200,
       R"({"symbol": "BTCUSDT", "hour": 3600, "ticks": 0, "how": "this instrument has no tick source", "bytes": 0})"},
      {"symbol=..%2F..%2Fx&at=7200", 200,
       R"({"symbol": "../../X", "hour": 7200, "ticks": 0, "how": "this instrument has no tick source", "bytes": 0})"},
      {"symbol=EURUSD&at=-1", 400, R"({"error": "That was not readable."})"},
      {"symbol=NOPE&at=-1", 400, R"({"error": "That was not readable."})"},
      {"symbol=EURUSD&at=8589934592", 400, R"({"error": "That was not readable."})"},
      {"symbol=EURUSD&at=x", 400, R"({"error": "'x' is not a whole number."})"},
      {"at=5", 400, R"({"error": "not found", "what": "'symbol'"})"},
      {"", 400, R"({"error": "not found", "what": "'symbol'"})"},
      {"symbol=EURUSD", 400, R"({"error": "not found", "what": "'at'"})"},
  };
  // Stands in for the download, so no case touches the network. The parameter pack accepts
  // whatever arguments the hook passes, and the return type must be spelled out because a body
  // that only throws would be deduced as void.
  ticks::_set_fetcher([](auto&&...) -> std::vector<store::TICK> { throw core::NotFound("404"); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    for (const char* method : {"GET", "POST"}) {
      // Cleared before each call, so an hour found empty by the GET cannot decide the answer to
      // the POST.
      ticks::forget_misses();
      // A POST takes its parameters from the query as well. Wrapping "POST" in std::string
      // compares the text, where two char pointers would compare addresses.
      Reply r = call(method, std::string("/api/ticks?") + c.query, method == std::string("POST") ? "{}" : "");
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
    }
  }
}

TEST_F(MarketRoutesTest, AnHoursTicksAreAnsweredAsTheirRawRecords) {
  const std::vector<store::TICK> rows = {{3600, 100000, 100002}, {3601, 100001, 100004}};
  ticks::_set_fetcher([&](auto&&...) { return rows; });
  // The second round asks for the same hour again and must get the same bytes and headers, whether
  // they are fetched or kept from the first round.
  for (const char* how : {"fetched", "cache"}) {
    SCOPED_TRACE(how);
    Reply r = get("/api/ticks?symbol=eurusd&at=3700");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.header("X-Tick-Count"), "2");
    EXPECT_EQ(r.header("X-Tick-Hour"), "3600");
    // The body is the memory of the records, one after another with no framing, so the layout of
    // store::TICK is also the format the page reads. Changing the struct changes the answer.
    EXPECT_EQ(r.body, std::string(reinterpret_cast<const char*>(rows.data()), rows.size() * sizeof(store::TICK)));
  }
  // The fetcher refers to rows, a local of this test, so it has to be taken out before rows goes
  // away.
  ticks::_set_fetcher({});
}

TEST_F(MarketRoutesTest, LiveRoutesAnswerWithoutAHost) {
  ::setenv("CORVANE_WEB", "http://127.0.0.1:1", 1);
  // Runs after the variable is set, so that the address is taken from it anew. The next call drops
  // prices held from before, so the cases start with none.
  livefeed::_reset_web();
  livefeed::forget();
  // A name that is no instrument and a missing name give 404, and a known instrument without a
  // host gives 503. The text is the same, so only the status tells them apart. The "which" route
  // answers 200 with empty lists even when fresh data is asked for.
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/api/live?symbol=EUR-USD&since=5", 404, R"({"error": "Live prices are not available right now."})"},
      {"/api/live", 404, R"({"error": "Live prices are not available right now."})"},
      {"/api/live?symbol=EURUSD", 503, R"({"error": "Live prices are not available right now."})"},
      {"/api/live/which", 200, R"({"symbols": [], "remote": {}, "live_all": false})"},
      {"/api/live/which?fresh=1", 200, R"({"symbols": [], "remote": {}, "live_all": false})"},
  };
  for (const Case& c : cases) {
    Reply r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  ::unsetenv("CORVANE_WEB");
  // Repeated once the variable is gone, or later tests would keep the closed port as their host.
  livefeed::_reset_web();
}

// What a writer killed part way leaves (minutes replaced, timeframes and record behind), read
// through the routes with no download running: the meta record, the bars and the instrument list
// all show the minutes, and a writer still at work is left alone.
TEST_F(MarketRoutesTest, ReadsPutRightWhatAKilledWriterLeftBehind) {
  struct Case {
    const char* name;
    const char* first;  // the route that reads first
    // Does the damage after 3000 consistent minutes have been stored. The minutes it merges start
    // at MONDAY + 3000 * 60, directly after the stored ones.
    std::function<void()> leave;
  } cases[] = {
      {"minutes merged, no refresh, meta read", "/api/meta?symbol=EURUSD",
       [] { store::merge_m1("EURUSD", minutes(MONDAY + 3000 * 60, 600)); }},
      {"minutes merged, no refresh, bars read", "/api/bars?symbol=EURUSD&tf=H1&limit=200000",
       [] { store::merge_m1("EURUSD", minutes(MONDAY + 3000 * 60, 600)); }},
      {"minutes merged, no refresh, list read", "/api/instruments",
       [] { store::merge_m1("EURUSD", minutes(MONDAY + 3000 * 60, 600)); }},
      {"first download without a record", "/api/meta?symbol=EURUSD",
       [] { std::filesystem::remove(store::meta_path("EURUSD")); }},
      {"refresh stopped after some timeframes moved", "/api/bars?symbol=EURUSD&tf=D1",
       [] {
         // The hook returns an error number, or 0 to let the operation through. Failing the rename
         // of H4.bin makes the refresh throw part way and leaves new files beside old ones.
         store::merge_m1("EURUSD", minutes(MONDAY + 3000 * 60, 3000));
         platform::set_fault_hook([](platform::FsOp op, const std::string& path) {
           return op == platform::FsOp::Rename && path.find("H4.bin") != std::string::npos ? ENOSPC : 0;
         });
         EXPECT_ANY_THROW(store::refresh_meta("EURUSD"));
         // The hook must be gone before the routes read, or the repair would fail on the same
         // rename.
         platform::set_fault_hook({});
       }},
      {"a temporary file left", "/api/meta?symbol=EURUSD",
       [] {
         store::merge_m1("EURUSD", minutes(MONDAY + 3000 * 60, 60));
         // Half a file under a temporary name. The repair has to remove it, which the directory
         // loop at the end of the case checks.
         spit(store::bar_path("EURUSD", "H1") + ".tmp", "half");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case left and repaired, so each case begins from a fresh,
    // consistent store.
    std::filesystem::remove_all(data() + "/EURUSD");
    keep("EURUSD", minutes(MONDAY, 3000));
    c.leave();
    // The first read does the repair, which is why the cases vary its route: the reads further
    // down already find the store put right.
    Reply first = get(c.first);
    ASSERT_EQ(first.status, 200);
    // The stored minutes are the reference for all later checks. They number 3600 in the first
    // three cases, then 3000 where the record was removed, 6000 after the stopped refresh, and
    // 3060 beside the temporary file.
    const auto m1 = store::load("EURUSD");
    const json::Object list = std::string(c.first) == "/api/instruments" ? object_of(first) : json::Object{};
    if (list.contains("instruments"))
      for (const auto& row : list.find("instruments")->as_array())
        if (row.get("symbol")->as_string() == "EURUSD") EXPECT_EQ(row.get("bars")->as_int(), int64_t(m1.size()));
    const json::Object meta = object_of(get("/api/meta?symbol=EURUSD"));
    EXPECT_EQ(meta.find("bars")->as_int(), int64_t(m1.size()));
    // The record carries changed_from while merged minutes still wait for their refresh, so its
    // absence shows that the repair was completed.
    EXPECT_FALSE(meta.contains("changed_from"));
    // Starts at 1 because entry 0 is M1, the source the others are built from. TF_ORDER and
    // TIMEFRAMES are read with the same index, so their entries must stay in the same order.
    for (size_t k = 1; k < store::TF_ORDER.size(); ++k) {
      const auto tf = std::string(store::TF_ORDER[k]);
      // The expected bars are built here from the minutes and compared byte for byte, so a stale
      // file fails even if its count happens to be right.
      const auto want = store::aggregate(m1, store::TIMEFRAMES[k].seconds, store::WEEK_SHIFT_SUNDAY);
      EXPECT_EQ(meta.find("counts")->get(tf)->as_int(), int64_t(want.size())) << tf;
      Reply bars = get("/api/bars?symbol=EURUSD&limit=200000&tf=" + tf);
      EXPECT_EQ(bars.body, std::string(reinterpret_cast<const char*>(want.data()), want.size() * sizeof(BAR))) << tf;
    }
    for (const auto& e : std::filesystem::directory_iterator(data() + "/EURUSD"))
      EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }

  // A writer of this process at work between its minutes and its refresh: the reader waits for
  // nothing and changes nothing; once the writer is gone, the next read repairs.
  std::filesystem::remove_all(data() + "/EURUSD");
  keep("EURUSD", minutes(MONDAY, 3000));
  store::merge_m1("EURUSD", minutes(MONDAY + 3000 * 60, 600));
  // Kept to show below that a read during the hold leaves the record unchanged, byte for byte.
  const std::string held_meta = slurp(store::meta_path("EURUSD"));
  std::mutex m;
  std::condition_variable cv;
  bool holding = false, release = false;
  // The hold is a local of this thread and ends when the lambda returns. The flag "holding" is set
  // after the hold is taken, so once the main thread sees it, the instrument is certainly held.
  std::thread writer([&] {
    auto hold = store::writer("EURUSD");
    std::unique_lock lock(m);
    holding = true;
    cv.notify_all();
    // Waiting gives up the mutex, which lets the main thread look at "holding". The condition
    // covers stray wake-ups and a release that comes before the wait begins.
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return holding; });
  }
  // Must answer while the hold lasts: "release" is set further down, so a reader that waited for
  // the writer would hang the test here. The answer shows the unrepaired record.
  EXPECT_TRUE(object_of(get("/api/meta?symbol=EURUSD")).contains("changed_from"));
  EXPECT_EQ(slurp(store::meta_path("EURUSD")), held_meta);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // Joining guarantees that the hold has ended. Without it the next read could still find the
  // writer at work and skip the repair. Afterwards 3000 + 600 minutes are counted.
  writer.join();
  EXPECT_EQ(object_of(get("/api/meta?symbol=EURUSD")).find("bars")->as_int(), 3600);
}

TEST_F(MarketRoutesTest, TheInstrumentListHoldsEveryRowWithWhatIsStored) {
  // The half second checks rounding: offered_last below must be the whole second 1700000000.
  const double now = 1700000000.5;
  server::_set_payload_clock([now] { return now; });
  keep("EURUSD", minutes(MONDAY, 90));
  std::filesystem::create_directories(data() + "/USDJPY");  // a folder without a meta record
  std::filesystem::create_directories(data() + "/junk");    // no instrument's folder
  // A plain file where an instrument's folder would stand must not stop the listing.
  spit(data() + "/XAUUSD", "a plain file");

  Reply r = get("/api/instruments");
  ASSERT_EQ(r.status, 200);
  json::Object list = object_of(r);
  EXPECT_EQ(keys_of(list), (std::vector<std::string>{"instruments", "groups", "timeframes"}));
  EXPECT_EQ(json::dump_line(*list.find("groups")), R"(["forex", "metals", "indices", "energy", "crypto"])");
  EXPECT_EQ(json::dump_line(*list.find("timeframes")), R"(["M1", "M5", "M15", "M30", "H1", "H4", "D1", "W1"])");
  const json::Array& rows = list.find("instruments")->as_array();
  // The catalog decides the rows, so the junk folder adds none and instruments without data are
  // not left out.
  ASSERT_EQ(rows.size(), catalog::INSTRUMENTS().size());
  std::map<std::string, json::Object> by;
  for (const auto& row : rows) by[row.get("symbol")->as_string()] = row.as_object();

  const json::Object& eur = by.at("EURUSD");
  EXPECT_EQ(keys_of(eur),
            (std::vector<std::string>{"offered", "direct", "offered_bytes", "offered_bars", "offered_first",
                                      "offered_last", "ticks_from", "mb_per_year", "seconds_per_year",
                                      "seconds_floor", "years_available", "symbol", "name", "group", "point",
                                      "digits", "contract", "quote", "market", "sibling", "funded", "first_year",
                                      "bars", "first", "last", "has_spread", "bytes", "counts"}));
  // Nothing offered before a listing arrives; the forex costs; what the store holds.
  EXPECT_EQ(json::dump_line(eur.find("offered") ? *eur.find("offered") : json::Value()), "false");
  EXPECT_EQ(eur.find("offered_bytes")->as_int(), 0);
  EXPECT_TRUE(eur.find("ticks_from")->is_null());
  EXPECT_EQ(json::dump_line(*eur.find("mb_per_year")) + " " + json::dump_line(*eur.find("seconds_per_year")) + " " +
                json::dump_line(*eur.find("seconds_floor")),
            "12.8 5 25");
  // The clock stands in 2023 and the count includes both end years: 2000 to 2023 makes 24.
  EXPECT_EQ(eur.find("years_available")->as_int(), 2023 - 2000 + 1);
  EXPECT_EQ(eur.find("bars")->as_int(), 90);
  EXPECT_EQ(eur.find("first")->as_int(), MONDAY);
  // "last" is the start of the last bar. With 90 bars from MONDAY that is 89 minutes after the
  // first, not 90.
  EXPECT_EQ(eur.find("last")->as_int(), MONDAY + 89 * 60);
  EXPECT_EQ(eur.find("counts")->get("M1")->as_int(), 90);

  const json::Object& jpy = by.at("USDJPY");
  // The folder without a record reads as nothing stored, with zero bars and no first moment, and
  // is not an error.
  EXPECT_EQ(jpy.find("bars")->as_int(), 0);
  EXPECT_TRUE(jpy.find("first")->is_null());
  EXPECT_EQ(json::dump_line(*jpy.find("counts")), "{}");

  // A direct instrument is offered on its estimate, up to this second.
  const json::Object& btc = by.at("BTCUSD");
  EXPECT_TRUE(btc.find("offered")->as_bool());
  EXPECT_TRUE(btc.find("direct")->as_bool());
  EXPECT_GT(btc.find("offered_bars")->as_int(), 0);
  EXPECT_EQ(btc.find("offered_last")->as_int(), 1700000000);
  EXPECT_EQ(btc.find("offered_first")->as_int(), 1483228800);  // 2017-01-01
  EXPECT_TRUE(btc.find("ticks_from")->is_null());
}

}  // namespace
}  // namespace pelorin::routes_test
