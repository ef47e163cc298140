// The store's layout: records, timeframe names, time, folders, reading, writing, the writer hold.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/thread.hpp"
#include "store_fixture.hpp"

namespace pelorin::store_test {
namespace {

using namespace std::string_literals;

// ---- records -----------------------------------------------------------------------------------
TEST_F(StoreTest, BarRoundTripKeepsEveryFieldAndTheLittleEndianLayout) {
  // The values sit at the edges of their types: times and the last field above 2^31 must stay
  // unsigned, while the others reach both ends of a signed 32-bit integer. The smallest one is
  // written as a subtraction because 2147483648 does not fit an int.
  std::vector<BAR> bars{{120, -5, 7, -9, 3, 4, 4000000000u}, {180, 2147483647, 2147483647, -2147483647 - 1, 1, 0, 0},
                        {4294967040u, 1, 2, 1, 2, 4294967295u, 1}};
  store::_write_bars(store::bar_path("EURUSD", "M1"), bars, "EURUSD");
  std::string raw = slurp(data() + "/EURUSD/M1.bin");
  // Three records of 28 bytes, so the file has no header and no padding between records.
  ASSERT_EQ(raw.size(), 84u);
  // Bytes 28..31 are the second record's time, little-endian.
  EXPECT_EQ(raw.substr(28, 4), std::string("\xb4\x00\x00\x00", 4));
  // The field follows the 4-byte time. In two's complement -5 is 0xfffffffb, stored with its
  // lowest byte first.
  EXPECT_EQ(raw.substr(4, 4), std::string("\xfb\xff\xff\xff", 4));  // o = -5
  EXPECT_EQ(store::load("EURUSD"), bars);
  EXPECT_EQ(store::bar_count("eurusd"), 3);
}

TEST_F(StoreTest, ALargeLoadReadsItsOwnBytesIntoRoomAnEarlierLoadGaveBack) {
  // Past the size whose room is kept for reuse: the second load lands in the first one's block.
  const size_t n = store::BIG_ROOM / sizeof(BAR) + 1000;
  std::vector<BAR> a(n), b(n);
  for (size_t i = 0; i < n; ++i) {
    // Both files get the same size and the same times but different values after them, so bytes
    // left over from the other load would show up as a mismatch.
    a[i] = BAR{uint32_t(60 * (i + 1)), 1, 2, 1, 2, 0, uint32_t(i)};
    b[i] = BAR{uint32_t(60 * (i + 1)), 3, 4, 3, 4, 1, uint32_t(n - i)};
  }
  put_bars("EURUSD", "M1", a);
  put_bars("GBPUSD", "M1", b);
  // Each loaded vector is a temporary that dies at the end of its statement, so its room is free
  // again before the next load asks for some.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(store::load("EURUSD") == a);
    EXPECT_TRUE(store::load("GBPUSD") == b);
  }
  store::_forget_room();
  EXPECT_TRUE(store::load("GBPUSD") == b);
}

TEST_F(StoreTest, TickAndFundingRecordsArePackedTwelveBytes) {
  std::vector<store::TICK> ticks{{1700000000u, 108000, 108012}, {1700000000u, -1, 2}};
  std::string path = dir + "/t.bin";
  // The length is two records of 12 bytes. The records go to disk as they lie in memory, so
  // padding added to TICK would change the file format.
  store::_on_disk(path, std::string_view(reinterpret_cast<const char*>(ticks.data()), 24));
  std::string raw = slurp(path);
  ASSERT_EQ(raw.size(), 24u);
  store::TICK back[2];
  std::memcpy(back, raw.data(), 24);
  EXPECT_EQ(back[1].bid, -1);
  EXPECT_EQ(back[0].ask, 108012);

  // A 4-byte time and an 8-byte rate make 12 bytes only when packed; with natural alignment each
  // record would take 16 and the file 32.
  std::vector<store::FUNDING> f{{28800, 0.0001}, {57600, -0.00025}};
  EXPECT_EQ(store::merge_funding("BTCUSD", f), 2);
  raw = slurp(store::funding_path("BTCUSD"));
  ASSERT_EQ(raw.size(), 24u);
  double rate;
  std::memcpy(&rate, raw.data() + 16, 8);  // the second record's rate sits at 12 + 4, unaligned
  EXPECT_EQ(rate, -0.00025);
  auto got = store::load_funding("btcusd");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].t, 28800u);
  EXPECT_EQ(double(got[1].rate), -0.00025);
}

