// The command-line downloader as a person runs it: a Dukascopy index by day files and HistData
// years from local stand-ins of the feed and the site, one line per instrument, and exit statuses
// that tell complete, partial, failed and a usage error apart.
#include "download_fixture.hpp"
#include "fakes/histdata_pages.hpp"
#include "log/log.hpp"
#include "settings/paths.hpp"

#include <sys/mount.h>

#include <fstream>

namespace pelorin::download_test {
namespace {

using namespace std::chrono;
using Rows = std::vector<std::vector<double>>;

const std::string TOOL = std::string(PELORIN_BINARY_DIR) + "/download";

// `n` minute candles from 00:00 around feed price `p` (t, open, close, low, high, volume).
Rows day_rows(int n, double p, double lift = 0) {
  Rows r;
  for (int i = 0; i < n; ++i) {
    const double o = p + lift + (i % 13) * 10;
    r.push_back({60.0 * i, o, o + 5, o - 20, o + 30, 2.5});
  }
  return r;
}
std::string feed_path(const std::string& sym, int y, unsigned m, unsigned d, const std::string& file) {
  char b[64];
  std::snprintf(b, sizeof b, "/%04d/%02u/%02u/", y, m - 1, d);
  return sym + b + file;
}
using fakes::hd_row;
std::string hd_page(const std::string& tk, int year) { return fakes::hd_page(tk, year, "XAUUSD"); }

struct ToolRun {
  int status = -1;
  std::vector<std::string> lines;
};
ToolRun run_tool(std::vector<std::string> args) {
  args.insert(args.begin(), TOOL);
  fakes::Child c(args, true);
  ToolRun r;
  for (std::string l = c.line(); !l.empty(); l = c.line()) r.lines.push_back(l);
  r.status = c.wait();
  return r;
}
std::string joined(const ToolRun& r) {
  std::string s;
  for (auto& l : r.lines) s += l + "\n";
  return s;
}

class Cli : public DownloadTest {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/pelorin-download-cli-XXXXXX";
    dir_ = new std::string(mkdtemp(tmpl));
    duka_www_ = new std::string(*dir_ + "/duka");
    hd_www_ = new std::string(*dir_ + "/hd");
    fs::create_directories(*duka_www_);
    fs::create_directories(*hd_www_);
    duka_ = new fakes::MarketFake("dukascopy", *duka_www_);
    hd_ = new fakes::MarketFake("histdata", *hd_www_);
  }
  static void TearDownTestSuite() {
    delete duka_;
    delete hd_;
    std::error_code ec;
    fs::remove_all(*dir_, ec);
  }
  void SetUp() override {
    DownloadTest::SetUp();
    ASSERT_TRUE(fs::exists(TOOL)) << "build the download tool first";
  }
  static void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static void hd_year(const std::string& pair, int year, const std::string& tk, const std::string& csv) {
    put(*hd_www_ + "/pages/ascii/1-minute-bar-quotes/" + pair + "/" + std::to_string(year) + ".html", hd_page(tk, year));
    if (!csv.empty()) fakes::Plan(*dir_).zip(*hd_www_ + "/archives/" + tk + ".zip", {{"DAT.csv", csv}}).make();
  }
  // US30 minute bars for 8, 9 and 10 January 2024 on the Dukascopy fake.
  static void us30_days() {
    fakes::Plan p(*dir_);
    for (unsigned d : {8u, 9u, 10u}) {
      p.candles(*duka_www_ + "/" + feed_path("USA30IDXUSD", 2024, 1, d, "BID_candles_min_1.bi5"), day_rows(120, 37000000));
      p.candles(*duka_www_ + "/" + feed_path("USA30IDXUSD", 2024, 1, d, "ASK_candles_min_1.bi5"),
                day_rows(120, 37000000, 1500));
    }
    p.make();
  }
  static std::string* dir_;
  static std::string* duka_www_;
  static std::string* hd_www_;
  static fakes::MarketFake* duka_;
  static fakes::MarketFake* hd_;
};
std::string* Cli::dir_ = nullptr;
std::string* Cli::duka_www_ = nullptr;
std::string* Cli::hd_www_ = nullptr;
fakes::MarketFake* Cli::duka_ = nullptr;
fakes::MarketFake* Cli::hd_ = nullptr;

TEST_F(Cli, FetchesADukascopyIndexDayByDay) {
  us30_days();
  // Sunday the 7th has no file: an old day without a session, fetched for good as no bars.
  ToolRun r = run_tool({"us30", "--from", "2024-01-06", "--to", "2024-01-10", "--dukascopy-feed", duka_->base()});
  EXPECT_EQ(r.status, 0) << joined(r);
  ASSERT_GE(r.lines.size(), 2u) << joined(r);
  EXPECT_EQ(r.lines[0].rfind("[1/1] US30: complete, 4/4 units, 360 bars, 0 failed, ", 0), 0u) << r.lines[0];
  EXPECT_EQ(r.lines.back(), "1 complete, 0 partial, 0 failed");

  auto m1 = store::load("US30");
  ASSERT_EQ(m1.size(), 360u);
  EXPECT_EQ(m1.front().o, 37000000);  // feed integers are the index's steps of 0.001
  EXPECT_EQ(m1.front().sp, 1500u);
  EXPECT_EQ(store::bar_count("US30", "D1"), 3);
  EXPECT_EQ(texts(fetch::read_manifest("US30").find("done")),
            (std::vector<std::string>{"2024-01-07", "2024-01-08", "2024-01-09", "2024-01-10"}));
  // Nothing is fetched twice.
  const std::size_t asked = duka_->paths().size();
  ToolRun again = run_tool({"US30", "--from", "2024-01-06", "--to", "2024-01-10", "--dukascopy-feed", duka_->base()});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.lines[0].rfind("[1/1] US30: complete, 0/0 units, 360 bars", 0), 0u) << again.lines[0];
  EXPECT_EQ(duka_->paths().size(), asked);
}

