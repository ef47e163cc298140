// Scaling, cleaning, merging minutes into M1.bin, filler runs and funding stamps.
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "store_fixture.hpp"

namespace pelorin::store_test {
namespace {

// Exercises the store's write path in three layers. Pure functions over vectors (scaling,
// cleaning, dropping filler) are checked first, then merges of minute bars into M1.bin on disk,
// then merges of funding stamps. The merge tests follow one path: build bars, merge them, then
// read back with a load or a raw byte copy, so a merge's return value is checked as the total held
// afterwards, not the number added. Failure tests install a process-wide fault hook, which has to
// be cleared again before the next ordinary merge. Where only coverage and order matter, bars are
// compared by their times alone.
std::vector<int64_t> times(std::span<const BAR> v) {
  std::vector<int64_t> t;
  for (auto& b : v) t.push_back(b.t);
  return t;
}

// ---- scaling and cleaning ----------------------------------------------------------------------
TEST(StoreScale, RoundsHalvesToEvenAndRefusesWhatARecordCannotHold) {
  // Every value but the last is a tie: 2.5 goes down to 2 and 3.5 up to 4, which tells
  // half-to-even from half-away-from-zero. A true 0.0 is accepted, unlike a nonzero price that
  // rounds to 0.
  std::vector<double> p{2.5, 3.5, -2.5, 0.0};
  EXPECT_EQ(store::scale(p, 1.0), (std::vector<int64_t>{2, 4, -2, 0}));
  EXPECT_TRUE(store::scale(std::vector<double>{}, 0.00001).empty());
  // Both ends of the signed 32-bit range are still accepted.
  std::vector<double> edge{2147483647.0, -2147483648.0};
  EXPECT_EQ(store::scale(edge, 1.0), (std::vector<int64_t>{2147483647, -2147483648LL}));

  struct Case {
    const char* name;
    double price, point;
    const char* sentence;
  };
  // The quotient price / point decides each case. 30000 / 0.00001 is 3e9, above 2147483647, so it
  // is too large. 0.000004 / 0.00001 is 0.4, which would round to 0 and lose a real price, so it
  // is too small. NaN is reported with the "too large" sentence. The step is printed in its short
  // form, as 1e-05 or 1.
  const Case refused[] = {
      {"too large", 30000.0, 0.00001,
       "a price here is too large for its step (1e-05); the instrument's step has to be measured again"},
      {"too large below", -30000.0, 0.00001,
       "a price here is too large for its step (1e-05); the instrument's step has to be measured again"},
      {"too small", 0.000004, 0.00001,
       "a price here is too small for its step (1e-05); the instrument's step has to be measured again"},
      {"step 0.001", 1e9, 0.001,
       "a price here is too large for its step (0.001); the instrument's step has to be measured again"},
      {"step 0.5", 0.2, 0.5,
       "a price here is too small for its step (0.5); the instrument's step has to be measured again"},
      {"step 1", 3e9, 1.0, "a price here is too large for its step (1); the instrument's step has to be measured again"},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), 1.0,
       "a price here is too large for its step (1); the instrument's step has to be measured again"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // The leading 1.0 fits at every step used here, so the refusal has to come from the second
    // entry: one bad price refuses the whole array.
    std::vector<double> one{1.0, c.price};
    try {
      store::scale(one, c.point);
      // Reached only when scale returns normally; without it a case that stopped refusing would
      // pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const core::Refusal& e) {
      EXPECT_STREQ(e.what(), c.sentence);
    }
  }
}

TEST(StoreSane, DropsZerosAndPutsHighAndLowRight) {
  // The first bar has its high (9) below its low (11), the second has time 0 and the third a close
  // of 0. The last two are sound, one of them with negative prices, so three of five remain.
  std::vector<BAR> in{{60, 10, 9, 11, 10, 0, 0},  {0, 1, 1, 1, 1, 0, 0},  {120, 5, 6, 4, 0, 0, 0},
                      {180, -5, -4, -6, -5, 0, 0}, {240, 7, 8, 6, 7, 1, 1}};
  auto out = store::sane(in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], (BAR{60, 10, 11, 9, 10, 0, 0}));
  EXPECT_EQ(out[1].o, -5);  // a negative price stays
  EXPECT_EQ(out[2], in[4]);
  EXPECT_EQ(in[0].h, 9);  // the argument is never changed
  EXPECT_TRUE(store::sane({}).empty());
}