// ---- timeframe names ---------------------------------------------------------------------------
TEST(StoreNames, PeriodOfAndCanonical) {
  struct Case {
    std::string_view tf;
    int64_t seconds;
    bool canonical;
  };
  // A name can have a length without being canonical: M60 lasts 3600 seconds, but H1 is the name
  // for it, while M90 is no whole number of hours and stays canonical. Minute and hour names stop
  // short of a day, so M1440 and H24 give 0. Lower case, leading zeros and stray spaces or
  // newlines are refused, not tidied up.
  const Case cases[] = {
      {"M1", 60, true},     {"M5", 300, true},    {"M15", 900, true},    {"M30", 1800, true},
      {"H1", 3600, true},   {"H4", 14400, true},  {"D1", 86400, true},   {"W1", 604800, true},
      {"M2", 120, true},    {"M45", 2700, true},  {"M90", 5400, true},   {"M1439", 86340, true},
      {"M1440", 0, false},  {"M9999", 0, false},  {"M10000", 0, false},  {"H2", 7200, true},
      {"H12", 43200, true}, {"H23", 82800, true}, {"H24", 0, false},     {"M60", 3600, false},
      {"M240", 14400, false}, {"M120", 7200, false}, {"M1380", 82800, false}, {"M0", 0, false},
      {"M05", 0, false},    {"H0", 0, false},     {"H01", 0, false},     {"m5", 0, false},
      {"h1", 0, false},     {"d1", 0, false},     {"w1", 0, false},      {"D2", 0, false},
      {"W2", 0, false},     {"S30", 0, false},    {"M", 0, false},       {"H", 0, false},
      {"", 0, false},       {" M5", 0, false},    {"M5 ", 0, false},     {"M5\n", 0, false},
      {"M\xd9\xa5", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tf));
    EXPECT_EQ(store::period_of(c.tf), c.seconds);
    EXPECT_EQ(store::canonical(c.tf), c.canonical);
  }
  EXPECT_EQ(store::TF_ORDER.size(), 8u);
  // The two tables must list the timeframes in the same order, so adding or moving one means
  // changing both.
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(store::TIMEFRAMES[i].name, store::TF_ORDER[i]);
}

TEST(StoreTime, ToAndFromUnix) {
  EXPECT_EQ(store::to_unix({2024, 1, 1, 0, 0, 0}), 1704067200);
  EXPECT_EQ(store::from_unix(0), (store::DateTime{1970, 1, 1, 0, 0, 0}));
  // A fraction of a second is dropped, not rounded: 59.9 stays at second 59 instead of moving to
  // the next minute.
  EXPECT_EQ(store::from_unix(59.9), (store::DateTime{1970, 1, 1, 0, 0, 59}));
  EXPECT_EQ(store::from_unix(1709510400).ymd(), "2024-03-04");
  // Moments before 1970 need division that rounds down. Rounding toward zero would put -1 on day
  // 0, in 1970, instead of the last second of 1969.
  EXPECT_EQ(store::from_unix(-1), (store::DateTime{1969, 12, 31, 23, 59, 59}));
  EXPECT_EQ(store::to_unix(store::from_unix(1700000123)), 1700000123);
}

