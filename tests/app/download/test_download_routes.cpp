// /api/download through the real door and route table against the fake Binance archive: a whole
// job into the store, a second run that fetches nothing, cancel, two jobs at once, the running job
// answered twice, failed units retried, and the sentences a job ends with.
#include "download_fixture.hpp"

#include <algorithm>
#include <functional>
#include <future>

namespace pelorin::download_test {
namespace {

using Jobs = DownloadTest;

int64_t int_of(const json::Object& o, const char* key) { return o.find(key)->as_int(); }

TEST_F(Jobs, AWholeDownloadSettlesTheStepThenFillsEveryTimeframe) {
  // A generated pair: no step of its own, measured from its last published month.
  months("1INCHUSDT", {{2024, 1}, {2024, 2}, {2026, 7}});
  ASSERT_TRUE(catalog::needs_step("1INCHUSDT"));
  Reply r = post("/api/download", R"({"symbol": "1inchusdt", "from": "2024-01-01", "to": "2024-02-29"})");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Object first = object_of(r);
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"symbol", "total", "done", "bars", "failed", "elapsed", "eta",
                                                       "finished", "cancelled", "message", "blocked", "ok"}));
  EXPECT_EQ(first.find("symbol")->as_string(), "1INCHUSDT");
  EXPECT_EQ(int_of(first, "total"), 2);

  json::Object s = wait_done("1INCHUSDT");
  EXPECT_TRUE(s.find("ok")->as_bool()) << json::dump_line(s);
  EXPECT_EQ(int_of(s, "done"), 2);
  EXPECT_EQ(int_of(s, "bars"), 2 * 2880);
  EXPECT_TRUE(texts(s.find("failed")).empty());
  EXPECT_EQ(catalog::get("1INCHUSDT").point, 0.0001);
  std::string steps = slurp(data() + "/price-steps.json");
  EXPECT_NE(steps.find("\"1INCHUSDT\": 0.0001"), std::string::npos) << steps;

  // Every timeframe of the store reads back, and the minutes hold the archive's prices.
  for (auto tf : store::TF_ORDER) {
    SCOPED_TRACE(std::string(tf));
    EXPECT_FALSE(store::load("1INCHUSDT", tf).empty());
  }
  auto m1 = store::load("1INCHUSDT");
  ASSERT_EQ(m1.size(), 2u * 2880);
  EXPECT_EQ(m1.front().t, uint32_t(month_start(2024, 1)));
  EXPECT_EQ(m1.front().o, 5000);
  EXPECT_EQ(m1.front().h, 5009);
  json::Object meta = store::read_meta("1INCHUSDT");
  EXPECT_EQ(meta.find("bars")->as_int(), 2 * 2880);
  Reply bars = get("/api/bars?symbol=1INCHUSDT&tf=H4&from=0&limit=100");
  EXPECT_EQ(bars.status, 200);
  EXPECT_EQ(bars.header("X-Bar-Count"), "24");  // two days of each month

  json::Object m = fetch::read_manifest("1INCHUSDT");
  EXPECT_EQ(texts(m.find("done")), (std::vector<std::string>{"2024-01", "2024-02"}));
  EXPECT_TRUE(m.find("at")->as_object().contains("2024-02"));

  // A second run finds nothing pending and asks the archive nothing.
  const std::size_t asked = asked_for("1INCHUSDT");
  Reply again = post("/api/download", R"({"symbol": "1INCHUSDT", "from": "2024-01-01", "to": "2024-02-29"})");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(int_of(object_of(again), "total"), 0);
  json::Object s2 = wait_done("1INCHUSDT");
  EXPECT_TRUE(s2.find("ok")->as_bool());
  EXPECT_EQ(int_of(s2, "bars"), 2 * 2880);
  EXPECT_EQ(asked_for("1INCHUSDT"), asked);
}