TEST(StoreFiller, RunsOfSixtyFlatMinutesGo) {
  // Makes consecutive minutes with one price in all four fields and no volume. The spread is 3, so
  // the cases also show that a spread does not save a bar from being filler.
  auto flat_run = [](int64_t from, int count, int32_t price) {
    std::vector<BAR> v;
    for (int i = 0; i < count; ++i) v.push_back(BAR{uint32_t(from + 60 * i), price, price, price, price, 3, 0});
    return v;
  };
  struct Case {
    const char* name;
    std::vector<BAR> bars;
    size_t left;
  };
  std::vector<BAR> gap = flat_run(600, 30, 7);
  // The first half ends at 600 + 29 * 60 and this one starts at 600 + 31 * 60, so exactly one
  // minute is absent. There are sixty flat bars in total, but no unbroken run of sixty.
  auto rest = flat_run(600 + 31 * 60, 30, 7);
  gap.insert(gap.end(), rest.begin(), rest.end());
  std::vector<BAR> moving = flat_run(600, 60, 7);
  // The replacement is itself flat and untraded; only its price differs. It cuts the sixty into
  // runs of 30, 1 and 29, all too short to go.
  moving[30] = BAR{moving[30].t, 8, 8, 8, 8, 0, 0};
  std::vector<BAR> traded = flat_run(600, 60, 7);
  // One traded minute leaves untraded runs of 10 and 49 around it.
  traded[10].v = 1;
  // Five real bars at 60 to 300, filler from 360 to 3900 and three real bars from 3960 follow each
  // other without a gap, so the run's edges are found by content and not by a break in time. 5 + 3
  // = 8 remain.
  std::vector<BAR> mixed = minutes(60, 5);
  auto run = flat_run(60 * 6, 60, 9);
  mixed.insert(mixed.end(), run.begin(), run.end());
  auto tail = minutes(60 * 66, 3);
  mixed.insert(mixed.end(), tail.begin(), tail.end());
  const Case cases[] = {
      {"sixty flat", flat_run(600, 60, 7), 0},
      {"fifty-nine flat", flat_run(600, 59, 7), 59},
      {"a missing minute splits the run", gap, 60},
      {"the price changes", moving, 60},
      {"something traded", traded, 60},
      {"a run between real bars", mixed, 8},
      {"fewer than sixty bars, all flat", flat_run(600, 40, 7), 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store::drop_filler(c.bars).size(), c.left);
  }
}

// ---- merging -----------------------------------------------------------------------------------
TEST_F(StoreTest, TheFirstMergeMakesTheFolderAndTheFile) {
  auto in = minutes(1704067200, 5);
  // Newest first, so the merge has to sort; the lower-case symbol has to end up in the EURUSD
  // folder as well.
  std::reverse(in.begin(), in.end());
  EXPECT_EQ(store::merge_m1("eurusd", in), 5);
  EXPECT_TRUE(exists(data() + "/EURUSD/writer.lock"));
  auto got = store::load("EURUSD");
  EXPECT_EQ(times(got), times(minutes(1704067200, 5)));
  EXPECT_EQ(in.front().t, 1704067200u + 240);  // the caller's array is never changed
}

TEST_F(StoreTest, MergesOverlapFillGapsAndHeldBarsWin) {
  const int64_t t0 = 1704067200;
  std::vector<BAR> held = minutes(t0, 10);
  // Seven bars stay held, at offsets 0 to 2 and 6 to 9. The twelve incoming ones add offsets 3 to
  // 5, 10 and 11, which makes 12.
  held.erase(held.begin() + 3, held.begin() + 6);  // a gap of three minutes
  for (auto& b : held) b.sp = 0;                   // held without spreads
  store::merge_m1("EURUSD", held);

  std::vector<BAR> in = minutes(t0, 12);  // covers the gap, overlaps, and extends
  for (auto& b : in) {
    // Spread 9 against the held 0 marks which side each stored minute came from.
    b.sp = 9;
    b.o += 1000;
    b.h += 1000;  // keep the row sane
  }
  EXPECT_EQ(store::merge_m1("EURUSD", in), 12);
  auto got = store::load("EURUSD");
  ASSERT_EQ(got.size(), 12u);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].t, uint32_t(t0 + 60 * int64_t(i)));
    bool was_held = i < 3 || (i >= 6 && i < 10);
    EXPECT_EQ(got[i].sp, was_held ? 0u : 9u);  // the held minute wins even without a spread
  }
}

