// Day units of the Dukascopy feed through fetch::download: more than one batch, a disk that fills
// during the second merge (the first stays merged and written down), and a recent day the feed
// has not published yet, which stays pending without counting as a failure.
#include "download_fixture.hpp"

#include <atomic>
#include <fstream>

#include "store/store_internal.hpp"

namespace pelorin::download_test {
namespace {

using namespace std::chrono;

class Days : public DownloadTest {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/pelorin-download-days-XXXXXX";
    dir_ = new std::string(mkdtemp(tmpl));
    www_ = new std::string(*dir_ + "/www");
    fs::create_directories(*www_);
    // One small day pair, linked under every day asked for.
    std::vector<std::vector<double>> rows;
    for (int i = 0; i < 3; ++i) rows.push_back({60.0 * i, 37000000.0 + i * 10, 37000005.0, 36999990.0, 37000030.0, 1.5});
    fakes::Plan(*dir_).candles(*dir_ + "/day.bi5", rows).make();
    fake_ = new fakes::MarketFake("dukascopy", *www_);
  }
  static void TearDownTestSuite() {
    delete fake_;
    std::error_code ec;
    fs::remove_all(*dir_, ec);
  }
  void SetUp() override {
    DownloadTest::SetUp();
    sources::dukascopy::set_feed(fake_->base());
  }
  void TearDown() override {
    sources::dukascopy::set_feed("");
    DownloadTest::TearDown();
  }
  static void serve(sys_days d) {
    year_month_day ymd(d);
    char b[96];
    std::snprintf(b, sizeof b, "/USA30IDXUSD/%04d/%02u/%02u/BID_candles_min_1.bi5", int(ymd.year()),
                  unsigned(ymd.month()) - 1, unsigned(ymd.day()));
    fs::path p = *www_ + b;
    if (fs::exists(p)) return;
    fs::create_directories(p.parent_path());
    fs::create_hard_link(*dir_ + "/day.bi5", p);
  }
  static std::string* dir_;
  static std::string* www_;
  static fakes::MarketFake* fake_;
};
std::string* Days::dir_ = nullptr;
std::string* Days::www_ = nullptr;
fakes::MarketFake* Days::fake_ = nullptr;

TEST_F(Days, ADiskThatFillsInTheSecondBatchKeepsTheFirst) {
  const sys_days first = sys_days(year(2019) / January / 1), last = sys_days(year(2020) / June / 30);
  for (sys_days d = first; d <= last; d += days(1)) serve(d);
  const auto units = fetch::plan("US30", year_month_day(first), year_month_day(last));
  ASSERT_GT(units.size(), fetch::BATCH);
  std::atomic<int> opens{0};
  platform::set_fault_hook([&](platform::FsOp op, const std::string& path) {
    if (op == platform::FsOp::Open && path.find("/US30/M1.bin.tmp") != std::string::npos && ++opens == 2) return ENOSPC;
    return 0;
  });
  fetch::Progress p("US30", 0);
  try {
    fetch::download("US30", year_month_day(first), year_month_day(last), std::nullopt, &p);
    ADD_FAILURE() << "the full disk did not stop the download";
  } catch (...) {
    EXPECT_EQ(fetch::why_it_stopped(std::current_exception()), fetch::DISK_FULL_SAID);
  }
  platform::set_fault_hook({});
  auto done = texts(fetch::read_manifest("US30").find("done"));
  EXPECT_EQ(done.size(), fetch::BATCH);
  EXPECT_EQ(store::bar_count("US30"), int64_t(3 * fetch::BATCH));
  // Only what was not merged is fetched again.
  EXPECT_EQ(fetch::pending("US30", units).size(), units.size() - fetch::BATCH);
  fetch::Progress again("US30", 0);
  fetch::download("US30", year_month_day(first), year_month_day(last), std::nullopt, &again);
  EXPECT_EQ(again.total, int64_t(units.size() - fetch::BATCH));
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(store::bar_count("US30"), int64_t(3 * units.size()));
}

// A writer stopped at any of its replaces (here failed there; a kill leaves the same files, and
// its temporary file besides) is put right by the next download, even one with nothing new to
// fetch: meta.json and every timeframe agree with the minutes again.
TEST_F(Days, AWriterStoppedAtAnyReplaceIsPutRightByTheNextDownload) {
  const sys_days first = sys_days(year(2023) / January / 2), held_to = sys_days(year(2023) / January / 31),
                 last = sys_days(year(2023) / June / 30);
  for (sys_days d = first; d <= last; d += days(1)) serve(d);
  const std::string dir = store::sym_dir("US30");
  for (std::string file : {"M1.bin", "manifest.json", "M5.bin", "M15.bin", "M30.bin", "H1.bin", "H4.bin", "D1.bin",
                           "W1.bin", "meta.json"}) {
    SCOPED_TRACE(file);
    std::error_code ec;
    fs::remove_all(dir, ec);
    fetch::Progress held("US30", 0);
    fetch::download("US30", year_month_day(first), year_month_day(held_to), std::nullopt, &held);
    ASSERT_TRUE(held.ok());
    // The extension fails at this file's replace.
    platform::set_fault_hook([&](platform::FsOp op, const std::string& path) {
      return op == platform::FsOp::Rename && path == dir + "/" + file ? EIO : 0;
    });
    fetch::Progress extended("US30", 0);
    EXPECT_ANY_THROW(fetch::download("US30", year_month_day(first), year_month_day(last), std::nullopt, &extended));
    platform::set_fault_hook({});
    std::ofstream(dir + "/M15.bin.tmp") << "left by a writer that was killed";
    fetch::Progress again("US30", 0);
    fetch::download("US30", year_month_day(first), year_month_day(last), std::nullopt, &again);
    EXPECT_TRUE(again.ok());

    const auto m1 = store::load("US30", "M1");
    const auto derived = store::_rollup_stored(m1, store::week_shift("US30"));
    const json::Object meta = store::read_meta("US30");
    EXPECT_EQ(m1.size(), size_t(3 * fetch::plan("US30", year_month_day(first), year_month_day(last)).size()));
    ASSERT_NE(meta.find("bars"), nullptr);
    EXPECT_EQ(meta.find("bars")->as_int(), int64_t(m1.size()));
    EXPECT_EQ(meta.find("last")->as_int(), int64_t(m1.back().t));
    const json::Object& counts = meta.find("counts")->as_object();
    EXPECT_EQ(counts.find("M1")->as_int(), int64_t(m1.size()));
    for (size_t k = 1; k < store::TF_ORDER.size(); ++k) {
      const std::string tf(store::TF_ORDER[k]);
      EXPECT_EQ(store::bar_count("US30", tf), int64_t(derived[k - 1].size())) << tf;
      EXPECT_EQ(counts.find(tf)->as_int(), int64_t(derived[k - 1].size())) << tf;
    }
    for (const auto& e : fs::directory_iterator(dir)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
}

TEST_F(Days, ARecentDayWithoutAFileStaysPendingWithoutFailing) {
  // Three weekdays a week or two back: the middle one has no file yet.
  sys_days d = floor<days>(system_clock::now()) - days(14);
  while (weekday(d) != Tuesday) d += days(1);
  serve(d - days(1));
  serve(d + days(1));
  fetch::Progress p("US30", 0);
  fetch::download("US30", year_month_day(d - days(1)), year_month_day(d + days(1)), std::nullopt, &p);
  EXPECT_TRUE(p.failed.empty()) << p.failed.front();
  EXPECT_TRUE(p.ok());
  EXPECT_EQ(p.done, 3);
  EXPECT_EQ(store::bar_count("US30"), 6);
  year_month_day mid(d);
  char key[16];
  std::snprintf(key, sizeof key, "%04d-%02u-%02u", int(mid.year()), unsigned(mid.month()), unsigned(mid.day()));
  auto units = fetch::plan("US30", year_month_day(d - days(1)), year_month_day(d + days(1)));
  EXPECT_EQ(fetch::pending("US30", units), std::vector<std::string>{key});
}

}  // namespace
}  // namespace pelorin::download_test
