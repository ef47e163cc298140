// The history-server routes, the mirror fetch job's outcomes, the race for the offered list and
// the network diagnosis, through the real door and route table.
#include <chrono>
#include <condition_variable>
#include <thread>

#include "download/diagnose.hpp"
#include "download/fetch.hpp"
#include "fakes/http_fake.hpp"
#include "fakes/mirror_fake.hpp"
#include "published/portable.hpp"
#include "published/portable_internal.hpp"
#include "routes_fixture.hpp"
#include "server/routes/download_routes.hpp"
#include "settings/paths_internal.hpp"
#include "sources/net.hpp"

namespace pelorin::routes_test {
namespace {

using paths::MirrorEntry;

class Mirror : public RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    // Empties the built-in server list, so a test reaches only the addresses it sets itself.
    paths::_set_baked({}, "");
  }
  void TearDown() override {
    // The hooks outlive a test, and some of them hold references to its locals, so they are
    // cleared before the fixture below is taken down.
    server::_set_mirror_fetch({});
    portable::_set_free_space(nullptr);
    paths::_reset_baked();
    diagnose::_reset_probes();
    diagnose::_reset();
    RoutesTest::TearDown();
  }
  // Looks every 10 milliseconds for up to 60 seconds. If the job does not finish, it records a
  // failure and returns the last state seen, so a stuck job cannot hang the whole run.
  static json::Object wait_done(const std::string& symbol) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      server::Job j;
      {
        // The lock covers just the lookup in the job table. The snapshot is taken after it is
        // released, so the job can go on working with the table meanwhile.
        std::lock_guard lock(server::_jobs_lock());
        j = server::_jobs().find(symbol);
      }
      if (j && j->snapshot().find("finished")->as_bool()) return j->snapshot();
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << symbol << " did not finish";
        return j ? j->snapshot() : json::Object{};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  static std::vector<std::string> texts(const json::Object& s, const char* key) {
    std::vector<std::string> out;
    for (auto& x : s.find(key)->as_array()) out.push_back(x.as_string());
    return out;
  }
};

// What each scripted server does when the job asks it.
enum class Does { Delivers, Behind, Damaged, Offline, DiskFull };

// One walk over the servers and what the job must show at its end. Servers are named by position,
// s0 and s1, and "asked" uses the same numbers.
struct Outcome {
  const char* name;
  std::vector<Does> servers;
  std::vector<std::string> failed;
  std::string message;
  // True when the job should report the ten bars already stored, false when it should report 0.
  bool bars_from_meta;
  bool ok;
  std::vector<int> asked;  // which servers were asked
  std::string remembered;  // mirror_ok afterwards
};

}  // namespace