// ---- folders -----------------------------------------------------------------------------------
TEST_F(StoreTest, SymbolsThatWouldLeaveTheStoreAreRefused) {
  EXPECT_EQ(store::sym_dir("eurusd"), store::sym_dir("EURUSD"));
  EXPECT_EQ(store::sym_dir("eurusd"), data() + "/EURUSD");
  EXPECT_EQ(store::sym_dir("btcusdt.p"), data() + "/BTCUSDT.P");
  // A NUL would end the path early in a system call, so it is refused just like a separator. The s
  // suffix makes the first part a std::string, to which the NUL can be appended.
  const std::string bad[] = {"", ".", "..", "../EURUSD", "A/B", "A\\B", "EUR"s + '\0' + "USD", "/etc"};
  for (const auto& s : bad) {
    SCOPED_TRACE(s);
    // Making a path, loading bars and taking the writer hold all throw for such a name, while the
    // metadata and funding readers below answer with something empty.
    EXPECT_THROW(store::sym_dir(s), core::Refusal);
    EXPECT_THROW(store::load(s), core::Refusal);
    EXPECT_THROW((void)store::writer(s), core::Refusal);
    EXPECT_TRUE(store::read_meta(s).empty());
    EXPECT_TRUE(store::load_funding(s).empty());
  }
  // The timeframe becomes part of the path too, so it is checked as well as the symbol.
  EXPECT_THROW(store::bar_path("EURUSD", "../M1"), core::Refusal);
  EXPECT_EQ(store::bar_path("EURUSD", "H4"), data() + "/EURUSD/H4.bin");
  EXPECT_EQ(store::meta_path("EURUSD"), data() + "/EURUSD/meta.json");
}

TEST_F(StoreTest, FolderNamesMapBackToSymbols) {
  EXPECT_EQ(store::symbol_for_folder("EURUSD"), "EURUSD");
  EXPECT_EQ(store::symbol_for_folder("eurusd"), "");
  EXPECT_EQ(store::symbol_for_folder("notes"), "");
  std::filesystem::create_directories(data() + "/eurusd");
  // This needs a file system that tells upper and lower case apart, since xauusd and XAUUSD must
  // exist side by side.
  std::filesystem::create_directories(data() + "/xauusd");
  std::filesystem::create_directories(data() + "/XAUUSD");
  spit(data() + "/btcusd", "a file, not a folder");
  // Only eurusd is renamed. The other two candidates are passed over without an error: one has its
  // target in place already, the other is not a folder.
  EXPECT_EQ(store::rename_old_folders(), 1);
  EXPECT_TRUE(exists(data() + "/EURUSD"));
  EXPECT_TRUE(exists(data() + "/xauusd"));  // its upper-case folder was there already
  EXPECT_TRUE(exists(data() + "/btcusd"));
  ::setenv("CORVANE_DATA", (dir + "/nowhere").c_str(), 1);
  // A store folder that does not exist counts as nothing to rename and does not throw.
  EXPECT_EQ(store::rename_old_folders(), 0);
}