TEST_F(StoreTest, OfTwoIncomingBarsForOneMinuteTheLowerOpenWins) {
  // The winner comes second in the input, so keeping the first one seen would fail. Its row is
  // stored as it is, spread included.
  BAR a{1704067200, 105, 110, 100, 105, 0, 1}, b{1704067200, 103, 120, 90, 104, 5, 1};
  std::vector<BAR> in{a, b};
  store::merge_m1("EURUSD", in);
  auto got = store::load("EURUSD");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], b);
}

TEST_F(StoreTest, AMergeWithNothingUsableWritesNothing) {
  // One bar has no time, the other no prices; cleaning leaves nothing of either.
  std::vector<BAR> junk{{0, 1, 1, 1, 1, 0, 0}, {120, 0, 0, 0, 0, 0, 0}};
  EXPECT_EQ(store::merge_m1("EURUSD", junk), 0);
  EXPECT_FALSE(exists(data() + "/EURUSD/M1.bin"));
  store::merge_m1("EURUSD", minutes(60, 3));
  auto before = slurp(data() + "/EURUSD/M1.bin");
  // The return value is still the held count, 3, though nothing was added.
  EXPECT_EQ(store::merge_m1("EURUSD", junk), 3);
  EXPECT_EQ(slurp(data() + "/EURUSD/M1.bin"), before);
}

TEST_F(StoreTest, ADamagedMinuteFileIsReplacedByTheIncomingBars) {
  // The size is a whole number of 28-byte records, so the length alone does not give the damage
  // away; the zeroed contents do.
  spit(data() + "/EURUSD/M1.bin", std::string(28 * 50, '\0'));
  EXPECT_EQ(store::merge_m1("EURUSD", minutes(6000, 4)), 4);
  EXPECT_EQ(times(store::load("EURUSD")), times(minutes(6000, 4)));
}

TEST_F(StoreTest, FillerHeldBeforeGoesAtTheNextMergeButNotForCrypto) {
  std::vector<BAR> held = minutes(1704067200, 10);
  for (int i = 0; i < 60; ++i) held.push_back(BAR{uint32_t(1704067800 + 60 * i), 50, 50, 50, 50, 0, 0});
  // Planted straight on disk, as an older program version would have stored them.
  put_bars("EURUSD", "M1", held);
  put_bars("BTCUSD", "M1", held);
  auto elsewhere = minutes(1710000000, 3);
  // 10 + 60 held and 3 new, less the 60 filler minutes, gives 13. The BTCUSD merge keeps all 73.
  EXPECT_EQ(store::merge_m1("EURUSD", elsewhere), 13);
  EXPECT_EQ(store::merge_m1("BTCUSD", elsewhere), 73);
  auto rows = logged("filler minutes removed");
  ASSERT_FALSE(rows.empty());
  // The newest such row belongs to EURUSD although BTCUSD was merged after it, so the crypto merge
  // logged no removal.
  const json::Value* d = rows.back().get("d");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->get("removed")->as_int(), 60);
  EXPECT_EQ(d->get("symbol")->as_string(), "EURUSD");
}

