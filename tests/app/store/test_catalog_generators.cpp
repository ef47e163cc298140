// The generators of the pair tables: reading the archive's listing pages (a small local listing in
// the bucket's own XML form), telling base from quote, and the tools' output.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../../tools/binance_listing.hpp"
#include "fakes/http_fake.hpp"

namespace pelorin::generators_test {
namespace {

namespace fs = std::filesystem;
using listing::Row;

const std::string FIXTURES = std::string(PELORIN_SOURCE_DIR) + "/tests/app/store/fixtures/catalog";

// Puts each row on a line of its own, with the word funded only where it is set, so a whole table,
// its order included, is compared as one text and a failure shows both versions.
std::string row_text(const std::vector<Row>& rows) {
  std::string out;
  for (const auto& r : rows)
    out += r.code + " " + r.base + " " + r.quote + " " + r.first_month + " " + r.last_month +
           (r.funded ? " funded" : "") + "\n";
  return out;
}

TEST(ListingSplit, LongestQuoteUnlessItsBaseIsUnknown) {
  // The split needs the whole set, because other codes tell which bases exist. ADAEUR could end in
  // AEUR or EUR; AEUR would leave the base AD, while ADABTC shows that ADA is one. THETABTC does
  // the same for THETAEUR. In BTCAEUR the longer quote stands, as BTC is a known base.
  std::set<std::string> codes{"ADAEUR", "ADABTC", "BTCAEUR", "BTCUSD", "ETHBUSD", "ETHBTC", "TUSDBTUSD", "BTCBBTC",
                              "USDSBUSDT", "BFUSDUSDT", "BTCUSD1", "BTCU", "THETAEUR", "THETABTC", "XYZQQQ"};
  auto got = listing::split_all(codes);
  struct Case {
    const char *code, *base, *quote;
  };
  const Case cases[] = {
      {"ADAEUR", "ADA", "EUR"},       {"BTCAEUR", "BTC", "AEUR"},    {"ETHBUSD", "ETH", "BUSD"},
      {"TUSDBTUSD", "TUSDB", "TUSD"}, {"BTCBBTC", "BTCB", "BTC"},    {"USDSBUSDT", "USDSB", "USDT"},
      {"BFUSDUSDT", "BFUSD", "USDT"}, {"BTCUSD1", "BTC", "USD1"},    {"BTCU", "BTC", "U"},
      {"THETAEUR", "THETA", "EUR"},   {"BTCUSD", "BTC", "USD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Asserted first because the square brackets below would insert an empty pair for a missing
    // code.
    ASSERT_TRUE(got.count(c.code));
    EXPECT_EQ(got[c.code].first, c.base);
    EXPECT_EQ(got[c.code].second, c.quote);
  }
  EXPECT_FALSE(got.count("XYZQQQ"));  // no quote asset fits: left out, not guessed
}

TEST(ListingRead, KeysPrefixesAndEntities) {
  listing::Listing l;
  listing::read_page(
      "<ListBucketResult><Contents><Key>a/b&amp;c.zip</Key></Contents>"
      "<CommonPrefixes><Prefix>data/x/</Prefix></CommonPrefixes><Prefix>not/common/</Prefix>"
      "<Contents><Key>&#x41;&#66;</Key></Contents></ListBucketResult>",
      l);
  // Named and numeric entities are both decoded: the hexadecimal 41 is A and the decimal 66 is B.
  EXPECT_EQ(l.keys, (std::vector<std::string>{"a/b&c.zip", "AB"}));
  // A Prefix counts only inside CommonPrefixes. Listing pages also carry a bare Prefix that
  // repeats the one asked for, and that is not a folder.
  EXPECT_EQ(l.prefixes, (std::vector<std::string>{"data/x/"}));
  // A folder without pages is a failure and not an empty listing, so a wrong path cannot pass for
  // an archive with no pairs.
  EXPECT_THROW(listing::read_folder(FIXTURES), std::runtime_error);  // no pages there
}

TEST(ListingRead, MonthKeysOnlyOfTheRightForm) {
  using listing::month_key;
  // The second argument is the root of the keys, the third the folder below the code and the
  // fourth the middle part of the file name.
  auto k = month_key("data/spot/monthly/klines/AAVEUSDT/1d/AAVEUSDT-1d-2020-10.zip", "data/spot/monthly/klines/", "1d",
                     "1d");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->first, "AAVEUSDT");
  EXPECT_EQ(k->second, "2020-10");
  // In order: a checksum beside the file, another interval, a file named after a different code
  // than its folder, a month 13, and a daily file under another root.
  const char* refused[] = {
      "data/spot/monthly/klines/AAVEUSDT/1d/AAVEUSDT-1d-2020-10.zip.CHECKSUM",
      "data/spot/monthly/klines/AAVEUSDT/1m/AAVEUSDT-1m-2020-10.zip",
      "data/spot/monthly/klines/AAVEUSDT/1d/ADAUSDT-1d-2020-10.zip",
      "data/spot/monthly/klines/AAVEUSDT/1d/AAVEUSDT-1d-2020-13.zip",
      "data/spot/daily/klines/AAVEUSDT/1d/AAVEUSDT-1d-2020-10-01.zip",
  };
  for (const char* r : refused) EXPECT_FALSE(month_key(r, "data/spot/monthly/klines/", "1d", "1d")) << r;
  // Funding files lie straight under the code with no interval folder between, hence the empty
  // third argument.
  auto f = month_key("data/futures/um/monthly/fundingRate/BTCUSDT/BTCUSDT-fundingRate-2020-01.zip",
                     "data/futures/um/monthly/fundingRate/", "", "fundingRate");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, "BTCUSDT");
}

TEST(ListingTables, SpotRowsFromTheLocalListing) {
  auto l = listing::read_folder(FIXTURES + "/listing");
  std::vector<std::string> dropped;
  auto rows = listing::spot_rows(l, &dropped);
  EXPECT_EQ(row_text(rows),
            "0GBNB 0G BNB 2025-09 2026-01\n"
            "0GUSDT 0G USDT 2025-09 2025-09\n"
            "AAVEUSDT AAVE USDT 2020-10 2026-07\n"
            "ADABTC ADA BTC 2017-11 2026-07\n"
            "ADAEUR ADA EUR 2020-11 2020-11\n"
            "BTCAEUR BTC AEUR 2024-12 2024-12\n"
            "BTCUSD BTC USD 2025-12 2026-07\n"
            "ETHBTC ETH BTC 2017-07 2017-07\n");
  // The built-in coin BTCUSDT is a hand-made row; the rest are codes the table cannot hold.
  std::sort(dropped.begin(), dropped.end());
  // BTCUSDT is in neither the rows nor this list, so the built-in coins are left out without a
  // report. XYZQQQ ends in no known quote, and the other code has characters outside A to Z and 0
  // to 9, which the tables do not allow.
  EXPECT_EQ(dropped, (std::vector<std::string>{"XYZQQQ", "币安人生USDT"}));
}

TEST(ListingTables, PerpetualRowsAndTheirFunding) {
  auto l = listing::read_folder(FIXTURES + "/listing");
  std::vector<std::string> dropped, no_months;
  // ETHBTC comes out unfunded although the second argument is true: that argument matters only
  // when the listing holds no funding files at all.
  auto rows = listing::perp_rows(l, true, &dropped, &no_months);
  // Funding files are listed, so only those perpetuals are funded whatever --assume-funded says.
  EXPECT_EQ(row_text(rows),
            "1000PEPEUSDT 1000PEPE USDT 2023-05 2026-05 funded\n"
            "BTCUSDT BTC USDT 2020-01 2026-05 funded\n"
            "ETHBTC ETH BTC 2022-10 2022-10\n");
  EXPECT_EQ(dropped, (std::vector<std::string>{"BTCUSDT_240329"}));  // a delivery contract
  // A code without a month is reported apart from the dropped ones. It gets no row, as a row needs
  // a first and a last month.
  EXPECT_EQ(no_months, (std::vector<std::string>{"NEWUSDT"}));

  auto bare = listing::read_folder(FIXTURES + "/listing-nofunding");
  // With no funding files the argument alone decides, so one listing gives first only unfunded and
  // then only funded rows.
  for (const auto& r : listing::perp_rows(bare, false)) EXPECT_FALSE(r.funded) << r.code;
  for (const auto& r : listing::perp_rows(bare, true)) EXPECT_TRUE(r.funded) << r.code;
}

// A file that cannot be opened gives an empty string and no error, so it shows up in the caller's
// check of the content. Binary mode keeps the bytes as they are.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts args[0] with the whole list as its arguments, waits for it and returns its exit status,
// or -1 when it could not be started or was ended by a signal. posix_spawn does not search PATH,
// so the first item must be a path; the Python scripts go through /usr/bin/env for that reason.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until the spawn. The
  // null pushed after them marks the end of the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Sends the child's standard error to /dev/null, so the messages of runs that are meant to fail
  // do not fill the test output.
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error itself, and no child exists then, so there is nothing to wait
  // for.
  if (rc != 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The converter turns copies of public listings into the bucket's pages; the generators read them.
TEST(ListingTools, ConverterFromCopiedListings) {
  char tmpl[] = "/tmp/pelorin-copies-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string out = tmpl;
  // Has to succeed before the next step, as read_folder throws on a folder without pages.
  ASSERT_EQ(run({"/usr/bin/env", "python3", std::string(PELORIN_SOURCE_DIR) + "/tools/listing_from_copies.py",
                 FIXTURES + "/copies", out}),
            0);
  auto l = listing::read_folder(out);
  EXPECT_EQ(row_text(listing::spot_rows(l)),
            "0GUSDT 0G USDT 2025-09 2026-07\n"
            "ADABTC ADA BTC 2017-11 2026-07\n"
            "ADAEUR ADA EUR 2020-11 2026-07\n"
            "ETHBTC ETH BTC 2017-07 2026-07\n"
            "QTUMETH QTUM ETH 2017-07 2026-02\n");
  std::vector<std::string> no_months;
  EXPECT_EQ(row_text(listing::perp_rows(l, true, nullptr, &no_months)),
            "0GUSDT 0G USDT 2025-09 2026-05 funded\n"
            "BTCUSDT BTC USDT 2020-01 2026-05 funded\n");
  // Sorted because the test fixes which codes are reported and not the order in which they come.
  std::sort(no_months.begin(), no_months.end());
  EXPECT_EQ(no_months, (std::vector<std::string>{"BTCUSDC", "BTCUSDT_240329", "ICPUSDT_SETTLED"}));
  std::error_code ec;
  fs::remove_all(out, ec);
}

TEST(ListingTools, WriteTheDataFiles) {
  std::string crypto = std::string(PELORIN_BINARY_DIR) + "/make_crypto_list";
  std::string perp = std::string(PELORIN_BINARY_DIR) + "/make_perp_list";
  // The tools are programs of their own, so a build folder without them skips the test and does
  // not fail it.
  if (!fs::exists(crypto) || !fs::exists(perp)) GTEST_SKIP() << "the tools are not built in this build folder";
  char tmpl[] = "/tmp/pelorin-gen-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string out = tmpl;

  ASSERT_EQ(run({crypto, FIXTURES + "/listing", out + "/crypto_pairs.tsv"}), 0);
  std::string spot = slurp(out + "/crypto_pairs.tsv");
  // The tool must write, byte for byte, what the same listing calls give inside the test.
  EXPECT_EQ(spot, listing::table_data(listing::spot_rows(listing::read_folder(FIXTURES + "/listing")), false));
  // The newline in front ties the match to the start of a line, so a longer code that ends in
  // AAVEUSDT cannot satisfy it.
  EXPECT_NE(spot.find("\nAAVEUSDT\tAAVE\tUSDT\t2020-10\t2026-07\n"), std::string::npos);
  EXPECT_EQ(std::count(spot.begin(), spot.end(), '\n'), 9) << "a note line and eight pairs";

  // This listing has no funding files, so the yes at the end of the row below comes from
  // --assume-funded.
  ASSERT_EQ(run({perp, "--assume-funded", FIXTURES + "/listing-nofunding", out + "/perp_pairs.tsv"}), 0);
  std::string perps = slurp(out + "/perp_pairs.tsv");
  EXPECT_NE(perps.find("\nETHBTC\tETH\tBTC\t2022-10\t2022-10\tyes\n"), std::string::npos);
  // A note line and three perpetuals, the same 3 that the built table states as its length further
  // down.
  EXPECT_EQ(std::count(perps.begin(), perps.end(), '\n'), 4);

  // The build's step makes the table from the data file the tool wrote.
  const std::string maker = std::string(PELORIN_SOURCE_DIR) + "/tools/make_pair_table.py";
  ASSERT_EQ(run({"/usr/bin/env", "python3", maker, "--kind", "spot", "--data", out + "/crypto_pairs.tsv", "--out", out + "/c.cpp"}), 0);
  std::string table = slurp(out + "/c.cpp");
  EXPECT_NE(table.find("    {\"AAVEUSDT\", \"AAVE\", \"USDT\", \"2020-10\", \"2026-07\"},\n"), std::string::npos);
  // The length is written out as a number, so it has to agree with the eight pairs counted above.
  EXPECT_NE(table.find("const std::span<const Pair> PAIRS{ROWS, 8};"), std::string::npos);
  ASSERT_EQ(run({"/usr/bin/env", "python3", maker, "--kind", "perp", "--data", out + "/perp_pairs.tsv", "--out", out + "/p.cpp"}), 0);
  table = slurp(out + "/p.cpp");
  EXPECT_NE(table.find("    {\"ETHBTC\", \"ETH\", \"BTC\", \"2022-10\", \"2022-10\", true},\n"), std::string::npos);
  EXPECT_NE(table.find("const std::span<const Perp> PERPS{ROWS, 3};"), std::string::npos);

  // The exit statuses differ: 1 for a listing that cannot be read, 2 for a call with too few
  // arguments.
  EXPECT_EQ(run({crypto, out + "/no-such-folder"}), 1);
  EXPECT_EQ(run({crypto}), 2);
  std::error_code ec;
  fs::remove_all(out, ec);
}

// A data file edited by hand that breaks an invariant of the tables stops the build.
TEST(ListingTools, TheBuildRefusesARowThatBreaksTheTables) {
  char tmpl[] = "/tmp/pelorin-rows-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string out = tmpl, maker = std::string(PELORIN_SOURCE_DIR) + "/tools/make_pair_table.py";
  struct Case {
    const char *name, *kind, *rows;
    int status;
  };
  // The good rows come with a note line in front, which the maker must skip. In the perp cases the
  // last field has to be yes or no, so true is refused.
  const Case cases[] = {
      {"good rows", "spot", "# note\nADABTC\tADA\tBTC\t2020-01\t2020-02\nETHBTC\tETH\tBTC\t2017-07\t2026-07\n", 0},
      {"a field short", "spot", "ADABTC\tADA\tBTC\t2020-01\n", 1},
      {"code is not base and quote", "spot", "ADABTC\tADA\tETH\t2020-01\t2020-02\n", 1},
      {"lower-case code", "spot", "adabtc\tada\tbtc\t2020-01\t2020-02\n", 1},
      {"month 13", "spot", "ADABTC\tADA\tBTC\t2020-13\t2021-02\n", 1},
      {"first after last", "spot", "ADABTC\tADA\tBTC\t2021-01\t2020-02\n", 1},
      {"out of order", "spot", "ETHBTC\tETH\tBTC\t2017-07\t2026-07\nADABTC\tADA\tBTC\t2020-01\t2020-02\n", 1},
      {"twice", "spot", "ADABTC\tADA\tBTC\t2020-01\t2020-02\nADABTC\tADA\tBTC\t2020-01\t2020-02\n", 1},
      {"funded is neither", "perp", "ADAUSDT\tADA\tUSDT\t2020-01\t2020-02\ttrue\n", 1},
      {"funded perp", "perp", "ADAUSDT\tADA\tUSDT\t2020-01\t2020-02\tno\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream closes at the end of this statement, so the rows are on disk before the
    // maker reads them, and trunc removes those of the case before.
    std::ofstream(out + "/rows.tsv", std::ios::binary | std::ios::trunc) << c.rows;
    // Only zero against non-zero counts, so the maker may choose its failure status. The two
    // accepted cases show that it runs at all and that the refusals come from the rows.
    EXPECT_EQ(run({"/usr/bin/env", "python3", maker, "--kind", c.kind, "--data", out + "/rows.tsv", "--out", out + "/t.cpp"}) != 0,
              c.status != 0);
  }
  std::error_code ec;
  fs::remove_all(out, ec);
}

// The tools ask a bucket for its listing page by page (a local stand-in that pages every two
// entries) and make the same tables as from the saved pages.
TEST(ListingTools, FetchTheListingFromTheBucket) {
  std::string crypto = std::string(PELORIN_BINARY_DIR) + "/make_crypto_list";
  std::string perp = std::string(PELORIN_BINARY_DIR) + "/make_perp_list";
  if (!fs::exists(crypto) || !fs::exists(perp)) GTEST_SKIP() << "the tools are not built in this build folder";
  fakes::Child bucket({"python3", std::string(PELORIN_SOURCE_DIR) + "/tests/fakes/s3_listing.py",
                       FIXTURES + "/bucket-keys.txt", "--page", "2"},
                      true);
  std::string port = bucket.line();
  ASSERT_EQ(port.rfind("PORT ", 0), 0u) << port;
  // Drops the five characters of the word PORT and its space: PORT 41234 gives 41234. The check
  // above makes sure that they are there.
  std::string base = "http://127.0.0.1:" + port.substr(5) + "/data.binance.vision";
  char tmpl[] = "/tmp/pelorin-fetch-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string out = tmpl;

  // After --fetch come the address, a folder for the fetched pages and the output file. Each tool
  // gets its own page folder, so spot and perpetual pages do not mix.
  ASSERT_EQ(run({crypto, "--fetch", base, out + "/spot", out + "/crypto_pairs.tsv"}), 0);
  ASSERT_EQ(run({perp, "--fetch", base, out + "/um", out + "/perp_pairs.tsv"}), 0);
  auto saved = listing::read_folder(FIXTURES + "/listing");
  EXPECT_EQ(slurp(out + "/crypto_pairs.tsv"), listing::table_data(listing::spot_rows(saved), false));
  // False matches the call without --assume-funded, and the saved listing names its funding files
  // anyway.
  EXPECT_EQ(slurp(out + "/perp_pairs.tsv"), listing::table_data(listing::perp_rows(saved, false), true));
  size_t pages = 0;
  for (const auto& e : fs::directory_iterator(out + "/spot")) pages += e.path().extension() == ".xml";
  EXPECT_GT(pages, 8u);  // the market folders and their pages, two entries a page

  // A bucket that is not there: the tool says so and fails.
  ::setenv("LISTING_PAUSE_MS", "0", 1);
  // run hands its own environment to the child, so the pause set just above reaches the tool. The
  // status is the same 1 as for a folder that cannot be read.
  EXPECT_EQ(run({crypto, "--fetch", "http://127.0.0.1:1/none", out + "/none"}), 1);
  std::error_code ec;
  fs::remove_all(out, ec);
  ::unsetenv("LISTING_PAUSE_MS");
}

}  // namespace
}  // namespace pelorin::generators_test