TEST_F(Jobs, ACancelledJobKeepsWhatArrivedAndTheNextRunFetchesTheRest) {
  std::vector<std::pair<int, int>> ms;
  for (int m = 1; m <= 12; ++m) ms.emplace_back(2023, m);
  months("ETHUSDT", ms, 600);
  use(*fakes_once().slow);
  ASSERT_EQ(post("/api/download", R"({"symbol": "ETHUSD", "from": "2023-01-01", "to": "2023-12-31"})").status, 200);
  // Let the first units arrive, then cancel.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (int_of(job_of("ETHUSD")->snapshot(), "done") < 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(post("/api/download/cancel", R"({"symbol": "ethusd"})").body, R"({"ok": true})");
  json::Object s = wait_done("ETHUSD");
  EXPECT_TRUE(s.find("cancelled")->as_bool());
  const int64_t done = int_of(s, "done");
  EXPECT_GE(done, 1);
  EXPECT_LT(done, 12);
  // What arrived is in the store and written down; nothing else is.
  auto held = texts(fetch::read_manifest("ETHUSD").find("done"));
  EXPECT_EQ(int64_t(held.size()), done);
  EXPECT_EQ(store::bar_count("ETHUSD"), done * 600);
  EXPECT_EQ(int_of(s, "bars"), done * 600);

  use(*fakes_once().quick);
  Reply r = post("/api/download", R"({"symbol": "ETHUSD", "from": "2023-01-01", "to": "2023-12-31"})");
  EXPECT_EQ(int_of(object_of(r), "total"), 12 - done);
  json::Object s2 = wait_done("ETHUSD");
  EXPECT_FALSE(s2.find("cancelled")->as_bool());
  EXPECT_EQ(store::bar_count("ETHUSD"), 12 * 600);
}

TEST_F(Jobs, TwoInstrumentsDownloadAtOnceAndASecondStartAnswersTheRunningJob) {
  months("BNBUSDT", {{2022, 1}, {2022, 2}, {2022, 3}}, 300);
  months("SOLUSDT", {{2022, 1}, {2022, 2}, {2022, 3}}, 300);
  use(*fakes_once().slow);
  ASSERT_EQ(post("/api/download", R"({"symbol": "BNBUSD", "from": "2022-01-01", "to": "2022-03-31"})").status, 200);
  ASSERT_EQ(post("/api/download", R"({"symbol": "SOLUSD", "from": "2022-01-01", "to": "2022-03-31"})").status, 200);
  server::Job bnb = job_of("BNBUSD");
  // Asked again while it runs, with other dates: the same record answers and no job starts.
  Reply twice = post("/api/download", R"({"symbol": "bnbusd", "from": "2021-01-01"})");
  EXPECT_EQ(twice.status, 200);
  EXPECT_EQ(int_of(object_of(twice), "total"), 3);
  EXPECT_EQ(job_of("BNBUSD"), bnb);
  // A bad date is refused even while the job runs.
  Reply bad = post("/api/download", R"({"symbol": "BNBUSD", "to": "2022-13-01"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(error_of(bad), "'2022-13-01' is not a date written YYYY-MM-DD.");

  json::Object a = wait_done("BNBUSD"), b = wait_done("SOLUSD");
  EXPECT_TRUE(a.find("ok")->as_bool());
  EXPECT_TRUE(b.find("ok")->as_bool());
  EXPECT_EQ(store::bar_count("BNBUSD"), 900);
  EXPECT_EQ(store::bar_count("SOLUSD"), 900);
  // The list shows finished jobs in the order they were first entered.
  json::Object list = object_of(get("/api/download"));
  std::vector<std::string> order;
  for (auto& j : list.find("jobs")->as_array()) order.push_back(j.get("symbol")->as_string());
  auto at = [&](const std::string& s) { return std::find(order.begin(), order.end(), s) - order.begin(); };
  EXPECT_LT(at("BNBUSD"), at("SOLUSD"));
  EXPECT_LT(at("SOLUSD"), std::ptrdiff_t(order.size()));
  // A new start of a finished symbol keeps its place.
  post("/api/download", R"({"symbol": "BNBUSD", "from": "2022-01-01", "to": "2022-03-31"})");
  wait_done("BNBUSD");
  std::vector<std::string> again;
  json::Object list2 = object_of(get("/api/download"));
  for (auto& j : list2.find("jobs")->as_array()) again.push_back(j.get("symbol")->as_string());
  EXPECT_EQ(again, order);
}

TEST_F(Jobs, AFailingUnitIsRecordedAndFetchedOnTheNextRun) {
  months("LTCUSDT", {{2021, 1}, {2021, 3}}, 300);
  // February answers something that is not an archive.
  const std::string feb = fakes_once().www + "/" + spot_month_path("LTCUSDT", 2021, 2);
  spit(feb, "<html>maintenance</html>");
  post("/api/download", R"({"symbol": "LTCUSD", "from": "2021-01-01", "to": "2021-03-31"})");
  json::Object s = wait_done("LTCUSD");
  auto failed = texts(s.find("failed"));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], "2021-02: LTCUSDT 2021-02: the answer is not an archive");
  EXPECT_TRUE(s.find("ok")->as_bool());  // the other months arrived
  EXPECT_EQ(s.find("message")->as_string(), "1 part could not be fetched; press Download again to try again.");
  EXPECT_EQ(texts(fetch::read_manifest("LTCUSD").find("done")), (std::vector<std::string>{"2021-01", "2021-03"}));

  months("LTCUSDT", {{2021, 2}}, 300);
  Reply r = post("/api/download", R"({"symbol": "LTCUSD", "from": "2021-01-01", "to": "2021-03-31"})");
  EXPECT_EQ(int_of(object_of(r), "total"), 1);
  json::Object s2 = wait_done("LTCUSD");
  EXPECT_TRUE(texts(s2.find("failed")).empty());
  EXPECT_EQ(store::bar_count("LTCUSD"), 900);
}

