// Publishing a folder of pieces and its listing, checked with outside readers (unzip, Python's
// zipfile and json) and against the calendar they are cut by.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "platform/fs.hpp"

#include "portable_fixture.hpp"

using namespace pelorin;
using namespace pelorin::testing_published;
using portable::Span;

namespace {

class Publish : public StoreWorld {
 protected:
  std::string out() { return top + "/pub"; }
  void put_meta(const std::string& sym, const std::string& meta) { sandbox::spit(data() + "/" + sym + "/meta.json", meta); }
  void put_manifest(const std::string& sym, const std::string& m) {
    sandbox::spit(data() + "/" + sym + "/manifest.json", m);
  }
  // Python's zipfile on every piece: CRCs right, and the M1 entry's length.
  std::string zip_report(const std::string& folder) {
    return python(
        "import zipfile,sys,os\nd=sys.stdin.read().strip()\n"
        "for f in sorted(os.listdir(d)):\n"
        "  if not f.endswith('.cvdata'): continue\n"
        "  z=zipfile.ZipFile(os.path.join(d,f))\n"
        "  print(f, z.testzip(), [i.filename for i in z.infolist()])\n",
        folder);
  }
};

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST_F(Publish, PiecesTileTheBarsAndOutsideReadersAgree) {
  auto bars = spread_bars();
  // One bar exactly on the first of September (the later piece), and one today (in no piece).
  bars.push_back({});
  bars.back().t = uint32_t(portable::_at(2026, 9));
  std::sort(bars.begin(), bars.end(), [](auto& a, auto& b) { return a.t < b.t; });
  auto today = minutes(portable::day_start(NOW) + 60, 1);
  bars.insert(bars.end(), today.begin(), today.end());
  put_m1("EURUSD", bars);
  put_meta("EURUSD", R"({"bars": 252, "first": 1, "last": 2, "has_spread": true})");
  put_manifest("EURUSD", R"({"done":["2024"],"empty":[],"at":{}})");

  const json::Object e = portable::publish_one("EURUSD", out(), NOW);
  EXPECT_EQ(names_in(out()), (std::vector<std::string>{"EURUSD-2026-05.cvdata", "EURUSD-2026-09.cvdata",
                                                        "EURUSD-archive.cvdata", "EURUSD-last-year.cvdata",
                                                        "EURUSD-this-year.cvdata"}));
  const json::Array& parts = e.find("parts")->as_array();
  std::vector<std::string> order;
  int64_t sum_bars = 0, sum_bytes = 0;
  for (const auto& row : parts) {
    order.push_back(row.get("part")->as_string());
    const std::string path = out() + "/" + row.get("file")->as_string();
    EXPECT_EQ(row.get("bytes")->as_int(), int64_t(sandbox::slurp(path).size()));
    EXPECT_EQ(row.get("sha")->as_string(), portable::sha16(sandbox::slurp(path)));
    EXPECT_EQ(std::system(("unzip -tqq " + path + " > /dev/null").c_str()), 0) << path;
    // The piece holds exactly the bars of its span, and its row says so.
    Span span{};
    for (const auto& [name, s] : portable::part_bounds(NOW))
      if (name == order.back()) span = s;
    int64_t n = 0, last = 0;
    for (const auto& b : bars)
      if (b.t >= span.start && b.t < span.end) ++n, last = b.t;
    EXPECT_EQ(row.get("bars")->as_int(), n) << order.back();
    EXPECT_EQ(row.get("last")->as_int(), last) << order.back();
    EXPECT_EQ(portable::_open(path)->read("EURUSD/M1.bin", 1 << 20).size(), size_t(n) * sizeof(store::BAR));
    sum_bars += n;
    sum_bytes += row.get("bytes")->as_int();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"archive", "last-year", "this-year", "2026-05", "2026-09"}));
  // The calendar's spans meet end to start, so every bar before today is in exactly one piece.
  const auto bounds = portable::part_bounds(NOW);
  for (size_t i = 1; i < bounds.size(); ++i) EXPECT_EQ(bounds[i - 1].second.end, bounds[i].second.start);
  EXPECT_EQ(sum_bars, int64_t(bars.size()) - 1);
  EXPECT_EQ(e.find("bars")->as_int(), sum_bars);
  EXPECT_EQ(e.find("bytes")->as_int(), sum_bytes);
  EXPECT_EQ(e.find("first")->as_int(), 1);  // the store's record, not the pieces
  EXPECT_EQ(e.find("last")->as_int(), int64_t(bars[bars.size() - 2].t));
  EXPECT_TRUE(e.find("has_spread")->as_bool());
  EXPECT_TRUE(json::dump_compact(json::Value(e)).starts_with(R"({"symbol":"EURUSD","parts":[{"part":"archive",)"));

  const std::string report = zip_report(out());
  EXPECT_EQ(report,
            "EURUSD-2026-05.cvdata None ['bundle.json', 'EURUSD/M1.bin']\n"
            "EURUSD-2026-09.cvdata None ['bundle.json', 'EURUSD/M1.bin', 'EURUSD/manifest.json']\n"
            "EURUSD-archive.cvdata None ['bundle.json', 'EURUSD/M1.bin']\n"
            "EURUSD-last-year.cvdata None ['bundle.json', 'EURUSD/M1.bin']\n"
            "EURUSD-this-year.cvdata None ['bundle.json', 'EURUSD/M1.bin']\n");

  // Again: the same bytes; a changed manifest moves only the piece that carries it.
  put_manifest("EURUSD", R"({"done":["2024","2025"],"empty":[],"at":{}})");
  const json::Object again = portable::publish_one("EURUSD", out(), NOW);
  const json::Array& parts2 = again.find("parts")->as_array();
  ASSERT_EQ(parts2.size(), parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool carrier = parts[i].get("part")->as_string() == "2026-09";
    EXPECT_EQ(parts2[i].get("sha")->as_string() == parts[i].get("sha")->as_string(), !carrier) << i;
  }
}