TEST_F(StoreTest, AFillerRunAcrossTheEndOfTheHeldMinutesGoesWhole) {
  const int64_t t0 = 1704067200;
  auto flat = [](int64_t from, int n) {
    std::vector<BAR> out;
    for (int i = 0; i < n; ++i) out.push_back(BAR{uint32_t(from + 60 * i), 50, 50, 50, 50, 0, 0});
    return out;
  };
  struct Case {
    const char* name;
    int held_flat, new_flat;
    int64_t left;  // minutes held afterwards
  };
  // The limit of sixty counts across the join: 30 + 30 reaches it and both parts go, including the
  // 30 already stored, while 29 + 30 = 59 stays.
  const Case cases[] = {{"30 held and 30 new: sixty go", 30, 30, 10 + 5},
                        {"29 held and 30 new: 59 stay", 29, 30, 10 + 29 + 30 + 5},
                        {"none held, 60 new: they go", 0, 60, 10 + 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty folder, or minutes from the case before would win over the new
    // ones.
    std::filesystem::remove_all(store::sym_dir("EURUSD"));
    auto held = minutes(t0, 10);
    for (auto& b : flat(t0 + 600, c.held_flat)) held.push_back(b);
    store::merge_m1("EURUSD", held);
    // The minute straight after the last held one; a gap here would split the run and hide what is
    // being tested.
    const int64_t join = t0 + 600 + 60 * int64_t(c.held_flat);
    auto in = flat(join, c.new_flat);
    for (auto& b : minutes(join + 60 * int64_t(c.new_flat), 5)) in.push_back(b);
    EXPECT_EQ(store::merge_m1("EURUSD", in), c.left);
    auto got = store::load("EURUSD");
    EXPECT_EQ(int64_t(got.size()), c.left);
    // The same as the whole history merged at once.
    held.insert(held.end(), in.begin(), in.end());
    EXPECT_EQ(got, store::drop_filler(held));
    // The same minutes in a direct market all stay.
    std::filesystem::remove_all(store::sym_dir("BTCUSD"));
    // By now held also contains the incoming bars, so the first 10 + held_flat entries are cut out
    // to repeat the same two-step merge.
    store::merge_m1("BTCUSD", std::vector<BAR>(held.begin(), held.begin() + 10 + c.held_flat));
    EXPECT_EQ(store::merge_m1("BTCUSD", in), int64_t(held.size()));
  }
}

TEST_F(StoreTest, AFailedStepOfAnAppendLeavesTheOldMinutes) {
  const int64_t t0 = 1704067200;
  struct Case {
    const char* name;
    platform::FsOp op;
    const char* file;
  };
  const Case cases[] = {{"making the new copy", platform::FsOp::Open, "M1.bin.tmp"},
                        {"copying the held minutes", platform::FsOp::Write, "M1.bin.tmp"},
                        {"syncing it", platform::FsOp::Sync, "M1.bin.tmp"},
                        {"moving it over the old one", platform::FsOp::Rename, "M1.bin"}};
  store::merge_m1("EURUSD", minutes(t0, 500));
  const auto before = slurp(data() + "/EURUSD/M1.bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::set_fault_hook([&](platform::FsOp op, const std::string& path) {
      // A nonzero return is the errno the operation fails with, and 0 lets it through. The leading
      // slash and the match at the end keep "M1.bin" from also matching "M1.bin.tmp".
      return op == c.op && path.ends_with(std::string("/") + c.file) ? ENOSPC : 0;
    });
    EXPECT_THROW(store::merge_m1("EURUSD", minutes(t0 + 500 * 60, 100)), core::OsError);
    platform::set_fault_hook({});
    EXPECT_EQ(slurp(data() + "/EURUSD/M1.bin"), before);
    EXPECT_FALSE(exists(data() + "/EURUSD/M1.bin.tmp"));
  }
  // The same append succeeds once the hook is gone, so the four failures left nothing behind that
  // blocks a later writer.
  EXPECT_EQ(store::merge_m1("EURUSD", minutes(t0 + 500 * 60, 100)), 600);
  EXPECT_EQ(times(store::load("EURUSD")), times(minutes(t0, 600)));
}

TEST_F(StoreTest, AMergeWhoseMinutesAreAllHeldStillRewritesTheFile) {
  store::merge_m1("EURUSD", minutes(60, 5));
  auto path = data() + "/EURUSD/M1.bin";
  struct stat a, b;
  ::stat(path.c_str(), &a);
  EXPECT_EQ(store::merge_m1("EURUSD", minutes(60, 5)), 5);
  ::stat(path.c_str(), &b);
  // The new copy is created while the old file still exists, so the two cannot share an inode
  // number; a different one shows the file was replaced and not written in place.
  EXPECT_NE(a.st_ino, b.st_ino);
}