TEST_F(Jobs, AMonthTheArchiveDoesNotHoldIsWrittenDownAsEmpty) {
  months("ADAUSDT", {{2020, 5}}, 120);
  post("/api/download", R"({"symbol": "ADAUSD", "from": "2020-04-01", "to": "2020-05-31"})");
  json::Object s = wait_done("ADAUSD");
  EXPECT_TRUE(s.find("ok")->as_bool());
  json::Object m = fetch::read_manifest("ADAUSD");
  EXPECT_EQ(texts(m.find("done")), std::vector<std::string>{"2020-05"});
  EXPECT_EQ(texts(m.find("empty")), std::vector<std::string>{"2020-04"});
  EXPECT_TRUE(fetch::pending("ADAUSD", {"2020-04", "2020-05"}).empty());
}

TEST_F(Jobs, ThePairListedThisMonthEndsSayingItsHistoryIsNotPublished) {
  // No monthly archive of its one month: there is nothing to measure its step from.
  post("/api/download", R"({"symbol": "AAOIBUSDT", "from": "2026-07-01", "to": "2026-07-31"})");
  json::Object s = wait_done("AAOIBUSDT");
  EXPECT_FALSE(s.find("ok")->as_bool());
  EXPECT_EQ(s.find("message")->as_string(), fetch::NOT_PUBLISHED_SAID);
  auto failed = texts(s.find("failed"));
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back().rfind("Refusal: ", 0), 0u) << failed.back();
  EXPECT_FALSE(fs::exists(store::bar_path("AAOIBUSDT", "M1")));
}