TEST_F(Cli, FetchesAHistDataYear) {
  std::string csv;
  for (int i = 0; i < 90; ++i) csv += hd_row(2023, 3, 1, 10 + i / 60, i % 60, 1830.0 + i * 0.25);
  hd_year("xauusd", 2023, "tokx2023", csv);
  ToolRun r = run_tool({"XAUUSD", "--from", "2023-01-01", "--to", "2023-12-31", "--histdata-site", hd_->base()});
  EXPECT_EQ(r.status, 0) << joined(r);
  EXPECT_EQ(r.lines[0].rfind("[1/1] XAUUSD: complete, 1/1 units, 90 bars, 0 failed", 0), 0u) << r.lines[0];
  auto m1 = store::load("XAUUSD");
  ASSERT_EQ(m1.size(), 90u);
  // 10:00 in New York's winter is 15:00 UTC; gold's step is 0.001.
  EXPECT_EQ(int64_t(m1.front().t), month_start(2023, 3) + 15 * 3600);
  EXPECT_EQ(m1.front().o, 1830000);
}

// The tool goes out through the proxy the program saved, as the program does from its start. A
// saved address that cannot be used is said, and the tool goes without it, as the program would.
TEST_F(Cli, TakesTheProxyTheProgramSaved) {
  us30_days();
  fakes::RecordingProxy proxy(*dir_);
  const std::string day = duka_->base() + "/datafeed/" + feed_path("USA30IDXUSD", 2024, 1, 8, "BID_candles_min_1.bi5");
  struct Case {
    const char* name;
    std::string setting;
    bool carried;
    const char* said;  // on standard error
  };
  const Case cases[] = {
      {"a proxy", proxy.address(), true, ""},
      {"an address that cannot be read", "http://[::1:8080", false,
       "download: the saved proxy was not used: The proxy address cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store::sym_dir("US30"));
    proxy.clear();
    try {
      paths::set_proxy(c.setting);
    } catch (const core::Refusal&) {  // saved all the same, as the settings route saves it
    }
    sources::net::set_proxy("");  // this process goes direct; only the tool reads the setting
    fakes::Child tool({"sh", "-c", TOOL + " US30 --from 2024-01-08 --to 2024-01-08 --dukascopy-feed " + duka_->base() +
                                       " 2>&1"},
                      true);
    std::string said;
    for (std::string l = tool.line(); !l.empty(); l = tool.line()) said += l + "\n";
    EXPECT_EQ(tool.wait(), 0) << said;
    EXPECT_EQ(proxy.carried(day), c.carried) << said;
    if (*c.said) {
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
    } else {
      EXPECT_EQ(said.find("proxy"), std::string::npos) << said;
    }
  }
  paths::set_proxy("");
}

TEST_F(Cli, ExitStatusTellsPartialFromFailed) {
  std::string csv;
  for (int i = 0; i < 30; ++i) csv += hd_row(2021, 6, 1, 12, i, 25.0 + i * 0.01);
  hd_year("xagusd", 2021, "tokag2021", csv);
  hd_year("xagusd", 2022, "tokag-gone", "");  // the post answers a page, not an archive
  ToolRun partial = run_tool({"XAGUSD", "--from", "2021-01-01", "--to", "2022-12-31", "--histdata-site", hd_->base()});
  EXPECT_EQ(partial.status, 3) << joined(partial);
  EXPECT_EQ(partial.lines[0].rfind("[1/1] XAGUSD: partial, 2/2 units, 30 bars, 1 failed", 0), 0u) << partial.lines[0];
  EXPECT_NE(joined(partial).find("    2022: "), std::string::npos) << joined(partial);
  // A terminal is told the way back at a terminal, not the page's button.
  EXPECT_NE(partial.lines[0].find("1 part could not be fetched; run the same command again to fetch what is missing."),
            std::string::npos)
      << partial.lines[0];
  EXPECT_EQ(joined(partial).find("press Download"), std::string::npos) << joined(partial);

  hd_year("ukxgbp", 2022, "tokuk-gone", "");
  ToolRun failed = run_tool({"UK100", "--from", "2022-01-01", "--to", "2022-12-31", "--histdata-site", hd_->base()});
  EXPECT_EQ(failed.status, 1) << joined(failed);
  EXPECT_EQ(failed.lines[0].rfind("[1/1] UK100: failed, 1/1 units, 0 bars, 1 failed", 0), 0u) << failed.lines[0];
  // The log counts the units that arrived, not those that were asked for.
  std::string downloaded;
  {
    std::ifstream log_file(log::path());
    for (std::string line; std::getline(log_file, line);)
      if (line.find("\"msg\": \"downloaded\"") != std::string::npos && line.find("UK100") != std::string::npos)
        downloaded = line;
  }
  EXPECT_NE(downloaded.find("\"units\": 0,"), std::string::npos) << downloaded;

  EXPECT_EQ(run_tool({"NOPE"}).status, 2);
  EXPECT_EQ(run_tool({"EURUSD", "--from", "2021-02-30"}).status, 2);
  EXPECT_EQ(run_tool({}).status, 2);
  ToolRun help = run_tool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.lines[0].rfind("usage: download", 0), 0u);
}

