// The trim of old history: what it keeps, what it marks as to be fetched again in the manifests
// and the held pieces of all three unit forms, its lines, and a download racing it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <thread>

#include "app/published/portable_fixture.hpp"
#include "download/fetch.hpp"
#include "publisher/trim.hpp"
#include "store/catalog.hpp"

using namespace pelorin;
using namespace pelorin::testing_published;

namespace {

// 2026-06-15 12:00:00 UTC, less two years of 365.25 days: 2024-06-15 00:00:00 UTC exactly.
constexpr double RUN = 1781524800;
constexpr int64_t CUT = 1718409600;

class Trim : public StoreWorld {
 protected:
  void SetUp() override {
    StoreWorld::SetUp();
    trim::_set_clock([] { return RUN; });
    portable::_set_clock([] { return RUN; });
  }
  void TearDown() override {
    trim::_set_clock(nullptr);
    StoreWorld::TearDown();
  }
  json::Object manifest(const std::string& sym) { return fetch::read_manifest(sym); }
  std::string units(const std::string& sym, const char* key) {
    std::string out;
    const json::Object m = manifest(sym);
    for (const auto& u : m.find(key)->as_array()) out += (out.empty() ? "" : " ") + u.as_string();
    return out;
  }
};

}  // namespace

TEST_F(Trim, TheCutKeepsBarsAtItAndMarksEarlierDepthAsToFetch) {
  ASSERT_EQ(CUT, int64_t(RUN - 2 * 365.25 * 86400));
  // Bars: one second before the cut, at the cut, and later.
  std::vector<store::BAR> bars = minutes(CUT - 600, 10);  // ten minutes ending one minute after the cut
  auto late = minutes(CUT + 86400 * 100, 5);
  bars.insert(bars.end(), late.begin(), late.end());
  bars[9].t = uint32_t(CUT);
  bars[8].t = uint32_t(CUT - 1);
  put_m1("EURUSD", bars);
  store::refresh_meta("EURUSD");
  // histdata years: 2024 holds the cut (it lost bars, so it goes), 2025 stays.
  fetch::write_manifest("EURUSD", json::parse(R"({"done":["2025","2023","2024","20x4"],"empty":["2022"],)"
                                              R"("at":{"2025":9,"2024":8,"2023":7}})").as_object());
  sandbox::spit(portable::_parts_path("EURUSD"),
                R"({"@index": "2026-06-01T00:00:00+00:00", "archive": "a", "last-year": "b", "2026-05": "c", "2025-01": "d"})");
  const json::Object r = trim::trim("eurusd", 2);
  EXPECT_EQ(r.find("symbol")->as_string(), "EURUSD");
  EXPECT_EQ(r.find("bars")->as_int(), 6);
  EXPECT_EQ(r.find("dropped")->as_int(), 9);
  EXPECT_FALSE(r.find("unchanged"));
  EXPECT_LT(r.find("after")->as_int(), r.find("before")->as_int());
  const auto kept = store::load("EURUSD");
  ASSERT_EQ(kept.size(), 6u);
  EXPECT_EQ(int64_t(kept[0].t), CUT);
  EXPECT_EQ(store::read_meta("EURUSD").find("bars")->as_int(), 6);
  EXPECT_EQ(units("EURUSD", "done"), "2025 20x4");
  EXPECT_EQ(units("EURUSD", "empty"), "");
  const json::Object m = manifest("EURUSD");
  EXPECT_EQ(json::dump_compact(*m.find("at")), R"({"2025":9})");
  // The pieces that begin before the cut go (the archive, from 0); "@index", later pieces and a
  // month rolled out of the calendar stay.
  EXPECT_EQ(json::dump_compact(json::Value(portable::_parts_held("EURUSD"))),
            R"({"2025-01":"d","2026-05":"c","@index":"2026-06-01T00:00:00+00:00","last-year":"b"})");

  // Again: nothing older than the cut, nothing written.
  const std::string before = sandbox::slurp(paths::data_dir() + "/EURUSD/manifest.json");
  const json::Object again = trim::trim("EURUSD", 2);
  EXPECT_TRUE(again.find("unchanged")->as_bool());
  EXPECT_EQ(again.find("after")->as_int(), again.find("before")->as_int());
  EXPECT_EQ(sandbox::slurp(paths::data_dir() + "/EURUSD/manifest.json"), before);
}