TEST_F(Jobs, TooLittleRoomEndsWithTheDiskSentenceBeforeAnythingIsFetched) {
  months("DOGEUSDT", {{2021, 6}}, 120);
  fetch::_set_free_space([](const std::string&) { return int64_t(1000); });
  const std::size_t asked = asked_for("DOGEUSDT");
  post("/api/download", R"({"symbol": "DOGEUSD", "from": "2021-06-01", "to": "2021-06-30"})");
  json::Object s = wait_done("DOGEUSD");
  EXPECT_EQ(s.find("message")->as_string(), fetch::DISK_FULL_SAID);
  auto failed = texts(s.find("failed"));
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back().rfind("OSError: [Errno 28]", 0), 0u) << failed.back();
  EXPECT_EQ(asked_for("DOGEUSDT"), asked);
  // The room asked is the estimate, capped by the most a download keeps free.
  fetch::_set_free_space([](const std::string&) { return fetch::MIN_FREE_BYTES(); });
  EXPECT_GT(fetch::estimate_bytes("DOGEUSD", 100000), fetch::MIN_FREE_BYTES());
  post("/api/download", R"({"symbol": "DOGEUSD", "from": "2021-06-01", "to": "2021-06-30"})");
  EXPECT_TRUE(wait_done("DOGEUSD").find("ok")->as_bool());
}

TEST_F(Jobs, ADiskThatFillsDuringTheMergeEndsWithTheDiskSentence) {
  months("XRPUSDT", {{2021, 7}}, 120);
  platform::set_fault_hook([](platform::FsOp op, const std::string& path) {
    return op == platform::FsOp::Write && path.find("/XRPUSD/M1.bin") != std::string::npos ? ENOSPC : 0;
  });
  post("/api/download", R"({"symbol": "XRPUSD", "from": "2021-07-01", "to": "2021-07-31"})");
  json::Object s = wait_done("XRPUSD");
  platform::set_fault_hook({});
  EXPECT_EQ(s.find("message")->as_string(), fetch::DISK_FULL_SAID);
  EXPECT_FALSE(s.find("ok")->as_bool());
  // Nothing is written down as fetched, so the next run fetches it.
  EXPECT_EQ(fetch::pending("XRPUSD", {"2021-07"}), std::vector<std::string>{"2021-07"});
}

TEST_F(Jobs, TheNetworkGoneEndsWithTheConnectionSentence) {
  // An address where nothing listens: every unit is unreachable, and the first stops the run.
  sources::binance::set_root("http://127.0.0.1:" + std::to_string(fakes::free_port()) + "/data");
  post("/api/download", R"({"symbol": "BTCUSD", "from": "2020-01-01", "to": "2020-12-31"})");
  json::Object s = wait_done("BTCUSD");
  EXPECT_EQ(s.find("message")->as_string(), fetch::OFFLINE_SAID);
  EXPECT_FALSE(s.find("ok")->as_bool());
  auto failed = texts(s.find("failed"));
  ASSERT_FALSE(failed.empty());
  EXPECT_NE(failed[0].find(": no connection"), std::string::npos) << failed[0];
  EXPECT_LT(int64_t(failed.size()), 12);
  for (auto& f : failed) EXPECT_EQ(f.find("://"), std::string::npos) << f;
}