// ---- reading -----------------------------------------------------------------------------------
TEST_F(StoreTest, BarFileCountsWholeRecordsAndSpotsDamage) {
  struct Case {
    const char* name;
    std::string bytes;
    int64_t count;
    bool damaged;
  };
  std::string two = bytes_of(minutes(60, 2));
  // The count is the size divided by 28, rounded down, so 57 bytes hold 2 records and 27 hold
  // none; an incomplete tail alone is not damage. A zero time in the first record is damage and
  // forces the count to 0 whatever the size: 280 zero bytes would otherwise be 10 records.
  const Case cases[] = {
      {"empty", "", 0, false},
      {"3 bytes", "\x01\x02\x03", 0, false},
      {"27 bytes", two.substr(0, 27), 0, false},
      {"56 bytes", two, 2, false},
      {"57 bytes", two + "x", 2, false},
      {"zero head", std::string(4, '\0') + two.substr(4), 0, true},
      {"all zero", std::string(280, '\0'), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_bars("EURUSD", "M1", {});
    spit(data() + "/EURUSD/M1.bin", c.bytes);
    store::BarFile f(store::bar_path("EURUSD", "M1"));
    EXPECT_EQ(f.count, c.count);
    EXPECT_EQ(f.damaged, c.damaged);
    EXPECT_EQ(store::bar_count("EURUSD"), c.count);
    EXPECT_EQ(int64_t(store::load("EURUSD").size()), c.count);
    // The loader, the counter and the search must all agree with BarFile, or a damaged or cut file
    // would look different depending on the call.
    EXPECT_EQ(store::count_between("EURUSD", 0, 1 << 30), c.count);
  }
  // A file that is not there behaves like one without records: neither building, entering nor
  // reading throws, and is_open() stays false after enter().
  store::BarFile missing(store::bar_path("EURUSD", "H1"));
  EXPECT_EQ(missing.count, 0);
  missing.enter();
  EXPECT_FALSE(missing.is_open());
  EXPECT_EQ(missing.read(0, 1), "");
  EXPECT_EQ(missing.stamp(0), 0u);
}

TEST_F(StoreTest, BarFileReadsByIndexAndMeasuresAgainWhenReplaced) {
  auto bars = minutes(60, 10);
  // This breaks the time order of the file, which does not matter here because these reads go by
  // index and never search.
  bars[3].t = 4000000000u;  // a time above 2^31 reads unsigned
  put_bars("EURUSD", "M1", bars);
  store::BarFile f(store::bar_path("EURUSD", "M1"));
  f.enter();
  EXPECT_EQ(f.read(2, 0), "");
  EXPECT_EQ(f.read(2, -1), "");
  // A read past the end is cut to what exists: five records asked for from index 9 of 10 give one,
  // 28 bytes. An index equal to the count gives an empty string, and stamp() answers 0.
  EXPECT_EQ(f.read(9, 5).size(), 28u);
  EXPECT_EQ(f.read(10, 1), "");
  EXPECT_EQ(f.stamp(10), 0u);
  EXPECT_EQ(f.stamp(0), 60u);
  EXPECT_EQ(f.stamp(3), 4000000000u);
  f.leave();

  // The constructor measures the file and enter() measures it again. g is built over 10 records
  // and entered over 12, so with the first measurement it would miss the last two.
  store::BarFile g(store::bar_path("EURUSD", "M1"));
  put_bars("EURUSD", "M1", minutes(60, 12));
  g.enter();
  EXPECT_EQ(g.count, 12);
  g.leave();
  store::BarFile h(store::bar_path("EURUSD", "M1"));
  spit(data() + "/EURUSD/M1.bin", std::string(56, '\0'));
  // Entering judges the damage again as well, and a file found damaged is not kept open.
  h.enter();
  EXPECT_EQ(h.count, 0);
  EXPECT_TRUE(h.damaged);
  EXPECT_FALSE(h.is_open());
}

TEST_F(StoreTest, WindowsAndCountsBetweenTwoMoments) {
  put_bars("EURUSD", "M1", minutes(60, 10));  // 60, 120, ..., 600
  auto times = [](const std::vector<BAR>& v) {
    std::vector<int64_t> t;
    for (auto& b : v) t.push_back(b.t);
    return t;
  };
  using V = std::vector<int64_t>;
  // The window includes its start and leaves out its end: 120 is in, 480 is not.
  EXPECT_EQ(times(store::window("EURUSD", "M1", 120, 480)), (V{120, 180, 240, 300, 360, 420}));
  // The first limit keeps the newest bars of the window, the second one the oldest.
  EXPECT_EQ(times(store::window("EURUSD", "M1", 120, 480, 3)), (V{300, 360, 420}));
  EXPECT_EQ(times(store::window("EURUSD", "M1", 120, 480, 0, 2)), (V{120, 180}));
  // With both limits the newest are taken first: the last four are 240 to 420, and the first two
  // of those are 240 and 300. The other order would give 120 and 180.
  EXPECT_EQ(times(store::window("EURUSD", "M1", 120, 480, 4, 2)), (V{240, 300}));
  EXPECT_EQ(store::window("EURUSD", "M1", 0, 10000).size(), 10u);
  EXPECT_EQ(times(store::window("EURUSD", "M1", 600, 601)), (V{600}));
  EXPECT_TRUE(store::window("EURUSD", "M1", 480, 480).empty());
  // Zero means no limit, but a negative limit gives no bars at all.
  EXPECT_TRUE(store::window("EURUSD", "M1", 120, 480, -1).empty());
  EXPECT_TRUE(store::window("EURUSD", "M1", 120, 480, 0, -1).empty());
  // M7 is a valid timeframe name with no file behind it, and that gives an empty window and not an
  // error.
  EXPECT_TRUE(store::window("EURUSD", "M7", 0, 10000).empty());
  EXPECT_EQ(store::count_between("EURUSD", 120, 480), 6);
  // Bounds the wrong way round count as 0, never as a negative number.
  EXPECT_EQ(store::count_between("EURUSD", 480, 120), 0);
  EXPECT_EQ(store::count_between("GBPUSD", 0, 1000), 0);
}

TEST_F(StoreTest, SearchProbesGrowWithTheLogarithmOfTheFile) {
  // Seven million records in a sparse file: only the probed records are ever read.
  const int64_t n = 7000000;
  std::string path = data() + "/EURUSD/M1.bin";
  std::filesystem::create_directories(data() + "/EURUSD");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Growing the file this way writes no data: the 196,000,000 bytes are a hole that reads as
  // zeros.
  ASSERT_EQ(::ftruncate(fd, n * 28), 0);
  ::close(fd);
  // Every probe reads record `mid`: hand-place the times the search will look at.
  store::BarFile f(path);
  ASSERT_TRUE(f.damaged);  // the head is zero; write a real first record
  // Damage is judged by the head alone, so one real record is enough for the next BarFile to count
  // all seven million.
  BAR b0 = bar_at(60);
  fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_EQ(::pwrite(fd, &b0, 28, 0), 28);
  ::close(fd);
  int reads = 0;
  // The hook returns 0 each time, so no read fails; it only counts them.
  platform::set_fault_hook([&](platform::FsOp op, const std::string&) {
    if (op == platform::FsOp::Read) ++reads;
    return 0;
  });
  store::BarFile g(path);
  g.enter();
  // Reads made while g was being built and entered are left out, so that only the search is
  // measured.
  reads = 0;
  // Zero times below the target everywhere but record 0: the search runs to the end.
  EXPECT_EQ(store::_seek_index(g, g.count, 1), n);
  // Each probe halves the range, and 7,000,000 lies between 2^22 (4,194,304) and 2^23 (8,388,608),
  // so 23 probes are enough.
  EXPECT_LE(reads, 23);
}

TEST_F(StoreTest, RefusedOpensAreRetriedFifteenTimes) {
  put_bars("EURUSD", "M1", minutes(60, 5));
  std::string path = store::bar_path("EURUSD", "M1");
  // The hook holds these by reference, so changing allowed and resetting refusals sets up the next
  // part without installing it again.
  int refusals = 0, allowed = 0;
  std::vector<double> pauses;
  // Pauses are written down and not slept, which keeps the test quick and lets it check their
  // number and length.
  platform::set_sleeper([&](double s) { pauses.push_back(s); });
  platform::set_fault_hook([&](platform::FsOp op, const std::string& p) {
    if (op == platform::FsOp::Open && p == path && refusals < allowed) {
      ++refusals;
      return EACCES;
    }
    return 0;
  });
  allowed = 5;  // 0.1 s of refusals
  EXPECT_EQ(store::load("EURUSD").size(), 5u);
  // Five refused opens cost five pauses, and the sixth open succeeds.
  EXPECT_EQ(pauses.size(), 5u);
  refusals = 0;
  pauses.clear();
  allowed = 1000;
  try {
    store::load("EURUSD");
    FAIL() << "no refusal";
  } catch (const core::OsError& e) {
    EXPECT_EQ(e.err(), EACCES);
  }
  EXPECT_EQ(refusals, 15);
  // There is a pause between attempts but none after the last, so 15 attempts make 14 pauses, 0.28
  // s in all.
  EXPECT_EQ(pauses.size(), 14u);
  for (double p : pauses) EXPECT_DOUBLE_EQ(p, 0.02);
  platform::set_fault_hook({});
  std::filesystem::remove(path);
  // A file that does not exist is reported with a type of its own, so a caller can tell it from
  // one that is being refused.
  EXPECT_THROW(store::_open_to_read(path), core::FileMissing);
}

// ---- writing -----------------------------------------------------------------------------------
TEST_F(StoreTest, ReplaceRetriesAPermissionRefusalWithItsPatience) {
  std::string tmp = dir + "/a.tmp", dest = dir + "/a.bin";
  std::vector<double> pauses;
  platform::set_sleeper([&](double s) { pauses.push_back(s); });
  int attempts = 0, refuse = 0;
  platform::set_fault_hook([&](platform::FsOp op, const std::string& p) {
    // The hook is given the destination as the path of a rename, so the match is on dest and not
    // on the temporary file.
    if (op == platform::FsOp::Rename && p == dest) {
      ++attempts;
      if (attempts <= refuse) return EACCES;
    }
    return 0;
  });
  // A destination that does not exist yet: the first attempt, no pause.
  spit(tmp, "one");
  store::_replace(tmp, dest);
  EXPECT_EQ(slurp(dest), "one");
  EXPECT_TRUE(pauses.empty());
  // Held open for about three seconds: replaced on a later attempt.
  attempts = 0;
  refuse = 12;
  spit(tmp, "two");
  store::_replace(tmp, dest);
  EXPECT_EQ(slurp(dest), "two");
  // Twelve refusals and then the attempt that went through.
  EXPECT_EQ(attempts, 13);
  // Held for longer than the patience: 46 attempts, 45 pauses, 20.25 s.
  attempts = 0;
  refuse = 1000;
  pauses.clear();
  spit(tmp, "three");
  try {
    store::_replace(tmp, dest);
    FAIL() << "no refusal";
  } catch (const core::OsError& e) {
    EXPECT_EQ(e.err(), EACCES);
    // The caller gets a new error that names the destination and says that the file is held, which
    // on Windows is code 32. The refusal itself, access denied with code 5, travels inside it as
    // the nested cause.
    EXPECT_EQ(e.winerror(), 32);
    EXPECT_EQ(e.strerror_text(), "another program holds this file");
    EXPECT_EQ(e.filename(), dest);
    try {
      // rethrow_if_nested simply returns when there is no nested exception, so reaching the next
      // line means that the cause was lost.
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause";
    } catch (const core::OsError& cause) {
      EXPECT_EQ(cause.err(), EACCES);
      EXPECT_EQ(cause.winerror(), 5);
    }
  }
  EXPECT_EQ(attempts, 46);
  ASSERT_EQ(pauses.size(), 45u);
  double sum = 0;
  for (double p : pauses) sum += p;
  // The sum fits pauses that grow by 0.05 s until the tenth reaches 0.5 s and then stay there:
  // 2.75 s for the first ten and 35 times 0.5 s, 17.5 s, for the rest.
  EXPECT_NEAR(sum, 20.25, 1e-9);
  EXPECT_DOUBLE_EQ(pauses[0], 0.05);
  EXPECT_DOUBLE_EQ(pauses[9], 0.5);
  // Giving up leaves the destination as the last successful replace left it.
  EXPECT_EQ(slurp(dest), "two");
  // Any other failure goes to the caller at once.
  platform::set_fault_hook({});
  pauses.clear();
  EXPECT_THROW(store::_replace(dir + "/missing.tmp", dest), core::FileMissing);
  EXPECT_TRUE(pauses.empty());
}

TEST_F(StoreTest, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  auto old_bars = minutes(60, 4);
  store::_write_bars(store::bar_path("EURUSD", "M1"), old_bars, "EURUSD");
  std::string path = store::bar_path("EURUSD", "M1");
  struct Case {
    const char* name;
    platform::FsOp op;
    int err;
  };
  // The two rename cases take different ways out: EACCES is tried again until the patience runs
  // out, EXDEV goes to the caller at once.
  const Case cases[] = {{"disk full", platform::FsOp::Write, ENOSPC},
                        {"sync fails", platform::FsOp::Sync, EIO},
                        {"rename refused for good", platform::FsOp::Rename, EACCES},
                        {"rename fails", platform::FsOp::Rename, EXDEV}};
  // The EACCES case goes through all the pauses of _replace(), which would otherwise take about 20
  // seconds.
  platform::set_sleeper([](double) {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::set_fault_hook([&](platform::FsOp op, const std::string&) { return op == c.op ? c.err : 0; });
    EXPECT_THROW(store::_write_bars(path, minutes(60, 9), "EURUSD"), core::OsError);
    // The hook fails every operation of its kind, so it is removed before the checks and they see
    // the real files.
    platform::set_fault_hook({});
    EXPECT_EQ(store::load("EURUSD"), old_bars);
    EXPECT_FALSE(exists(path + ".tmp"));
  }
  // A temporary file left by a crash is overwritten by the next write and does not survive it.
  spit(path + ".tmp", std::string(1000, 'x'));
  store::_write_bars(path, minutes(60, 2), "EURUSD");
  EXPECT_FALSE(exists(path + ".tmp"));
  // The leftover was 1000 bytes long and the new content is 56. Had the write not cut the old
  // bytes off, the file would count 35 records and not 2.
  EXPECT_EQ(store::bar_count("EURUSD"), 2);
  // No records: a file of 0 bytes, read as 0 bars and not damaged.
  store::_write_bars(path, {}, "EURUSD");
  EXPECT_EQ(slurp(path).size(), 0u);
  EXPECT_FALSE(store::BarFile(path).damaged);
}

TEST_F(StoreTest, AWriteIntoANewInstrumentMakesItsFolderAndLockFile) {
  store::_write_bars(store::bar_path("XAUUSD", "H1"), minutes(3600, 2, 3600), "XAUUSD");
  // Writing takes the writer hold by itself, so the caller needs no hold of its own, and the lock
  // file stays behind afterwards.
  EXPECT_TRUE(exists(data() + "/XAUUSD/writer.lock"));
  EXPECT_EQ(slurp(data() + "/XAUUSD/H1.bin").size(), 56u);
}

// ---- the writer hold ---------------------------------------------------------------------------
// True when another open file description could take the byte lock now.
bool byte_free(const std::string& lock_path) {
  // The probe opens the file anew because the lock belongs to the open file description and not to
  // the process. That is how it can be refused by a hold taken in this same process.
  platform::File f;
  // A lock file that cannot be opened, a missing one included, counts as not free.
  if (f.open(lock_path, platform::Access::Update) != 0) return false;
  bool ok = store::_lock_file(f);
  if (ok) store::_unlock_file(f);
  return ok;
}

TEST_F(StoreTest, NestedHoldsTakeTheByteOnceAndReleaseItAtTheOutermost) {
  std::string lock = data() + "/EURUSD/writer.lock";
  {
    auto a = store::writer("EURUSD");
    EXPECT_FALSE(byte_free(lock));
    {
      // The thread already has the hold, so there is nothing to wait for, and the symbol's case
      // makes no difference to which hold it is.
      auto b = store::writer("eurusd", false);  // a nested entry with wait false succeeds
      {
        auto c = store::writer("EURUSD");
        EXPECT_FALSE(byte_free(lock));
      }
      // Leaving an inner hold must not free the byte, or another process could start writing while
      // the outer hold still relies on it.
      EXPECT_FALSE(byte_free(lock));
    }
    EXPECT_FALSE(byte_free(lock));
  }
  EXPECT_TRUE(byte_free(lock));
  EXPECT_TRUE(exists(lock));
  // Taking the lock writes nothing: the file stays empty, and its being there does not mean that
  // somebody holds it.
  EXPECT_EQ(std::filesystem::file_size(lock), 0u);
  // An unlock of a handle that holds nothing returns quietly.
  platform::File f;
  ASSERT_EQ(f.open(lock, platform::Access::Update), 0);
  store::_unlock_file(f);
}

TEST_F(StoreTest, AnotherThreadWaitsOrIsTurnedAwayBusy) {
  std::atomic<int> stage{0};
  std::atomic<bool> second_ran{false};
  // Kept behind a pointer so that the hold can be given up in the middle of the test, by the same
  // thread that took it.
  auto held = std::make_unique<store::WriterHold>("EURUSD", true);
  std::string busy_text;
  std::atomic<bool> other_free{false};
  core::start_thread("t-busy", [&] {
    try {
      auto h = store::writer("eurusd", false);
    } catch (const store::WriterBusy& e) {
      // busy_text is a plain string. Reading it in the main thread is in order only because the
      // write comes before stage is set and the read after stage has been seen.
      busy_text = e.what();
    }
    // Another instrument is free meanwhile.
    auto g = store::writer("XAUUSD", false);
    other_free = true;
    stage = 1;
  });
  while (stage.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(busy_text, "EURUSD");
  EXPECT_TRUE(other_free);
  core::start_thread("t-wait", [&] {
    auto h = store::writer("EURUSD");
    second_ran = true;
    stage = 2;
  });
  // The pause gives the second thread time to reach the hold; had it been let in, second_ran would
  // be true by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_ran);
  held.reset();
  while (stage.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(second_ran);
}

TEST_F(StoreTest, AFailureInsideTheHoldLeavesEverythingFree) {
  std::string lock = data() + "/EURUSD/writer.lock";
  try {
    auto h = store::writer("EURUSD");
    // Unwinding destroys h before the catch block runs, so everything must be free by the time of
    // the checks after it.
    throw std::runtime_error("inside");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "inside");
  }
  EXPECT_TRUE(byte_free(lock));
  std::atomic<bool> took{false};
  // The check needs another thread: this one could enter again as a nested hold even if the first
  // had never been released.
  core::start_thread("t-after", [&] {
    auto h = store::writer("EURUSD", false);
    took = true;
  });
  // The wait ends after about a second, so a hold that was left behind fails the test and does not
  // hang it.
  for (int i = 0; i < 1000 && !took; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(took);
}

TEST_F(StoreTest, AByteHeldElsewhereMakesTheHoldBusyOrWaitAnHour) {
  // Another open file description stands for another process here; the cross-process tests fork.
  std::filesystem::create_directories(data() + "/EURUSD");
  std::string lock = data() + "/EURUSD/writer.lock";
  platform::File held;
  ASSERT_EQ(held.open(lock, platform::Access::Update), 0);
  ASSERT_TRUE(store::_lock_file(held));
  EXPECT_FALSE(byte_free(lock));
  // No thread of this process has the hold, so the busy answer can come only from the byte. The
  // hold has to get past both locks.
  EXPECT_THROW((void)store::writer("EURUSD", false), store::WriterBusy);
  int64_t pauses = 0;
  // Time is measured by the pauses here, so with a sleeper that returns at once the hour passes
  // without waiting.
  platform::set_sleeper([&](double) { ++pauses; });
  try {
    auto h = store::writer("EURUSD");
    FAIL() << "taken";
  } catch (const store::WriterBusy&) {
    // Busy is the answer to a caller who asked not to wait; one who waited in vain gets a
    // different error, with a message that says so.
    FAIL() << "busy";
  } catch (const core::Failure& e) {
    EXPECT_STREQ(e.what(), "EURUSD: another writer has held it for an hour");
  }
  // An hour is 3600 seconds, so 72,000 pauses come to 0.05 s each. The upper bound leaves room for
  // a pause or two at the edge.
  EXPECT_GE(pauses, 72000);
  EXPECT_LE(pauses, 72002);
  // The in-process lock was given back: the same thread can take it once the byte is free.
  store::_unlock_file(held);
  held.close();
  auto h = store::writer("EURUSD", false);
}

TEST_F(StoreTest, ALockFileThatCannotBeMadeFailsTheHold) {
  // A plain file in the folder's place keeps the folder, and with it the lock file, from being
  // made.
  spit(data() + "/EURUSD", "a file where the folder should be");
  EXPECT_THROW((void)store::writer("EURUSD"), core::OsError);
  // The in-process lock was released on the way out.
  std::filesystem::remove(data() + "/EURUSD");
  auto h = store::writer("EURUSD", false);
}

}  // namespace
}  // namespace pelorin::store_test