// ---- funding -----------------------------------------------------------------------------------
TEST_F(StoreTest, FundingMergesLetIncomingStampsWin) {
  using store::FUNDING;
  EXPECT_EQ(store::merge_funding("BTCUSD.P", std::vector<FUNDING>{}), 0);
  EXPECT_FALSE(exists(data() + "/BTCUSD.P"));
  std::vector<FUNDING> held{{28800, 0.0001}, {57600, 0.0002}};
  EXPECT_EQ(store::merge_funding("BTCUSD.P", held), 2);
  // Unsorted, with one stamp already held, one time given twice and one at time 0. Unlike a bar, a
  // stamp at 0 is kept, so the merged times are 0, 28800, 57600 and 86400.
  std::vector<FUNDING> in{{86400, 0.3}, {28800, 0.00005}, {86400, 0.4}, {0, 0.1}};
  EXPECT_EQ(store::merge_funding("BTCUSD.P", in), 4);
  auto got = store::load_funding("BTCUSD.P");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].t, 0u);
  EXPECT_EQ(got[1].t, 28800u);
  EXPECT_EQ(double(got[1].rate), 0.00005);  // the incoming stamp replaced the held one, once
  EXPECT_EQ(double(got[2].rate), 0.0002);   // a held stamp nothing matched stays
  EXPECT_EQ(double(got[3].rate), 0.4);      // of two incoming, the later
  EXPECT_FALSE(exists(store::funding_path("BTCUSD.P") + ".tmp"));
  // A file of 25 bytes reads as two stamps.
  auto raw = slurp(store::funding_path("BTCUSD.P"));
  // The cut falls inside the third stamp, and the incomplete tail is ignored.
  spit(store::funding_path("BTCUSD.P"), raw.substr(0, 25));
  EXPECT_EQ(store::load_funding("BTCUSD.P").size(), 2u);
}

TEST_F(StoreTest, AFundingFileThatCannotBeReadStopsTheMerge) {
  using store::FUNDING;
  std::vector<FUNDING> held{{28800, 0.0001}, {57600, 0.0002}};
  store::merge_funding("BTCUSD.P", held);
  std::string path = store::funding_path("BTCUSD.P");
  auto before = slurp(path);
  // Only reads of this one path fail, with EIO, so the file exists but its contents cannot be
  // learned.
  platform::set_fault_hook([&](platform::FsOp op, const std::string& p) {
    return op == platform::FsOp::Read && p == path ? EIO : 0;
  });
  // Reading it for the page answers nothing; merging into it must not rewrite it from scratch.
  EXPECT_TRUE(store::load_funding("BTCUSD.P").empty());
  std::vector<FUNDING> in{{86400, 0.3}};
  // Were the failed read taken for an empty file, the merge would write the one new stamp and lose
  // the two held.
  EXPECT_THROW(store::merge_funding("BTCUSD.P", in), core::OsError);
  platform::set_fault_hook({});
  EXPECT_EQ(slurp(path), before);
  // A failed write leaves the file whole and no temporary file.
  platform::set_fault_hook([](platform::FsOp op, const std::string&) { return op == platform::FsOp::Write ? ENOSPC : 0; });
  EXPECT_THROW(store::merge_funding("BTCUSD.P", in), core::OsError);
  platform::set_fault_hook({});
  EXPECT_EQ(slurp(path), before);
  EXPECT_FALSE(exists(path + ".tmp"));
}

TEST_F(StoreTest, AFundingMergeOnTheThreadThatHoldsTheInstrumentGoesAhead) {
  // The handle has to stay in scope, since it is what holds the instrument during the merge. The
  // merge must recognise its own thread as the holder instead of waiting for it.
  auto hold = store::writer("BTCUSD.P");
  std::vector<store::FUNDING> in{{86400, 0.3}};
  EXPECT_EQ(store::merge_funding("BTCUSD.P", in), 1);
}

}  // namespace
}  // namespace pelorin::store_test