TEST_F(Publish, WhoCarriesTheManifestAroundAMonthStart) {
  // Bars through August; the calendar at three moments of early September.
  put_m1("EURUSD", minutes(portable::_at(2026, 8) + 20 * 86400, 100));
  put_meta("EURUSD", R"({"bars": 100})");
  put_manifest("EURUSD", "{}");
  struct Case {
    const char* name;
    double now;
    bool august_carries;
  } cases[] = {{"first of the month", double(portable::_at(2026, 9)) + 3600, true},
               {"fourth day at 00:00:00", double(portable::_at(2026, 9) + 3 * 86400), true},
               {"fourth day at 00:00:01", double(portable::_at(2026, 9) + 3 * 86400 + 1), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    portable::_set_clock([&] { return c.now; });
    std::filesystem::remove_all(out());
    const json::Object e = portable::publish_one("EURUSD", out(), c.now);
    const json::Array& parts = e.find("parts")->as_array();
    ASSERT_EQ(parts.size(), 1u);  // the empty September piece gets no file and no row
    EXPECT_EQ(parts[0].get("part")->as_string(), "2026-08");
    EXPECT_EQ(portable::_open(out() + "/EURUSD-2026-08.cvdata")->has("EURUSD/manifest.json"), c.august_carries);
  }
}

TEST_F(Publish, InstrumentsWithoutPublishableBars) {
  // Only today's bars: nothing written, the entry empty, `last` from the store's record.
  put_m1("EURUSD", minutes(portable::day_start(NOW) + 60, 5));
  put_meta("EURUSD", R"({"bars": 5, "first": 11, "last": 22})");
  const json::Object e = portable::publish_one("EURUSD", out(), NOW);
  EXPECT_EQ(json::dump_compact(json::Value(e)),
            R"({"symbol":"EURUSD","parts":[],"bytes":0,"bars":0,"first":11,"last":22,"has_spread":false})");
  EXPECT_TRUE(!std::filesystem::exists(out()) || names_in(out()).empty());

  // A record that counts bars the minute file no longer has.
  put_meta("GBPUSD", R"({"bars": 5})");
  try {
    portable::publish_one("GBPUSD", out(), NOW);
    FAIL() << "published nothing";
  } catch (const core::Refusal& r) {
    EXPECT_STREQ(r.what(), "GBPUSD has no bars to publish");
  }
}

TEST_F(Publish, PublishSkipsTheBarlessAndWritesTheListingLast) {
  put_m1("EURUSD", spread_bars());
  put_meta("EURUSD", R"({"bars": 250, "first": 5})");
  put_m1("USDJPY", minutes(portable::_at(2026, 5), 10));
  put_meta("USDJPY", R"({"bars": 10})");
  put_meta("GBPUSD", R"({"bars": 0})");
  // A this-year piece left by an earlier publication stays and is not listed when empty now.
  sandbox::spit(out() + "/USDJPY-this-year.cvdata", "old");

  std::vector<std::string> calls;
  const auto r = portable::publish({"eurusd", "GBPUSD", "usdjpy", "XAUUSD"}, out(),
                                   [&](int64_t d, int64_t t, const std::string& s) {
                                     calls.push_back(std::to_string(d) + "/" + std::to_string(t) + " " + s);
                                   });
  EXPECT_EQ(calls, (std::vector<std::string>{"1/4 EURUSD", "3/4 USDJPY"}));
  EXPECT_EQ(r.dir, out());
  const json::Array& listed = r.index.find("instruments")->as_array();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].get("symbol")->as_string(), "USDJPY");
  EXPECT_EQ(r.bytes, listed[0].get("bytes")->as_int() + listed[1].get("bytes")->as_int());
  EXPECT_EQ(sandbox::slurp(out() + "/USDJPY-this-year.cvdata"), "old");
  EXPECT_EQ(listed[1].get("parts")->as_array().size(), 1u);

  // The listing: byte-equal to Python's json.dumps(indent=2) of the same value, created now.
  const std::string text = sandbox::slurp(out() + "/index.json");
  EXPECT_EQ(text, python("import json,sys; sys.stdout.write(json.dumps(json.load(sys.stdin), indent=2))", text));
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_TRUE(text.starts_with("{\n  \"format\": 2,\n  \"created\": \"2026-09-15T10:00:00+00:00\",\n")) << text;
  EXPECT_EQ(json::dump_compact(json::parse(text)), json::dump_compact(json::Value(r.index)));
  // Nothing beside the pieces and the listing (no temporary file left behind).
  for (const auto& n : names_in(out())) EXPECT_TRUE(n == "index.json" || n.ends_with(".cvdata")) << n;
}