// Sources that send a byte every 50 ms, each within the read time-out. With a short floor window
// the job ends by itself: each unit asked twice, not as often as its tries allow, and put down as
// failed for being too slow; the source answered, so it is never "no connection". With the real
// window it holds until cancelled, and the cancel ends it at once, the transfers in progress
// included, so that the next start makes a fresh record instead of answering the stuck one.
TEST_F(Jobs, ATricklingSourceEndsTheJobAndACancelReachesItsTransfers) {
  fakes::HttpFake trickle;
  sources::binance::set_root(trickle.url("/trickle/1000000/50"));
  const auto trickled = [&] {
    return std::stoi(sources::net::fetch(trickle.url("/hits/trickle"), {.attempts = 1}));
  };

  const sources::net::Floor real = sources::net::_set_floor({.bytes_per_second = 300, .window = 0.3});
  ASSERT_EQ(post("/api/download", R"({"symbol": "ETHUSD", "from": "2023-01-01", "to": "2023-03-31"})").status, 200);
  json::Object s = wait_done("ETHUSD");
  sources::net::_set_floor(real);
  EXPECT_EQ(s.find("message")->as_string(), "3 parts could not be fetched; press Download again to try again.")
      << json::dump_line(s);
  std::vector<std::string> failed = texts(s.find("failed"));
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed,
            (std::vector<std::string>{"2023-01: timed out: under 300 bytes a second for 0.3 s",
                                      "2023-02: timed out: under 300 bytes a second for 0.3 s",
                                      "2023-03: timed out: under 300 bytes a second for 0.3 s"}));
  EXPECT_FALSE(s.find("cancelled")->as_bool());
  EXPECT_EQ(trickled(), 6) << "each month asked twice";

  const int before = trickled();
  ASSERT_EQ(post("/api/download", R"({"symbol": "ETHUSD", "from": "2023-01-01", "to": "2023-03-31"})").status, 200);
  // A start that answered a stuck record would never ask again: the wait has a bound.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (trickled() == before && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(trickled(), before) << "the start asked the source nothing";
  EXPECT_EQ(post("/api/download/cancel", R"({"symbol": "ETHUSD"})").body, R"({"ok": true})");
  s = wait_done("ETHUSD");
  EXPECT_TRUE(s.find("cancelled")->as_bool());
  EXPECT_EQ(s.find("message")->as_string(), fetch::CANCELLED_SAID);
  EXPECT_TRUE(texts(s.find("failed")).empty()) << json::dump_line(s);
  EXPECT_EQ(fetch::pending("ETHUSD", {"2023-01", "2023-02", "2023-03"}).size(), 3u);

  Reply fresh = post("/api/download", R"({"symbol": "ETHUSD", "from": "2023-01-01", "to": "2023-03-31"})");
  json::Object f = object_of(fresh);
  EXPECT_FALSE(f.find("finished")->as_bool());
  EXPECT_FALSE(f.find("cancelled")->as_bool());
  EXPECT_EQ(int_of(f, "done"), 0);
  EXPECT_EQ(int_of(f, "total"), 3);
  post("/api/download/cancel", R"({"symbol": "ETHUSD"})");
  EXPECT_TRUE(wait_done("ETHUSD").find("cancelled")->as_bool());
}