TEST_F(Trim, UnitFormsOfTheThreeSources) {
  // The cut at 2024-06-15 00:00:00 exactly begins the day unit of 15 June, which lost nothing.
  struct Case {
    const char* source;
    const char* unit;
    bool stale;
  } cases[] = {
      {"histdata", "2024", true},        {"histdata", "2025", false},       {"histdata", "x", false},
      {"binance", "2024-06", true},      {"binance", "2024-07", false},     {"binance", "2024-13", false},
      {"binance", "2024-06-01", false},  {"dukascopy", "2024-06-14", true}, {"dukascopy", "2024-06-15", false},
      {"dukascopy", "2024-02-30", false}, {"dukascopy", "2024-6-01", false}, {"dukascopy", "2023-12-31", true},
  };
  for (const auto& c : cases) {
    const int64_t start = trim::_unit_start(c.source, c.unit);
    EXPECT_EQ(start >= 0 && start < CUT, c.stale) << c.source << " " << c.unit;
  }
  // A cut inside a day forgets that day's unit too: it lost the bars before the cut.
  EXPECT_LT(trim::_unit_start("dukascopy", "2024-06-15"), CUT + 3600);

  // Per source, through the manifests of real catalogue rows.
  const std::string binance = "BTCUSD", day = "US30";
  ASSERT_EQ(catalog::get(binance).source, "binance");
  ASSERT_EQ(catalog::get(day).source, "dukascopy");
  fetch::write_manifest(binance, json::parse(R"({"done":["2024-07","2024-06","2023-01"],"empty":[],"at":{}})").as_object());
  trim::_forget_before(binance, CUT);
  EXPECT_EQ(units(binance, "done"), "2024-07");
  trim::_forget_before(day, CUT + 3600);  // no manifest yet: one is written, empty
  EXPECT_EQ(json::dump_compact(json::Value(manifest(day))), R"({"done":[],"empty":[],"at":{}})");
}

TEST_F(Trim, NothingToCutAndUnknownInstruments) {
  // No minute file: bars 0, nothing written, neither note.
  const json::Object none = trim::trim("GBPUSD", 2);
  EXPECT_EQ(json::dump_compact(json::Value(none)), R"({"symbol":"GBPUSD","before":0,"after":0,"bars":0})");
  EXPECT_FALSE(sandbox::exists(paths::data_dir() + "/GBPUSD/manifest.json"));
  // A folder no catalogue row stands for, with old bars: refused before anything is written.
  put_m1("NOTREAL", minutes(CUT - 86400, 3));
  const std::string m1 = sandbox::slurp(paths::data_dir() + "/NOTREAL/M1.bin");
  EXPECT_THROW(trim::trim("NOTREAL", 2), catalog::UnknownInstrument);
  EXPECT_EQ(sandbox::slurp(paths::data_dir() + "/NOTREAL/M1.bin"), m1);
  // Every bar older than the cut: an empty minute file remains.
  put_m1("USDJPY", minutes(CUT - 86400, 3));
  const json::Object all = trim::trim("USDJPY", 2);
  EXPECT_EQ(all.find("bars")->as_int(), 0);
  EXPECT_EQ(all.find("dropped")->as_int(), 3);
  EXPECT_EQ(store::load("USDJPY").size(), 0u);
}

TEST_F(Trim, ADownloadRacingTheTrimLosesNothing) {
  put_m1("EURUSD", minutes(CUT - 86400 * 30, 20000));
  const auto fresh = minutes(CUT + 86400 * 300, 500);
  std::thread download([&] { store::merge_m1("EURUSD", fresh); });
  const json::Object r = trim::trim("EURUSD", 2);
  download.join();
  const auto bars = store::load("EURUSD");
  // Whichever went first, the merged bars are all there and nothing older than the cut is.
  int64_t found = 0;
  for (const auto& b : bars) {
    EXPECT_GE(int64_t(b.t), CUT);
    if (b.t >= fresh.front().t) ++found;
  }
  EXPECT_EQ(found, 500);
  EXPECT_EQ(r.find("dropped")->as_int(), 20000);
}

namespace {

struct Ran {
  int status;
  std::string out, err;
};

}  // namespace

TEST_F(Trim, TheToolsLines) {
  auto run = [&](const std::string& args) {
    const std::string o = top + "/t.out", e = top + "/t.err";
    const int rc = std::system((std::string(PELORIN_BINARY_DIR) + "/trim " + args + " > " + o + " 2> " + e).c_str());
    return Ran{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, sandbox::slurp(o), sandbox::slurp(e)};
  };
  Ran empty = run("");
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "\n  0 instruments, 0.00 GB\n");
  EXPECT_EQ(run("--years x").status, 2);
  EXPECT_EQ(run("--bogus").status, 2);
  EXPECT_NE(run("--help").out.find("Keep only the recent part of an instrument's history, and free the rest."),
            std::string::npos);

  // The tool reads the real clock: bars from 2001 are older than any cut, a minute ago is not.
  put_m1("EURUSD", minutes(978307200, 3));
  store::refresh_meta("EURUSD");
  put_m1("USDJPY", minutes(int64_t(std::time(nullptr)) / 60 * 60 - 600, 2));
  store::refresh_meta("USDJPY");
  Ran list = run("--list EURUSD");
  EXPECT_EQ(list.out,
            "  EURUSD          0 MB            3 bars  2001-01-01 .. 2001-01-01\n"
            "  USDJPY          0 MB            2 bars  " + store::from_unix(double(std::time(nullptr) - 600)).ymd() +
                " .. " + store::from_unix(double(std::time(nullptr) - 600)).ymd() + "\n"
            "\n  2 instruments, 0.00 GB\n");
  Ran t = run("eurusd usdjpy ALL");
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out,
            "  EURUSD          0 ->      0 MB  dropped 3 bars\n"
            "  USDJPY          0 ->      0 MB  unchanged\n"
            "  ALL             0 ->      0 MB  dropped 0 bars\n"
            "\n  freed 0.00 GB\n");
}