// A full disk: the line says what the store holds and the sentence, with no raw failure under it.
TEST_F(Cli, AFullDiskSaysWhatIsHeld) {
  const std::string small = *dir_ + "/small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m") != 0) GTEST_SKIP() << "no tmpfs to fill";
  struct Unmount {
    std::string at;
    std::string data;
    ~Unmount() {
      ::setenv("CORVANE_DATA", data.c_str(), 1);
      ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{small, std::getenv("CORVANE_DATA") ? std::getenv("CORVANE_DATA") : ""};
  ::setenv("CORVANE_DATA", (small + "/data").c_str(), 1);
  us30_days();
  ToolRun first = run_tool({"US30", "--from", "2024-01-06", "--to", "2024-01-10", "--dukascopy-feed", duka_->base()});
  ASSERT_EQ(first.status, 0) << joined(first);
  // Fill what is left, so the room for the next days is not there.
  {
    std::ofstream filler(small + "/filler", std::ios::binary);
    std::string block(4096, 'x');
    while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) {
    }
  }
  ToolRun full = run_tool({"US30", "--from", "2024-01-06", "--to", "2024-03-29", "--dukascopy-feed", duka_->base()});
  EXPECT_EQ(full.status, 1) << joined(full);
  ASSERT_EQ(full.lines.size(), 2u) << joined(full);
  EXPECT_NE(full.lines[0].find(" 360 bars, "), std::string::npos) << full.lines[0];
  EXPECT_NE(full.lines[0].find(" - The disk is full. Free some space and run the same command again; everything "
                               "fetched so far is kept."),
            std::string::npos)
      << full.lines[0];
  EXPECT_EQ(full.lines[1], "0 complete, 0 partial, 1 failed");
}

// Two processes: the command-line downloader settles a generated pair's step, and the running
// program's list shows it at its next answer, not after a restart.
TEST_F(Cli, AStepTheDownloaderSettlesIsListedByTheRunningProgram) {
  months("ETHBTC", {{2024, 1}, {2026, 7}});
  ASSERT_TRUE(catalog::needs_step("ETHBTC"));
  auto point_listed = [] {
    Reply r = get("/api/instruments");
    EXPECT_EQ(r.status, 200);
    const json::Object list = object_of(r);
    for (const auto& row : list.find("instruments")->as_array())
      if (row.as_object().find("symbol")->as_string() == "ETHBTC") return row.as_object().find("point")->as_double();
    ADD_FAILURE() << "ETHBTC is not listed";
    return -1.0;
  };
  EXPECT_EQ(point_listed(), 0.0);
  ToolRun r = run_tool({"ETHBTC", "--from", "2024-01-01", "--to", "2024-01-31", "--binance-root",
                        fakes_once().quick->base() + "/data"});
  ASSERT_EQ(r.status, 0) << joined(r);
  EXPECT_EQ(point_listed(), 0.0001);
}

TEST_F(Cli, AGroupComesMostUsefulFirst) {
  // Nothing is planned after today, so both complete at once without asking anything.
  ToolRun r = run_tool({"--group", "metals", "--budget", "3600", "--from", "2030-01-01", "--histdata-site", hd_->base()});
  EXPECT_EQ(r.status, 0) << joined(r);
  ASSERT_EQ(r.lines.size(), 3u) << joined(r);
  EXPECT_EQ(r.lines[0].rfind("[1/2] XAUUSD: complete, 0/0 units", 0), 0u) << r.lines[0];
  EXPECT_EQ(r.lines[1].rfind("[2/2] XAGUSD: complete", 0), 0u) << r.lines[1];
}

}  // namespace
}  // namespace pelorin::download_test