TEST_F(Publish, ListingOfNothingAndNonAsciiText) {
  const json::Object index = portable::write_index({}, out() + "/deep/er");
  EXPECT_EQ(sandbox::slurp(out() + "/deep/er/index.json"),
            "{\n  \"format\": 2,\n  \"created\": \"2026-09-15T10:00:00+00:00\",\n  \"instruments\": []\n}");
  portable::write_index({json::Object{{"symbol", "\xc3\xa9"}}}, out());
  EXPECT_NE(sandbox::slurp(out() + "/index.json").find("\"symbol\": \"\\u00e9\""), std::string::npos);
}

TEST_F(Publish, AListingTakesAwayTheTemporaryOfAKilledOne) {
  std::filesystem::create_directories(out());
  pid_t child = ::fork();  // an ended process: a publish killed before its listing's move
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  sandbox::spit(out() + "/index.json." + std::to_string(child) + "-0123456789ab.tmp", "{\"instruments\": [");
  sandbox::spit(out() + "/readme.tmp", "the person's");
  // The person's own, only shaped like a temporary of ours: the folder is theirs.
  const std::string holiday = "my holiday." + std::to_string(child) + "-abcdef123456.tmp";
  sandbox::spit(out() + "/" + holiday, "the person's");
  portable::write_index({}, out());
  EXPECT_EQ(names_in(out()), (std::vector<std::string>{"index.json", holiday, "readme.tmp"}));
}

TEST_F(Publish, AFailedListingWriteLeavesTheOldListingWhole) {
  portable::write_index({json::Object{{"symbol", "EURUSD"}}}, out());
  const std::string before = sandbox::slurp(out() + "/index.json");
  for (platform::FsOp op : {platform::FsOp::Write, platform::FsOp::Rename}) {
    platform::set_fault_hook([&](platform::FsOp o, const std::string&) { return o == op ? ENOSPC : 0; });
    EXPECT_THROW(portable::write_index({}, out()), core::OsError);
    platform::set_fault_hook(nullptr);
    EXPECT_EQ(sandbox::slurp(out() + "/index.json"), before);
    EXPECT_EQ(names_in(out()), std::vector<std::string>{"index.json"});
  }
}
