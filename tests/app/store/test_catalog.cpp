// The instrument catalog: the hand-made rows, the generated spot and perpetual rows with their
// sibling links, the lookups and the download estimates.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "store/catalog.hpp"
#include "store/catalog_internal.hpp"
#include "store/crypto_pairs.hpp"
#include "store/perp_pairs.hpp"

namespace pelorin::catalog_test {
namespace {

using catalog::Instrument;

// Every folder variable points into a temporary folder of the test's own, and no step is
// remembered at the start.
class CatalogTest : public ::testing::Test {
 protected:
  // Stays empty until SetUp has made the folder; TearDown removes the folder with all it holds.
  std::string dir;
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/pelorin-catalog-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The 1 lets setenv replace a value inherited from the shell, which would otherwise win over
    // the test's folder.
    for (const char* v : {"CORVANE_DATA", "LOCALAPPDATA", "HOME", "XDG_RUNTIME_DIR", "TMPDIR"})
      ::setenv(v, dir.c_str(), 1);
    // Remembered steps outlive a single test. Without this reset AAVEUSDT could keep the step
    // 0.0001 from one test and break another that expects 0.
    catalog::_reset_steps_for_test();
  }
  void TearDown() override {
    catalog::_reset_steps_for_test();
    // With an error_code remove_all reports a file-system failure there and does not throw, so a
    // failed cleanup does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

TEST_F(CatalogTest, HandMadeRowsComeFirstInCatalogOrder) {
  const auto& all = catalog::INSTRUMENTS();
  // ASSERT and not EXPECT, as the indexing below would run past the end of a shorter table.
  ASSERT_GE(all.size(), catalog::HAND_MADE);
  EXPECT_EQ(all.front().symbol, "EURUSD");
  EXPECT_EQ(all[catalog::HAND_MADE - 1].symbol, "LTCUSD");
  std::vector<std::string> order;
  for (size_t i = 0; i < catalog::HAND_MADE; ++i) order.push_back(all[i].symbol);
  // The group boundaries: 7 majors, 21 crosses, 20 exotics, 2 metals, 10 indices, 2 energies, 8 coins.
  EXPECT_EQ(order[6], "NZDUSD");
  // The positions are running sums of the group sizes: 7 majors end at 6, 7 + 21 puts the last
  // cross at 27, 20 exotics end at 47, then metals from 48, indices from 50, energies from 60 and
  // coins from 62. That makes 70 hand-made rows.
  EXPECT_EQ(order[7], "EURGBP");
  EXPECT_EQ(order[27], "CHFJPY");
  EXPECT_EQ(order[28], "USDMXN");
  EXPECT_EQ(order[47], "ZARJPY");
  EXPECT_EQ(order[48], "XAUUSD");
  EXPECT_EQ(order[50], "US30");
  EXPECT_EQ(order[59], "USDX");
  EXPECT_EQ(order[60], "UKOIL");
  EXPECT_EQ(order[61], "USOIL");
  EXPECT_EQ(order[62], "BTCUSD");
  // Majors, crosses and exotics share the one group name forex: 7 + 21 + 20 = 48.
  int forex = 0;
  for (size_t i = 0; i < catalog::HAND_MADE; ++i) forex += all[i].group == "forex";
  EXPECT_EQ(forex, 48);
  // Compared as a whole, so the order counts too: the groups stand in the order in which they
  // first appear among the hand-made rows.
  EXPECT_EQ(std::vector<std::string_view>(catalog::GROUPS.begin(), catalog::GROUPS.end()),
            (std::vector<std::string_view>{"forex", "metals", "indices", "energy", "crypto"}));
}

TEST_F(CatalogTest, LowerCaseSymbolFindsTheForexRow) {
  Instrument e = catalog::get("eurusd");
  EXPECT_EQ(e.symbol, "EURUSD");
  EXPECT_EQ(e.name, "Euro / US Dollar");
  EXPECT_EQ(e.group, "forex");
  EXPECT_EQ(e.point, 0.00001);
  EXPECT_EQ(e.digits, 5);
  EXPECT_EQ(e.source, "histdata");
  EXPECT_EQ(e.code, "eurusd");
  EXPECT_EQ(e.first_year, 2000);
  EXPECT_EQ(e.contract, 100000.0);
  EXPECT_EQ(e.duka, "EURUSD");
  EXPECT_EQ(e.quote, "USD");
  EXPECT_EQ(e.duka_scale, 0);
  EXPECT_EQ(e.market, "");
  EXPECT_EQ(e.sibling, "");
  EXPECT_FALSE(e.funded);
  // Compares the whole row, so a lookup in mixed case must give the same fields and not just the
  // same symbol.
  EXPECT_EQ(catalog::get("EurUsd"), e);
}

TEST_F(CatalogTest, UnknownSymbolIsAMissingItemNamedAsWritten) {
  try {
    catalog::get("nosuch");
    // FAIL leaves the test at once, so the checks after the try block do not run when nothing was
    // thrown.
    FAIL() << "no failure";
  } catch (const core::MissingItem& e) {
    // The lookup ignores case, yet the message keeps the caller's spelling, so nosuch is quoted in
    // lower case.
    EXPECT_STREQ(e.what(), "unknown instrument 'nosuch'");
    EXPECT_STREQ(e.kind(), "KeyError");
  }
  EXPECT_THROW(catalog::get(""), catalog::UnknownInstrument);
  // needs_step refuses an unknown symbol and does not answer false, unlike is_direct, which gives
  // false for one.
  EXPECT_THROW(catalog::needs_step("nosuch"), core::Refusal);
  // A spot code with ".P" is no perpetual of its own: BTCUSDT's perpetual is BTCUSD.P.
  EXPECT_THROW(catalog::get("BTCUSDT.P"), catalog::UnknownInstrument);
}

// In these cases a quote of JPY or HUF goes with the step 0.001 and 3 digits, and the other quotes
// with 0.00001 and 5 digits.
TEST_F(CatalogTest, ForexStepsFollowTheQuote) {
  struct Case {
    const char* symbol;
    double point;
    int digits;
    const char* quote;
  };
  const Case cases[] = {
      {"USDJPY", 0.001, 3, "JPY"},   {"USDHUF", 0.001, 3, "HUF"},   {"ZARJPY", 0.001, 3, "JPY"},
      {"EURHUF", 0.001, 3, "HUF"},   {"USDTRY", 0.00001, 5, "TRY"}, {"USDMXN", 0.00001, 5, "MXN"},
      {"USDCZK", 0.00001, 5, "CZK"}, {"USDSGD", 0.00001, 5, "SGD"}, {"GBPCHF", 0.00001, 5, "CHF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    Instrument r = catalog::get(c.symbol);
    EXPECT_EQ(r.point, c.point);
    EXPECT_EQ(r.digits, c.digits);
    EXPECT_EQ(r.quote, c.quote);
    EXPECT_EQ(r.duka, c.symbol);
  }
  // The first 48 rows are the forex rows. The count covers all of them, so a pair with the wrong
  // step changes the total even when no case above names it.
  int coarse = 0;
  for (size_t i = 0; i < 48; ++i) coarse += catalog::INSTRUMENTS()[i].point == 0.001;
  EXPECT_EQ(coarse, 11);
}

// Digits are checked apart from the point because one does not give the other here: XAUUSD has the
// step 0.001 but 2 digits, and XAGUSD has 0.0001 but 3.
TEST_F(CatalogTest, MetalsIndicesAndEnergiesAsTabled) {
  Instrument x = catalog::get("XAUUSD");
  EXPECT_EQ(x.point, 0.001);
  EXPECT_EQ(x.digits, 2);
  EXPECT_EQ(x.contract, 100);
  EXPECT_EQ(x.code, "xauusd");
  EXPECT_EQ(x.first_year, 2009);
  EXPECT_EQ(x.group, "metals");
  Instrument s = catalog::get("XAGUSD");
  EXPECT_EQ(s.point, 0.0001);
  EXPECT_EQ(s.digits, 3);
  EXPECT_EQ(s.contract, 5000);
  EXPECT_EQ(catalog::get("USDX").duka, "");
  EXPECT_EQ(catalog::get("USDX").digits, 3);
  Instrument dow = catalog::get("US30");
  EXPECT_EQ(dow.source, "dukascopy");
  EXPECT_EQ(dow.code, "USA30IDXUSD");
  EXPECT_EQ(dow.duka, "USA30IDXUSD");
  EXPECT_EQ(dow.first_year, 2013);
  int dukascopy = 0;
  // Runs over the generated rows as well, so US30 is the one row of the whole catalog with this
  // source. Its code and duka are the same string, while DE40 below has a different one in each.
  for (const auto& r : catalog::INSTRUMENTS()) dukascopy += r.source == "dukascopy";
  EXPECT_EQ(dukascopy, 1);
  Instrument dax = catalog::get("DE40");
  EXPECT_EQ(dax.code, "grxeur");
  EXPECT_EQ(dax.duka, "DEUIDXEUR");
  EXPECT_EQ(dax.quote, "EUR");
  EXPECT_EQ(catalog::get("JP225").quote, "JPY");
  EXPECT_EQ(catalog::get("HK50").duka, "HKGIDXHKD");
  Instrument brent = catalog::get("UKOIL");
  EXPECT_EQ(brent.group, "energy");
  EXPECT_EQ(brent.contract, 1000);
  EXPECT_EQ(brent.duka, "BRENTCMDUSD");
  EXPECT_EQ(brent.digits, 3);
  EXPECT_EQ(catalog::get("USOIL").code, "wtiusd");
}

TEST_F(CatalogTest, BuiltInCoins) {
  struct Case {
    const char* symbol;
    const char* name;
    const char* code;
    int first_year;
    double point;
    int digits;
  };
  const Case cases[] = {
      {"BTCUSD", "Bitcoin", "BTCUSDT", 2017, 0.01, 2},       {"SOLUSD", "Solana", "SOLUSDT", 2020, 0.001, 3},
      {"XRPUSD", "XRP", "XRPUSDT", 2018, 0.00001, 5},        {"DOGEUSD", "Dogecoin", "DOGEUSDT", 2019, 0.000001, 6},
      {"LTCUSD", "Litecoin", "LTCUSDT", 2017, 0.001, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    Instrument r = catalog::get(c.symbol);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.first_year, c.first_year);
    EXPECT_EQ(r.point, c.point);
    EXPECT_EQ(r.digits, c.digits);
    EXPECT_EQ(r.group, "crypto");
    EXPECT_EQ(r.source, "binance");
    EXPECT_EQ(r.contract, 1);
    EXPECT_EQ(r.quote, "USD");
    // An empty first_month is what sets a built-in coin apart from a generated spot row; the row
    // counts further down rely on it.
    EXPECT_EQ(r.first_month, "");
  }
  // The cases above name five of the eight coins; this loop checks the code of each coin in
  // LIVE_COINS.
  for (const auto& [sym, code] : catalog::LIVE_COINS) EXPECT_EQ(catalog::get(sym).code, code);
}

TEST_F(CatalogTest, DirectMirroredAndCosts) {
  // The lookup ignores case here too. An unknown or empty symbol gives false and does not throw,
  // so a caller need not check the symbol first.
  EXPECT_TRUE(catalog::is_direct("btcusd"));
  EXPECT_TRUE(catalog::is_direct("AAVEUSDT.P"));
  EXPECT_FALSE(catalog::is_direct("XAUUSD"));
  EXPECT_FALSE(catalog::is_direct("NOSUCH"));
  EXPECT_FALSE(catalog::is_direct(""));

  auto m = catalog::mirrored();
  // 70 hand-made rows less the 8 coins. The size is asserted first because front and back have no
  // meaning on an empty vector.
  ASSERT_EQ(m.size(), 62u);
  EXPECT_EQ(m.front(), "EURUSD");
  EXPECT_EQ(m.back(), "USOIL");
  // The mirrored symbols are the head of the catalog in the same order, so a row put between them
  // moves both lists.
  for (size_t i = 0; i < m.size(); ++i) EXPECT_EQ(m[i], catalog::INSTRUMENTS()[i].symbol);

  struct Case {
    const char* symbol;
    catalog::Cost cost;
  };
  const Case cases[] = {
      {"EURUSD", {12.8, 5, 25}}, {"XAUUSD", {13.0, 5, 25}}, {"US500", {12.8, 5, 25}},  {"UKOIL", {12.8, 5, 25}},
      {"US30", {13.0, 750, 60}}, {"BTCUSD", {19.0, 25, 20}}, {"AAVEUSDT", {19.0, 25, 20}},
      {"BTCUSD.P", {19.0, 25, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    // US30, the dukascopy row, has 750 where the other mirrored cases have 5, while the coin, the
    // spot pair and the perpetual share one cost.
    EXPECT_EQ(catalog::cost_per_year(catalog::get(c.symbol)), c.cost);
  }
  for (const auto& r : catalog::INSTRUMENTS())
    if (r.source == "binance") {
      // Extends the three binance cases above to each row of that source. ASSERT stops at the
      // first bad row, so one mistake does not print a failure for each generated row.
      ASSERT_EQ(catalog::cost_key(r), "binance") << r.symbol;
    }
}

// The telling rows of the generated tables. The shipped tables come from a later listing than the
// one the catalog was first written against, so the totals differ; the rows below hold in both.
TEST_F(CatalogTest, GeneratedSpotRows) {
  Instrument a = catalog::get("AAVEUSDT");
  EXPECT_EQ(a.name, "AAVE / USDT");
  EXPECT_EQ(a.group, "crypto");
  EXPECT_EQ(a.source, "binance");
  EXPECT_EQ(a.code, "AAVEUSDT");
  // A point of 0 together with 0 digits means that no step is known yet. needs_step reports this
  // state, and remember_step ends it.
  EXPECT_EQ(a.point, 0);
  EXPECT_EQ(a.digits, 0);
  EXPECT_EQ(a.first_year, 2020);
  EXPECT_EQ(a.contract, 1);
  EXPECT_EQ(a.quote, "USDT");
  EXPECT_EQ(a.first_month, "2020-10");
  EXPECT_EQ(a.last_month, "2026-07");
  EXPECT_EQ(a.market, "");
  // The sibling is the symbol of another catalog row, here the perpetual of the same pair. It is
  // empty when there is none, as for ADABTC below.
  EXPECT_EQ(a.sibling, "AAVEUSDT.P");
  EXPECT_FALSE(a.funded);
  EXPECT_TRUE(catalog::needs_step("aaveusdt"));

  Instrument z = catalog::get("0GUSDT");
  EXPECT_EQ(z.name, "0G / USDT");
  EXPECT_EQ(z.first_year, 2025);
  EXPECT_EQ(z.first_month, "2025-09");
  EXPECT_EQ(z.last_month, "2026-07");
  EXPECT_EQ(z.sibling, "0GUSDT.P");

  Instrument ab = catalog::get("ADABTC");
  EXPECT_EQ(ab.quote, "BTC");
  EXPECT_EQ(ab.first_month, "2017-11");
  EXPECT_EQ(ab.sibling, "");

  // The spot table's BTCUSD market does not replace the built-in coin.
  Instrument btc = catalog::get("BTCUSD");
  // Name and code show which row won: one built from the spot table would have the code BTCUSD and
  // a name of the form BTC / USD.
  EXPECT_EQ(btc.name, "Bitcoin");
  EXPECT_EQ(btc.code, "BTCUSDT");
  EXPECT_EQ(btc.point, 0.01);
  EXPECT_EQ(btc.sibling, "BTCUSD.P");
  // Counted in the list itself, since a map by symbol could not show a duplicate.
  int named_btcusd = 0;
  for (const auto& r : catalog::INSTRUMENTS()) named_btcusd += r.symbol == "BTCUSD";
  EXPECT_EQ(named_btcusd, 1);
}

TEST_F(CatalogTest, GeneratedPerpetualRows) {
  Instrument p = catalog::get("btcusd.p");
  EXPECT_EQ(p.symbol, "BTCUSD.P");
  EXPECT_EQ(p.name, "BTC / USDT perpetual");
  // A coin's perpetual takes the coin's catalog symbol plus .P, while code keeps the exchange's
  // own name: BTCUSDT becomes the symbol BTCUSD.P.
  EXPECT_EQ(p.code, "BTCUSDT");
  EXPECT_EQ(p.market, "perp");
  EXPECT_EQ(p.sibling, "BTCUSD");
  EXPECT_TRUE(p.funded);
  EXPECT_EQ(p.point, 0);  // its own step, though the spot coin has 0.01
  EXPECT_EQ(p.first_month, "2020-01");
  EXPECT_EQ(p.first_year, 2020);
  // The quote belongs to the perpetual's own market, so it is USDT although its sibling BTCUSD is
  // quoted in USD.
  EXPECT_EQ(p.quote, "USDT");

  Instrument a = catalog::get("AAVEUSDT.P");
  EXPECT_EQ(a.sibling, "AAVEUSDT");
  EXPECT_EQ(a.first_month, "2020-10");
  EXPECT_TRUE(a.funded);

  Instrument pepe = catalog::get("1000PEPEUSDT.P");
  // There is no spot row 1000PEPEUSDT to link to, so the perpetual stands alone with an empty
  // sibling.
  EXPECT_EQ(pepe.sibling, "");
  EXPECT_EQ(pepe.first_month, "2023-05");
  EXPECT_EQ(pepe.name, "1000PEPE / USDT perpetual");
  EXPECT_THROW(catalog::get("1000PEPEUSDT"), catalog::UnknownInstrument);
}

TEST_F(CatalogTest, InvariantsOfTheShippedTables) {
  // Holds the coins' market codes, such as BTCUSDT, and not their catalog symbols, such as BTCUSD.
  std::set<std::string> built_in;
  for (const auto& [sym, code] : catalog::LIVE_COINS) built_in.insert(std::string(code));
  // Takes rows as auto because the two tables have different row types with these fields in
  // common. A failed ASSERT leaves only the lambda, so the second table is still checked after the
  // first one fails.
  auto check = [&](auto rows, const char* name) {
    SCOPED_TRACE(name);
    // An empty table would pass the loop below without a single check.
    ASSERT_FALSE(rows.empty());
    for (size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      ASSERT_EQ(std::string(r.base) + std::string(r.quote), r.code);
      ASSERT_FALSE(r.base.empty()) << r.code;
      // Months are text of the form 2020-10, so comparing strings gives calendar order as long as
      // the width is fixed; the length check after this one guards that.
      ASSERT_LE(r.first_month, r.last_month) << r.code;
      ASSERT_EQ(r.first_month.size(), 7u) << r.code;
      ASSERT_LE(r.code.size(), 20u) << r.code;
      for (char c : r.code) ASSERT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << r.code;
      if (i) {
        ASSERT_LT(rows[i - 1].code, r.code);  // unique and in byte order
      }
    }
  };
  check(crypto_pairs::PAIRS, "PAIRS");
  check(perp_pairs::PERPS, "PERPS");
  // BTCUSDT is already the market behind the hand-made BTCUSD, so a spot row for it would list one
  // market twice.
  for (const auto& r : crypto_pairs::PAIRS) EXPECT_FALSE(built_in.count(std::string(r.code))) << r.code;
  int coins_in_perps = 0;
  for (const auto& r : perp_pairs::PERPS) coins_in_perps += built_in.count(std::string(r.code));
  // The coins' perpetuals do belong in the generated table, as the hand-made rows hold none. Codes
  // are unique, so 8 means one for each coin.
  EXPECT_EQ(coins_in_perps, 8);
}

TEST_F(CatalogTest, RowCountsAndSiblingLinksBothWays) {
  const auto& all = catalog::INSTRUMENTS();
  const auto& by = catalog::BY_SYMBOL();
  // The spot table's codes that are built-in coin symbols (BNBUSD, BTCUSD, ETHUSD, SOLUSD) are skipped.
  size_t skipped = 0;
  for (const auto& r : crypto_pairs::PAIRS)
    for (const auto& [sym, code] : catalog::LIVE_COINS) skipped += r.code == sym;
  EXPECT_EQ(skipped, 4u);
  size_t spot = 0, perp = 0;
  for (const auto& r : all) {
    // Perpetuals have a first_month as well, so they must be taken out before the spot test. The
    // hand-made coins have none and fall into neither count.
    if (r.market == "perp") ++perp;
    else if (r.source == "binance" && !r.first_month.empty()) ++spot;
  }
  EXPECT_EQ(spot, crypto_pairs::PAIRS.size() - skipped);
  EXPECT_EQ(perp, perp_pairs::PERPS.size());
  EXPECT_EQ(all.size(), catalog::HAND_MADE + spot + perp);
  EXPECT_EQ(by.size(), all.size());  // no symbol twice

  size_t linked_spot = 0, linked_perp = 0;
  for (const auto& r : all) {
    // Compares addresses: the map must point at the catalog's own rows and not at copies, so the
    // rows may not move once the map is built.
    ASSERT_EQ(by.at(r.symbol), &r);
    if (r.market == "perp") {
      ASSERT_TRUE(r.symbol.ends_with(".P")) << r.symbol;
      ASSERT_EQ(r.point, 0) << r.symbol;
      if (!r.sibling.empty()) {
        ++linked_perp;
        // Asserted before the at calls below, which would throw on a missing symbol and hide which
        // row has the bad link.
        ASSERT_TRUE(by.count(r.sibling)) << r.symbol;
        // Links go both ways, so following sibling twice leads back: BTCUSD to BTCUSD.P to BTCUSD.
        EXPECT_EQ(by.at(r.sibling)->sibling, r.symbol) << r.symbol;
        EXPECT_EQ(by.at(r.sibling)->market, "");
      }
    } else {
      EXPECT_FALSE(r.symbol.ends_with(".P")) << r.symbol;
      EXPECT_FALSE(r.funded) << r.symbol;
      if (!r.sibling.empty()) {
        ++linked_spot;
        ASSERT_TRUE(by.count(r.sibling)) << r.symbol;
        EXPECT_EQ(by.at(r.sibling)->sibling, r.symbol) << r.symbol;
      }
    }
    // The coins have steps of their own and no months, so the checks below do not apply to them;
    // stoi would even throw on the empty text.
    if (r.source == "binance" && r.first_month.empty()) continue;  // the coins
    if (r.group == "crypto") {
      ASSERT_EQ(r.point, 0) << r.symbol;
      ASSERT_EQ(r.first_year, std::stoi(r.first_month.substr(0, 4))) << r.symbol;
    }
  }
  // With each link mutual, the linked spot rows and the linked perpetuals pair off one to one.
  EXPECT_EQ(linked_spot, linked_perp);
  for (const auto& [sym, code] : catalog::LIVE_COINS) EXPECT_EQ(by.at(std::string(sym))->sibling, std::string(sym) + ".P");
}

// The conversion on small tables of the test's own, absent ones included.
TEST_F(CatalogTest, BuildingFromSmallTables) {
  const crypto_pairs::Pair pairs[] = {
      {"AAVEUSDT", "AAVE", "USDT", "2020-10", "2026-07"},
      {"BTCUSD", "BTC", "USD", "2025-12", "2026-07"},  // a coin symbol: skipped
      {"XYZBTC", "XYZ", "BTC", "2019-03", "2021-01"},
  };
  const perp_pairs::Perp perps[] = {
      {"1000PEPEUSDT", "1000PEPE", "USDT", "2023-05", "2026-05", true},
      {"AAVEUSDT", "AAVE", "USDT", "2020-10", "2026-05", true},
      {"ETHUSDT", "ETH", "USDT", "2020-01", "2026-05", false},
  };
  auto rows = catalog::_build(pairs, perps);
  // Two of the three pairs remain after the skipped coin symbol, and all three perpetuals are
  // kept.
  ASSERT_EQ(rows.size(), catalog::HAND_MADE + 2 + 3);
  auto find = [&](std::string_view s) -> const Instrument& {
    // Call it only with a symbol that is in rows, as the result is dereferenced at once. The
    // reference points into rows.
    return *std::find_if(rows.begin(), rows.end(), [&](const Instrument& r) { return r.symbol == s; });
  };
  // The order is hand-made rows, then spot, then perpetuals, each generated part in the order of
  // its table.
  EXPECT_EQ(rows[catalog::HAND_MADE].symbol, "AAVEUSDT");
  EXPECT_EQ(rows[catalog::HAND_MADE + 1].symbol, "XYZBTC");
  EXPECT_EQ(rows[catalog::HAND_MADE + 2].symbol, "1000PEPEUSDT.P");
  EXPECT_EQ(find("XYZBTC").first_year, 2019);
  EXPECT_EQ(find("AAVEUSDT").sibling, "AAVEUSDT.P");
  EXPECT_EQ(find("ETHUSD.P").sibling, "ETHUSD");
  EXPECT_FALSE(find("ETHUSD.P").funded);
  EXPECT_EQ(find("ETHUSD").sibling, "ETHUSD.P");
  // In the shipped catalog this coin has a sibling, but the small table has no BTCUSDT perpetual.
  // The link follows from the tables passed in.
  EXPECT_EQ(find("BTCUSD").sibling, "");
  EXPECT_EQ(find("BTCUSD").name, "Bitcoin");

  // Without a spot table only the coins' perpetuals have a sibling; without perpetuals none.
  auto no_spot = catalog::_build({}, perps);
  ASSERT_EQ(no_spot.size(), catalog::HAND_MADE + 3);
  for (const auto& r : no_spot)
    if (r.symbol == "AAVEUSDT.P") {
      // The perpetual stays in the catalog without its spot row; only the link goes.
      EXPECT_EQ(r.sibling, "");
    } else if (r.symbol == "ETHUSD.P") {
      EXPECT_EQ(r.sibling, "ETHUSD");
    }
  auto no_perp = catalog::_build(pairs, {});
  ASSERT_EQ(no_perp.size(), catalog::HAND_MADE + 2);
  for (const auto& r : no_perp) EXPECT_EQ(r.sibling, "") << r.symbol;
}

TEST_F(CatalogTest, RememberedStepFillsOnlyRowsWithoutAStep) {
  EXPECT_EQ(catalog::get("AAVEUSDT").point, 0);
  EXPECT_EQ(catalog::get("AAVEUSDT").digits, 0);
  catalog::remember_step("aaveusdt", 0.0001);
  Instrument a = catalog::get("AAVEUSDT");
  EXPECT_EQ(a.point, 0.0001);
  // The digits are worked out from the remembered step: 0.0001 gives 4. The symbol was stored in
  // lower case and is found in upper case.
  EXPECT_EQ(a.digits, 4);
  EXPECT_FALSE(catalog::needs_step("AAVEUSDT"));
  // The row in the catalog itself is not changed: the filled copy is made on each call.
  EXPECT_EQ(catalog::BY_SYMBOL().at("AAVEUSDT")->point, 0);

  // Remembering a step for a row that has its own is no error, but the row's own step wins, so
  // EURUSD keeps 0.00001 and 5 digits.
  catalog::remember_step("EURUSD", 0.01);
  EXPECT_EQ(catalog::get("EURUSD").point, 0.00001);
  EXPECT_EQ(catalog::get("EURUSD").digits, 5);
}

TEST_F(CatalogTest, DigitsOfAStep) {
  struct Case {
    double step;
    int digits;
  };
  // The results match -log10 of the step rounded to the nearest whole number and held at 0 or
  // above: 0.00025 gives 3.6 and so 4, 0.5 gives 0.3 and so 0, and 10 gives -1 and so 0. It is not
  // the count of written decimals, which would be 5 for 0.00025.
  const Case cases[] = {{0.01, 2}, {0.001, 3}, {0.00025, 4}, {0.5, 0}, {10, 0}, {1e-8, 8}, {0.00001, 5}, {1, 0}};
  for (const auto& c : cases) EXPECT_EQ(catalog::_digits_for(c.step), c.digits) << c.step;
}

}  // namespace
}  // namespace pelorin::catalog_test