// The day feed fetches a day's two sides on threads of its own: the cancel reaches them too, and
// the download, on the command line as in the program, ends with what it had.
TEST_F(Jobs, ACancelReachesTheDayFeedsSideRequests) {
  fakes::HttpFake trickle;
  sources::dukascopy::set_feed(trickle.url("/trickle/1000000/50"));
  const auto trickled = [&] {
    return std::stoi(sources::net::fetch(trickle.url("/hits/trickle"), {.attempts = 1}));
  };
  struct Shared {
    fetch::Progress prog{"US30", 0};  // the record outlives a download that would not end
    std::promise<void> done;
  };
  auto shared = std::make_shared<Shared>();
  fetch::Progress& prog = shared->prog;
  auto ended = shared->done.get_future();
  const fetch::Date from{std::chrono::year(2024), std::chrono::January, std::chrono::day(8)};
  const fetch::Date to{std::chrono::year(2024), std::chrono::January, std::chrono::day(12)};
  std::thread([shared, from, to] {
    try {
      fetch::download("US30", from, to, 2, &shared->prog);
    } catch (...) {
      fetch::record_failure(shared->prog, std::current_exception());
    }
    shared->done.set_value();
  }).detach();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (trickled() < 4 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(trickled(), 4) << "two days of two sides each";
  prog.cancelled = true;
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the download did not end";
  sources::dukascopy::set_feed("");
  json::Object s = prog.snapshot();
  EXPECT_TRUE(s.find("finished")->as_bool());
  EXPECT_EQ(s.find("message")->as_string(), fetch::CANCELLED_SAID) << json::dump_line(s);
  EXPECT_TRUE(texts(s.find("failed")).empty()) << json::dump_line(s);
}

// Answers that never end, from every unit in flight at once: each is held only up to what its
// source fetches, not up to the general limit, so a download's memory stays small however many
// of its units trickle on without end.
TEST_F(Jobs, EndlessAnswersAreHeldOnlyUpToWhatEachSourceFetches) {
  using namespace std::chrono;
  fakes::HttpFake endless;
  constexpr uint64_t BLOCK = uint64_t(1) << 20;
  struct Case {
    const char* name;
    std::string symbol;
    fetch::Date from, to;
    std::vector<std::string> units;
    std::size_t transfers;  // in flight at once
    uint64_t most;          // what each may hold
    std::function<void(const std::string&)> source;
  };
  const Case cases[] = {
      {"four days of the day feed, both sides of each", "US30", year(2024) / January / 8, year(2024) / January / 11,
       {"2024-01-08", "2024-01-09", "2024-01-10", "2024-01-11"}, 8, sources::dukascopy::DAY_FILE_MOST,
       [](const std::string& u) { sources::dukascopy::set_feed(u); }},
      {"four months of the coin archive", "ETHUSD", year(2023) / January / 1, year(2023) / April / 30,
       {"2023-01", "2023-02", "2023-03", "2023-04"}, 4, sources::binance::MONTH_FILE_MOST,
       [](const std::string& u) { sources::binance::set_root(u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.source(endless.url("/endless"));
    sources::net::_take_body_held_peak();
    fetch::Progress prog(c.symbol, 0);
    fetch::download(c.symbol, c.from, c.to, std::nullopt, &prog);
    const uint64_t peak = sources::net::_take_body_held_peak();
    json::Object s = prog.snapshot();
    std::vector<std::string> want;
    for (const auto& u : c.units) want.push_back(u + ": the file is too large");
    std::vector<std::string> got = texts(s.find("failed"));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << json::dump_line(s);
    EXPECT_LE(peak, c.transfers * (c.most + BLOCK));
  }
  sources::dukascopy::set_feed("");
  use(*fakes_once().quick);
}

TEST_F(Jobs, AFundedPerpetualGetsItsFundingStampsAfterItsMinutes) {
  fakes::Plan p(fakes_once().dir);
  for (auto [y, m] : std::vector<std::pair<int, int>>{{2024, 1}, {2024, 2}, {2026, 5}}) {
    char name[96];
    std::snprintf(name, sizeof name, "futures/um/monthly/klines/BTCUSDT/1m/BTCUSDT-1m-%04d-%02d.zip", y, m);
    p.zip(fakes_once().www + "/" + name, {{"k.csv", month_csv(y, m, 240, 42000.5)}});
  }
  for (int m : {1, 2}) {
    char name[96];
    std::snprintf(name, sizeof name, "futures/um/monthly/fundingRate/BTCUSDT/BTCUSDT-fundingRate-2024-%02d.zip", m);
    const int64_t t = month_start(2024, m);
    std::string csv = "calc_time,funding_interval_hours,last_funding_rate\n" + std::to_string(t * 1000) +
                      ",8,0.0001\n" + std::to_string((t + 28800) * 1000) + ",8,-0.0002\n";
    p.zip(fakes_once().www + "/" + name, {{"f.csv", csv}});
  }
  p.make();
  post("/api/download", R"({"symbol": "btcusd.p", "from": "2024-01-01", "to": "2024-02-29"})");
  json::Object s = wait_done("BTCUSD.P");
  EXPECT_TRUE(s.find("ok")->as_bool()) << json::dump_line(s);
  EXPECT_TRUE(texts(s.find("failed")).empty());
  EXPECT_EQ(store::bar_count("BTCUSD.P"), 480);
  auto stamps = store::load_funding("BTCUSD.P");
  ASSERT_EQ(stamps.size(), 4u);
  EXPECT_EQ(int64_t(stamps[0].t), month_start(2024, 1));
  EXPECT_EQ(stamps[1].rate, -0.0002);
}

TEST_F(Jobs, StartsThatAreRefusedLeaveTheTableAlone) {
  struct Case {
    const char* name;
    const char* body;
    int status;
    const char* answer;
  };
  const Case cases[] = {
      {"no body", "", 400, R"({"error": "not found", "what": "unknown instrument ''"})"},
      {"empty object", "{}", 400, R"({"error": "not found", "what": "unknown instrument ''"})"},
      {"unknown", R"({"symbol": "nope"})", 400, R"({"error": "not found", "what": "unknown instrument 'NOPE'"})"},
      {"from the history server", R"({"symbol": "EURUSD"})", 400,
       R"({"error": "That instrument comes from the history server."})"},
      {"not json", "{symbol", 400, R"({"error": "That was not readable."})"},
      {"not an object", "[1]", 400, R"({"error": "That was not readable."})"},
      {"a number for a date", R"({"symbol": "BTCUSD", "from": 2019})", 400, R"({"error": "That was not readable."})"},
      {"a thirteenth month", R"({"symbol": "BTCUSD", "from": "2019-13-01"})", 400,
       R"({"error": "'2019-13-01' is not a date written YYYY-MM-DD."})"},
  };
  const std::size_t before = [] {
    std::lock_guard lock(server::_jobs_lock());
    return server::_jobs().items().size();
  }();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = post("/api/download", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  std::lock_guard lock(server::_jobs_lock());
  EXPECT_EQ(server::_jobs().items().size(), before);
}

TEST_F(Jobs, AnotherKindOfJobOfTheSameInstrumentBlocksTheStartAndEveryJobIsListed) {
  // A history-server fetch of the instrument still running, and the installer download.
  auto mirror = std::make_shared<fetch::Progress>("DOGEUSD", 0);
  mirror->message = "finding it";
  auto update = std::make_shared<fetch::Progress>("update", 0);
  {
    std::lock_guard lock(server::_jobs_lock());
    server::_jobs().put("DOGEUSD", mirror);
    server::_jobs().put("__update__", update);
  }
  Reply r = post("/api/download", R"({"symbol": "DOGEUSD"})");
  EXPECT_EQ(object_of(r).find("message")->as_string(), "finding it");
  EXPECT_EQ(job_of("DOGEUSD"), mirror);
  json::Object list = object_of(get("/api/download"));
  std::vector<std::string> symbols;
  for (auto& j : list.find("jobs")->as_array()) symbols.push_back(j.get("symbol")->as_string());
  EXPECT_NE(std::find(symbols.begin(), symbols.end(), "update"), symbols.end());
  EXPECT_EQ(post("/api/download/cancel", R"({"symbol": "__update__"})").body, R"({"ok": false})");
  EXPECT_FALSE(update->cancelled.load());
  {
    std::lock_guard hold(mirror->lock);
    mirror->finished = true;  // let the table go on as if it had ended
  }
}

TEST_F(Jobs, CancelAnswersWhetherThereWasAJob) {
  EXPECT_EQ(post("/api/download/cancel", "").body, R"({"ok": false})");
  EXPECT_EQ(post("/api/download/cancel", R"({"symbol": "NEVERSTARTED"})").body, R"({"ok": false})");
  EXPECT_EQ(get("/api/download/cancel").status, 404);
  // A finished job takes the mark too.
  months("DOGEUSDT", {{2021, 8}}, 60);
  post("/api/download", R"({"symbol": "DOGEUSD", "from": "2021-08-01", "to": "2021-08-31"})");
  wait_done("DOGEUSD");
  EXPECT_EQ(post("/api/download/cancel", R"({"symbol": "DOGEUSD"})").body, R"({"ok": true})");
  EXPECT_TRUE(job_of("DOGEUSD")->snapshot().find("cancelled")->as_bool());
  // An empty date means none: the plan starts at the instrument's first year.
  Reply r = post("/api/download", R"({"symbol": "DOGEUSD", "from": "", "to": "2019-01-31"})");
  EXPECT_EQ(r.status, 200);
  wait_done("DOGEUSD");
}

}  // namespace
}  // namespace pelorin::download_test