TEST_F(Mirror, JobOutcomes) {
  // The scripted fetch stores nothing, so a bar count of 10 in the job can only come from the
  // record of these minutes.
  keep("EURUSD", minutes(1000020, 10));
  // Shown as "3.2 GB", which fixes the unit as a thousand million bytes: counted in units of 2 to
  // the power 30 it would read 3.0.
  portable::_set_free_space([](const std::optional<std::string>&) -> int64_t { return 3240000000; });
  const std::string damaged(portable::DAMAGED_SAID);
  // A server that is behind does not end the walk but counts as an answer, so a later network
  // failure is not reported. Otherwise the first failure decides: damaged then offline ends ok
  // with the damage message and 10 bars, offline then damaged ends not ok with 0 bars. A full disk
  // ends the walk before the second server, which could have delivered.
  const Outcome cases[] = {
      {"one delivers", {Does::Delivers}, {}, "", true, true, {0}, "s0"},
      {"behind, then one delivers", {Does::Behind, Does::Delivers}, {}, "", true, true, {0, 1}, "s1"},
      {"the only server behind counts as delivered", {Does::Behind}, {}, "", true, true, {0}, "s0"},
      {"behind, then a network failure", {Does::Behind, Does::Offline}, {}, "", true, true, {0, 1}, ""},
      {"damaged, then a network failure", {Does::Damaged, Does::Offline}, {damaged}, damaged, true, true, {0, 1}, ""},
      {"network failure, then damaged", {Does::Offline, Does::Damaged}, {"nothing answered"},
       std::string(fetch::OFFLINE_SAID), false, false, {0, 1}, ""},
      {"a full disk stops the walk", {Does::DiskFull, Does::Delivers}, {"disk: 3.2 GB free"},
       std::string(fetch::DISK_FULL_SAID), true, true, {0}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server remembered by the previous case would otherwise still be in the settings when
    // this one checks what was remembered.
    paths::change_config([](paths::Config& cfg) { cfg.erase("mirror_ok"); });
    std::vector<MirrorEntry> servers;
    for (size_t i = 0; i < c.servers.size(); ++i)
      servers.push_back({"s" + std::to_string(i), "", "http://server-" + std::to_string(i) + ".test"});
    paths::_set_baked(servers, "");
    std::vector<int> asked;
    std::vector<std::string> stages_before;  // the record's message as each later server is asked
    server::_set_mirror_fetch([&](const std::string& url, const std::string& symbol, const portable::OnBytes& on_bytes,
                                  const portable::OnStage& on_stage) {
      const int i = std::stoi(url.substr(url.find('-') + 1));
      asked.push_back(i);
      {
        std::lock_guard lock(server::_jobs_lock());
        // Read before this server reports anything, so it shows what the job said between two
        // servers.
        stages_before.push_back(server::_jobs().find(symbol)->snapshot().find("message")->as_string());
      }
      on_stage("downloading");
      // Every server reports half its bytes before its outcome, so a failing one leaves partial
      // progress behind. The check below that done equals total shows the job evens this out at
      // its end.
      on_bytes(50, 100);
      portable::MirrorFetchResult r;
      r.symbol = symbol;
      switch (c.servers[size_t(i)]) {
        case Does::Delivers: return r;
        case Does::Behind: r.behind = r.already = true; return r;
        case Does::Damaged: throw portable::Damaged();
        case Does::Offline: throw core::Offline("nothing answered");
        case Does::DiskFull: throw portable::DiskFull();
      }
      return r;
    });
    Reply start = post("/api/mirror/get", R"({"symbol": "eurusd"})");
    ASSERT_EQ(start.status, 200) << start.body;
    // The job runs on a thread of its own and fills "asked" and "stages_before", so they are read
    // only once it has finished.
    const json::Object s = wait_done("EURUSD");
    EXPECT_EQ(texts(s, "failed"), c.failed);
    EXPECT_EQ(s.find("message")->as_string(), c.message);
    EXPECT_EQ(s.find("bars")->as_int(), c.bars_from_meta ? 10 : 0);
    EXPECT_EQ(s.find("ok")->as_bool(), c.ok);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(s.find("done")->as_int(), s.find("total")->as_int());
    // The previous server left the stage at "downloading", so it must have been set back before
    // the next one is asked. Entry 0 is skipped because no server came before it.
    for (size_t i = 1; i < stages_before.size(); ++i) EXPECT_EQ(stages_before[i], "finding it");
    const paths::Config cfg = paths::read_config();
    // Points into cfg, which is why the settings are kept in a variable until the comparison is
    // done.
    const json::Value* ok = cfg.find("mirror_ok");
    EXPECT_EQ(ok ? ok->as_string() : "", c.remembered);
    server::Job job;
    {
      std::lock_guard lock(server::_jobs_lock());
      job = server::_jobs().find("EURUSD");
    }
    // stop_said is read under the job's own lock, not the table's. The guard is declared after
    // job, so it unlocks before job lets go of the object that holds the mutex.
    std::lock_guard hold(job->lock);
    // Set only when the disk was full. Other failures leave it empty, even where the job carries a
    // message.
    EXPECT_EQ(job->stop_said, c.servers[0] == Does::DiskFull ? c.message : "");
  }
}

TEST_F(Mirror, StartsAndTheirRefusals) {
  // The fixture left no built-in server and the request names none, so a known instrument is
  // refused before any job starts.
  Reply none = post("/api/mirror/get", R"({"symbol": "EURUSD"})");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(error_of(none), "there is no history server address in this build");
  // An unknown instrument is refused even though an address is given.
  Reply unknown = post("/api/mirror/get", R"({"symbol": "NOPE", "url": "http://x.test"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(error_of(unknown), "not found");
  EXPECT_EQ(get("/api/mirror/get").status, 404);

  // A job that waits until the test lets it go: a second start answers it, whatever its url.
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::string> urls;
  // The hook holds its job at the wait until "go" is set, which gives the requests below a job
  // that is certainly unfinished.
  server::_set_mirror_fetch([&](const std::string& url, const std::string& symbol, const portable::OnBytes&,
                                const portable::OnStage&) {
    std::unique_lock lock(m);
    urls.push_back(url);
    cv.wait(lock, [&] { return go; });
    portable::MirrorFetchResult r;
    r.symbol = symbol;
    return r;
  });
  // Blanks around the address and slashes at its end are removed. The address that reaches the
  // fetch is checked further down.
  Reply first = post("/api/mirror/get", R"({"symbol": "BTCUSD", "url": "  http://given.test/path//  "})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(object_of(first).find("total")->as_int(), 0);
  // Another spelling of the symbol still finds the running job, and the second address is dropped:
  // "urls" ends up with one entry.
  Reply second = post("/api/mirror/get", R"({"symbol": "btcusd", "url": "http://other.test"})");
  EXPECT_EQ(object_of(second).find("finished")->as_bool(), false);
  // A download start for the same instrument answers the mirror job too.
  const json::Object download = object_of(post("/api/download", R"({"symbol": "BTCUSD"})"));
  EXPECT_FALSE(download.find("finished")->as_bool());
  EXPECT_EQ(download.find("total")->as_int(), 0);
  {
    // Set under the mutex, so the job cannot test the flag and then miss the wake-up that follows.
    std::lock_guard lock(m);
    go = true;
  }
  cv.notify_all();
  const json::Object s = wait_done("BTCUSD");
  EXPECT_EQ(urls, (std::vector<std::string>{"http://given.test/path"}));
  EXPECT_FALSE(paths::read_config().contains("mirror_ok"));  // a given address is not remembered
  EXPECT_TRUE(s.find("ok")->as_bool());
  // A finished job is not handed out again: this start gets a new one whose progress is back at 0.
  // "go" is still true, so its fetch returns without waiting.
  Reply again = post("/api/mirror/get", R"({"symbol": "BTCUSD", "url": "http://given.test"})");
  const json::Object fresh = object_of(again);
  EXPECT_EQ(fresh.find("done")->as_int(), 0);
  // Must finish before the test returns, because the fetch uses the mutex, the condition and the
  // list of this function.
  wait_done("BTCUSD");
}

TEST_F(Mirror, SettingRoutes) {
  // An object with neither key changes nothing and answers the current settings.
  Reply empty = post("/api/mirror", "{}");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, R"({"url": "", "mirrors": [], "choice": "auto"})");
  {
    std::lock_guard lock(server::_available_lock());
    // A time of 0 marks the offered list as out of date, so its next use asks again.
    EXPECT_EQ(server::_available().at, 0.0);
  }
  // The slash at the end is dropped, and the typed address appears first in the list under the id
  // "custom".
  Reply set = post("/api/mirror", R"({"url": "https://typed.test/"})");
  EXPECT_EQ(object_of(set).find("url")->as_string(), "https://typed.test");
  EXPECT_EQ(object_of(set).find("mirrors")->as_array()[0].get("id")->as_string(), "custom");
  Reply ftp = post("/api/mirror", R"({"url": "ftp://x.test"})");
  EXPECT_EQ(ftp.status, 400);
  EXPECT_EQ(error_of(ftp), "a mirror is a web address, starting http:// or https://");
  // The refused ftp address left the earlier one in place.
  EXPECT_EQ(paths::mirror(), "https://typed.test");
  Reply who = post("/api/mirror", R"({"choice": "nobody"})");
  EXPECT_EQ(error_of(who), "no history server called 'nobody'");
  Reply odd = post("/api/mirror", R"({"url": 5})");
  EXPECT_EQ(error_of(odd), "That was not readable.");
  // null clears the address, whereas a number above was refused.
  EXPECT_EQ(object_of(post("/api/mirror", R"({"url": null})")).find("url")->as_string(), "");
}

TEST_F(Mirror, ListingRoute) {
  // Having no address is not an error: the answer is an empty list.
  EXPECT_EQ(get("/api/mirror").body, R"({"url": "", "instruments": []})");
  fakes::MirrorFake m(dir() + "/mirror");
  paths::set_mirror(m.base());
  // The server answers but has no index yet, which is told apart from a server that cannot be
  // reached, checked at the end.
  EXPECT_EQ(error_of(get("/api/mirror")), std::string(portable::NOTHING_PUBLISHED_SAID));
  m.put("index.json", R"({"format": 2, "created": "c", "instruments": [{"symbol": "EURUSD", "file": "f"}]})");
  Reply r = get("/api/mirror");
  // The members of the index follow the address unchanged and in their own order.
  EXPECT_EQ(r.body, "{\"url\": \"" + m.base() + R"(", "format": 2, "created": "c", "instruments": [{"symbol": "EURUSD", "file": "f"}]})");
  paths::set_mirror("http://127.0.0.1:" + std::to_string(fakes::free_port()));
  EXPECT_EQ(error_of(get("/api/mirror")), std::string(fetch::OFFLINE_SAID));
}

TEST_F(Mirror, TheOfferedListRaceTakesTheQuickServer) {
  fakes::MirrorFake quick(dir() + "/quick"), never(dir() + "/never");
  quick.put("index.json", R"({"instruments": [{"symbol": "EURUSD", "file": "f"}]})");
  never.script(R"({"index.json": ["hang", "hang"]})");
  // The hanging server is listed first, so the quick one can win only if it is asked without
  // waiting for the first to give up.
  paths::_set_baked({{"never", "", never.base()}, {"quick", "", quick.base()}}, "");
  auto [server, index] = server::_index_from_any();
  EXPECT_EQ(server.id, "quick");
  // The winner is remembered in the settings, as after a fetch that delivered.
  EXPECT_EQ(paths::read_config().find("mirror_ok")->as_string(), "quick");
  EXPECT_EQ(index.find("instruments")->as_array().size(), 1u);
}

TEST_F(Mirror, TheRaceRaisesTheFirstFailureWhenAllFail) {
  fakes::MirrorFake a(dir() + "/a"), b(dir() + "/b");
  a.script(R"({"index.json": ["hang"]})");  // its time-out arrives long after b's refusal
  server::_set_index_timeouts(30, 3);
  b.script(R"({"index.json": ["403"]})");
  paths::_set_baked({{"a", "", a.base()}, {"b", "", b.base()}}, "");
  // The first failure to arrive is thrown, not that of the first server listed: b's 403 becomes
  // core::Blocked while a is still hanging.
  EXPECT_THROW(server::_index_from_any(), core::Blocked);
  server::_set_index_timeouts(30, 45);
  paths::_set_baked({}, "");
  // With no server to ask, the result is a refusal and not a network failure.
  EXPECT_THROW(server::_index_from_any(), core::Refusal);
}

// ---- the diagnosis ------------------------------------------------------------------------------

namespace {

// Without a third argument the row has no "blocked" key at all, which is a different statement
// from false.
json::Object row(const std::string& source, bool ok, std::optional<bool> blocked = std::nullopt) {
  json::Object r{{"source", source}, {"covers", "x"}, {"ok", ok}};
  if (blocked) r.set("blocked", *blocked);
  return r;
}

}  // namespace

TEST(Verdict, EveryCase) {
  const std::string closing =
      " Since the rest of the connection is fine, this is those sites blocking the address they see \u2014 which a VPN "
      "does not always fix, because they also refuse the data-centre ranges most VPNs exit from. Worth trying: a "
      "different VPN location, or a proxy entered below.";
  struct Case {
    const char* name;
    json::Array rows;
    std::string starts;
  } cases[] = {
      {"server, file and crypto", {row("history server", true), row("downloading", true), row("24-hour markets", true)},
       "Everything is reachable"},
      {"crypto fails", {row("history server", true), row("downloading", true), row("24-hour markets", false)},
       "Most of the catalogue is reachable"},
      {"file fails, crypto answers", {row("history server", true), row("downloading", false), row("24-hour markets", true)},
       "The round-the-clock markets are reachable"},
      {"file and crypto fail", {row("history server", true), row("downloading", false), row("24-hour markets", false)},
       "The list of instruments arrives"},
      {"nothing of the server", {row("history server", false), row("24-hour markets", false, true)},
       "Cannot be reached from this network. Try a proxy below."},
      {"all three", {row("histdata", true), row("dukascopy", true), row("binance", true)},
       "All three sources are reachable."},
      {"none", {row("histdata", false), row("dukascopy", false), row("binance", false)}, "Nothing is reachable."},
  };
  // Only the beginning is compared, with both sides in upper case, so the rest of each sentence
  // may change without touching the table.
  for (const auto& c : cases) EXPECT_TRUE(server::routes::_upper(diagnose::_verdict(c.rows)).starts_with(server::routes::_upper(c.starts))) << c.name << ": " << diagnose::_verdict(c.rows);
  // When some of the public sources fail, the whole sentence is fixed, including its grammar:
  // "work" or "works", "does" or "do", by the number of names. A failing row marked as blocked
  // adds the sentence about refusal before the closing advice.
  EXPECT_EQ(diagnose::_verdict({row("histdata", true), row("dukascopy", false), row("binance", true)}),
            "histdata, binance work, but dukascopy does not." + closing);
  EXPECT_EQ(diagnose::_verdict({row("histdata", true), row("dukascopy", false, true), row("binance", true)}),
            "histdata, binance work, but dukascopy does not. They answered and refused the request, which means the "
            "address is being rejected rather than unreachable." + closing);
  EXPECT_EQ(diagnose::_verdict({row("histdata", false), row("dukascopy", true), row("binance", false)}),
            "dukascopy works, but histdata, binance do not." + closing);
}

TEST_F(Mirror, DiagnosisOfThePublicSourcesAgainstFakes) {
  fakes::HttpFake web;
  // A port with no listener stands for a source that cannot be reached at all.
  const std::string closed = "http://127.0.0.1:" + std::to_string(fakes::free_port()) + "/x";
  EXPECT_EQ(object_of(get("/api/diagnose")).find("total")->as_int(), 3);
  // The first 58 characters end right after the "started" key, so its value is left open.
  EXPECT_EQ(get("/api/diagnose").body.substr(0, 58), R"({"running": false, "results": [], "verdict": "", "started")");
  // Shortened so that the address that hangs gives up well within the 60 seconds allowed below.
  diagnose::_set_probe_timeout(2);
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
    std::vector<bool> ok;
    // 403 and 451 count as blocked. 500 is an answer but not a refusal, so it gives false. Where
    // no answer came, the key is absent.
    std::vector<std::optional<bool>> blocked;
  } cases[] = {
      {"200, 403, 451", {web.url("/status/200"), web.url("/status/403"), web.url("/status/451")}, {true, false, false},
       {std::nullopt, true, true}},
      {"500, never, a closed port", {web.url("/status/500"), web.url("/hang"), closed}, {false, false, false},
       {false, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    diagnose::_set_probes({{"histdata", "a", c.addresses[0]}, {"dukascopy", "b", c.addresses[1]},
                           {"binance", "crypto", c.addresses[2]}});
    Reply start = post("/api/diagnose");
    ASSERT_EQ(start.status, 200);
    EXPECT_TRUE(object_of(start).find("running")->as_bool());
    EXPECT_TRUE(object_of(post("/api/diagnose")).find("running")->as_bool());  // one run, both running
    json::Object s;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < until;) {
      s = object_of(get("/api/diagnose"));
      if (!s.find("running")->as_bool()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(s.find("running")->as_bool());
    const auto& rows = s.find("results")->as_array();
    ASSERT_EQ(rows.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      // The rows follow the order of the probes, not the order in which the answers arrived.
      EXPECT_EQ(rows[i].get("source")->as_string(), (std::vector<std::string>{"histdata", "dukascopy", "binance"})[i]);
      EXPECT_EQ(rows[i].get("ok")->as_bool(), c.ok[i]) << i;
      const json::Value* b = rows[i].get("blocked");
      EXPECT_EQ(b ? std::optional<bool>(b->as_bool()) : std::nullopt, c.blocked[i]) << i;
      EXPECT_EQ(json::dump_line(rows[i]).find("127.0.0.1"), std::string::npos);  // no address in a row
    }
    EXPECT_FALSE(s.find("verdict")->as_string().empty());
    EXPECT_EQ(s.find("total")->as_int(), 3);
  }
}

TEST_F(Mirror, DiagnosisWithAHistoryServer) {
  fakes::MirrorFake m(dir() + "/m");
  m.put("index.json", R"({"instruments": [{"symbol": "EURUSD", "parts": [{"part": "archive", "file": "EURUSD-archive.cvdata", "sha": ""}]}]})");
  m.put("EURUSD-archive.cvdata", "bytes");
  paths::set_mirror(m.base());
  // Replaces the public probes with one. The other two rows of the list come from the history
  // server set above.
  diagnose::_set_probes({{"binance", "crypto", m.base() + "/index.json"}});
  const auto list = diagnose::_probe_list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].name, "downloading");
  EXPECT_EQ(list[1].covers, "fetching EURUSD");
  // The address is the server's base joined with the archive file named in its index, so building
  // the list needs the index to be read first.
  EXPECT_EQ(list[1].address, m.base() + "/EURUSD-archive.cvdata");
  EXPECT_EQ(list[2].name, "24-hour markets");
  // A file name that is not a bare name costs only the "downloading" row.
  EXPECT_EQ(object_of(get("/api/diagnose")).find("total")->as_int(), 3);
  m.put("index.json", R"({"instruments": [{"symbol": "EURUSD", "parts": [{"part": "archive", "file": "../up", "sha": ""}]}]})");
  EXPECT_EQ(diagnose::_probe_list().size(), 2u);
  // The state counts the list as it would be built now, whatever the last start asked.
  EXPECT_EQ(object_of(get("/api/diagnose")).find("total")->as_int(), 2);
  paths::set_mirror("");
  EXPECT_EQ(object_of(get("/api/diagnose")).find("total")->as_int(), 1);  // the one public row set above
}

}  // namespace pelorin::routes_test

namespace pelorin::routes_test {

TEST_F(Mirror, OfferedListWithNoServerIsEmptyAndAskedAgainTwentySecondsLater) {
  // Wall-clock time in seconds, the same scale as the list's own time, so the two can be compared
  // at the end.
  const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  {
    std::lock_guard lock(server::_available_lock());
    // Makes the held list out of date, so the call below has to start a fetch.
    server::_available().at = 0.0;
  }
  // Answers at once with what is held, here nothing, while the fetch goes on in the background.
  EXPECT_TRUE(server::available().empty());
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < until;) {
    {
      // Taken anew each round and released before the sleep, since the fetch needs this lock to
      // store its result.
      std::lock_guard lock(server::_available_lock());
      if (!server::_available().fetching) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double after = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::lock_guard lock(server::_available_lock());
  EXPECT_FALSE(server::_available().fetching);
  EXPECT_TRUE(server::_available().by_symbol.empty());
  // An attempt that found nothing is dated 280 seconds back instead of at its end, so it goes out
  // of date sooner than a list dated on arrival. The two clock readings around the fetch bound the
  // exact moment.
  EXPECT_GE(server::_available().at, before - 280);
  EXPECT_LE(server::_available().at, after - 280);
}

TEST_F(Mirror, ServerListRefreshRunsOneAtATime) {
  fakes::MirrorFake m(dir() + "/m");
  paths::_set_baked({{"world", "", m.base()}}, "");
  {
    std::lock_guard asking(server::_endpoints_asking());  // a refresh under way on this thread
    // Needs a second thread, since a thread may not try a standard mutex it already holds. The
    // join happens while the guard is still in place, so a refresh that waited for its turn would
    // hang here.
    std::thread second([] { server::_refresh_endpoints(); });  // returns at once, asks nothing
    second.join();
  }
  // The fake server counts requests by file name. No entry for m.bin means the turned-away refresh
  // asked nothing.
  auto hits = json::parse(sources::net::fetch(m.base() + "/_hits"));
  EXPECT_FALSE(hits.get("m.bin"));
  server::_refresh_endpoints();
  hits = json::parse(sources::net::fetch(m.base() + "/_hits"));
  ASSERT_TRUE(hits.get("m.bin"));
  // Exactly one request: the refresh that was turned away was not queued to run later.
  EXPECT_EQ(hits.get("m.bin")->as_int(), 1);
}

}  // namespace pelorin::routes_test
