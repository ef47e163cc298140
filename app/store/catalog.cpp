// The catalog's rows, its building and its lookups. The remembered steps are in catalog_steps.cpp.
#include "store/catalog.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "store/catalog_internal.hpp"
#include "store/crypto_pairs.hpp"
#include "store/perp_pairs.hpp"

namespace pelorin::catalog {
namespace {

// Turns hand-written tables and two generated listings into one ordered vector of instruments,
// built on first use and then shared by reference. A hash map of pointers into that vector serves
// the lookups by symbol, so the rows must stay where they are once indexed. Callers of get()
// receive a copy, in which a missing price step may be filled from the remembered steps, leaving
// the shared row as built. The remaining functions derive group, download route and cost estimate
// from a row's fields.
struct FxPair {
  std::string_view symbol, name;
};

// Table order becomes catalog order, so moving an entry here moves it in every list made from the
// catalog. Step, digits, code and quote are not stored, because _fx derives them from the symbol.
constexpr FxPair _FX_MAJOR[] = {
    {"EURUSD", "Euro / US Dollar"},
    {"GBPUSD", "British Pound / US Dollar"},
    {"USDJPY", "US Dollar / Japanese Yen"},
    {"USDCHF", "US Dollar / Swiss Franc"},
    {"USDCAD", "US Dollar / Canadian Dollar"},
    {"AUDUSD", "Australian Dollar / US Dollar"},
    {"NZDUSD", "New Zealand Dollar / US Dollar"},
};

constexpr FxPair _FX_CROSS[] = {
    {"EURGBP", "Euro / British Pound"},
    {"EURJPY", "Euro / Japanese Yen"},
    {"EURCHF", "Euro / Swiss Franc"},
    {"EURAUD", "Euro / Australian Dollar"},
    {"EURCAD", "Euro / Canadian Dollar"},
    {"EURNZD", "Euro / New Zealand Dollar"},
    {"GBPJPY", "British Pound / Japanese Yen"},
    {"GBPCHF", "British Pound / Swiss Franc"},
    {"GBPAUD", "British Pound / Australian Dollar"},
    {"GBPCAD", "British Pound / Canadian Dollar"},
    {"GBPNZD", "British Pound / New Zealand Dollar"},
    {"AUDJPY", "Australian Dollar / Japanese Yen"},
    {"AUDCHF", "Australian Dollar / Swiss Franc"},
    {"AUDCAD", "Australian Dollar / Canadian Dollar"},
    {"AUDNZD", "Australian Dollar / New Zealand Dollar"},
    {"NZDJPY", "New Zealand Dollar / Japanese Yen"},
    {"NZDCHF", "New Zealand Dollar / Swiss Franc"},
    {"NZDCAD", "New Zealand Dollar / Canadian Dollar"},
    {"CADJPY", "Canadian Dollar / Japanese Yen"},
    {"CADCHF", "Canadian Dollar / Swiss Franc"},
    {"CHFJPY", "Swiss Franc / Japanese Yen"},
};

constexpr FxPair _FX_EXOTIC[] = {
    {"USDMXN", "US Dollar / Mexican Peso"},
    {"USDTRY", "US Dollar / Turkish Lira"},
    {"USDZAR", "US Dollar / South African Rand"},
    {"USDSEK", "US Dollar / Swedish Krona"},
    {"USDNOK", "US Dollar / Norwegian Krone"},
    {"USDDKK", "US Dollar / Danish Krone"},
    {"USDPLN", "US Dollar / Polish Zloty"},
    {"USDSGD", "US Dollar / Singapore Dollar"},
    {"USDHKD", "US Dollar / Hong Kong Dollar"},
    {"USDCZK", "US Dollar / Czech Koruna"},
    {"USDHUF", "US Dollar / Hungarian Forint"},
    {"EURTRY", "Euro / Turkish Lira"},
    {"EURSEK", "Euro / Swedish Krona"},
    {"EURNOK", "Euro / Norwegian Krone"},
    {"EURPLN", "Euro / Polish Zloty"},
    {"EURDKK", "Euro / Danish Krone"},
    {"EURCZK", "Euro / Czech Koruna"},
    {"EURHUF", "Euro / Hungarian Forint"},
    {"SGDJPY", "Singapore Dollar / Japanese Yen"},
    {"ZARJPY", "South African Rand / Japanese Yen"},
};

// Metals, indices and energies, in catalog order.
struct Other {
  // The group is spelled out per row and has to match one of GROUPS, since it is copied without a
  // check.
  std::string_view symbol, name, group;
  double point;
  int digits;
  // The source decides how the code is spelled: histdata rows use lower-case names, while US30
  // comes from dukascopy and carries the same name in code and duka.
  std::string_view source, code;
  int first_year;
  double contract;
  // The quote can't be cut from the symbol as it is for forex: DE40 is quoted in EUR. An empty
  // duka, as for USDX, means that feed has no such instrument.
  std::string_view duka, quote;
};

// Gold and the indices store a finer step than they show: 0.001 stored, 2 digits shown.
constexpr Other _OTHER[] = {
    {"XAUUSD", "Gold / US Dollar", "metals", 0.001, 2, "histdata", "xauusd", 2009, 100, "XAUUSD", "USD"},
    {"XAGUSD", "Silver / US Dollar", "metals", 0.0001, 3, "histdata", "xagusd", 2009, 5000, "XAGUSD", "USD"},
    {"US30", "Dow Jones 30", "indices", 0.001, 2, "dukascopy", "USA30IDXUSD", 2013, 1, "USA30IDXUSD", "USD"},
    {"US500", "S&P 500", "indices", 0.001, 2, "histdata", "spxusd", 2010, 1, "USA500IDXUSD", "USD"},
    {"USTEC", "Nasdaq 100", "indices", 0.001, 2, "histdata", "nsxusd", 2010, 1, "USATECHIDXUSD", "USD"},
    {"DE40", "DAX 40", "indices", 0.001, 2, "histdata", "grxeur", 2010, 1, "DEUIDXEUR", "EUR"},
    {"UK100", "FTSE 100", "indices", 0.001, 2, "histdata", "ukxgbp", 2010, 1, "GBRIDXGBP", "GBP"},
    {"JP225", "Nikkei 225", "indices", 0.001, 2, "histdata", "jpxjpy", 2010, 1, "JPNIDXJPY", "JPY"},
    {"FR40", "CAC 40", "indices", 0.001, 2, "histdata", "frxeur", 2010, 1, "FRAIDXEUR", "EUR"},
    {"AU200", "ASX 200", "indices", 0.001, 2, "histdata", "auxaud", 2010, 1, "AUSIDXAUD", "AUD"},
    {"HK50", "Hang Seng", "indices", 0.001, 2, "histdata", "hkxhkd", 2010, 1, "HKGIDXHKD", "HKD"},
    {"USDX", "US Dollar Index", "indices", 0.001, 3, "histdata", "udxusd", 2010, 1, "", "USD"},
    {"UKOIL", "Brent Crude Oil", "energy", 0.001, 3, "histdata", "bcousd", 2010, 1000, "BRENTCMDUSD", "USD"},
    {"USOIL", "WTI Crude Oil", "energy", 0.001, 3, "histdata", "wtiusd", 2010, 1000, "LIGHTCMDUSD", "USD"},
};

// There is no quote field, so these rows keep Instrument's default "USD" even though their codes
// end in USDT.
struct Coin {
  std::string_view symbol, name, code;
  int first_year;
  double point;
  int digits;
};

// The only crypto rows with a step of their own.
constexpr Coin _CRYPTO[] = {
    {"BTCUSD", "Bitcoin", "BTCUSDT", 2017, 0.01, 2},
    {"ETHUSD", "Ethereum", "ETHUSDT", 2017, 0.01, 2},
    {"BNBUSD", "BNB", "BNBUSDT", 2017, 0.01, 2},
    {"SOLUSD", "Solana", "SOLUSDT", 2020, 0.001, 3},
    {"XRPUSD", "XRP", "XRPUSDT", 2018, 0.00001, 5},
    {"ADAUSD", "Cardano", "ADAUSDT", 2018, 0.00001, 5},
    {"DOGEUSD", "Dogecoin", "DOGEUSDT", 2019, 0.000001, 6},
    {"LTCUSD", "Litecoin", "LTCUSDT", 2017, 0.001, 3},
};

// The sum is 7 + 21 + 20 + 14 + 8 = 70. Adding or removing a table row stops the build until
// HAND_MADE is changed with it.
static_assert(std::size(_FX_MAJOR) + std::size(_FX_CROSS) + std::size(_FX_EXOTIC) + std::size(_OTHER) +
                  std::size(_CRYPTO) ==
              HAND_MADE);
// Only the lengths are compared; symbols, codes and order must be kept equal to LIVE_COINS by
// hand.
static_assert(std::size(_CRYPTO) == LIVE_COINS.size());

// The size test comes first because the subtraction is unsigned and would wrap for a tail longer
// than the text.
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Changes only the ASCII letters a to z, whatever the locale; other bytes pass through, so such a
// symbol simply finds no row.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// "2020-10" -> 2020; a month the generator wrote is always four digits first.
int year_of(std::string_view month) {
  // Digits accumulate from the left: 2, 20, 202, 2020. An empty month gives 0, because substr(0,
  // 4) accepts a shorter text.
  int y = 0;
  for (char c : month.substr(0, 4))
    if (c >= '0' && c <= '9') y = y * 10 + (c - '0');
  return y;
}

// A row of the archive's listing, spot pair or perpetual alike.
template <class Listed>
Instrument listed_row(const Listed& p, const std::string& symbol, const std::string& code, std::string_view suffix) {
  // Point and digits are left at 0, which marks the row as having no settled step; get() fills
  // them once a step is remembered.
  Instrument r;
  r.symbol = symbol;
  r.name = std::string(p.base) + " / " + std::string(p.quote) + std::string(suffix);
  r.group = "crypto";
  r.source = "binance";
  r.code = code;
  r.first_year = year_of(p.first_month);
  // Replaces the default of 100000 units, which suits forex lots and not coins.
  r.contract = 1;
  r.quote = std::string(p.quote);
  r.first_month = std::string(p.first_month);
  r.last_month = std::string(p.last_month);
  return r;
}

// Both members live and stay together: by_symbol holds addresses of elements of rows, so anything
// that reallocates or reorders rows would leave it dangling.
struct Built {
  std::vector<Instrument> rows;
  std::unordered_map<std::string, const Instrument*> by_symbol;
};

Built& built() {
  // Built in place once, before anything asks for an instrument (BY_SYMBOL points into the rows,
  // so they are never copied or moved afterwards); never destroyed, since detached threads may
  // still read it at exit.
  static Built& b = *[] {
    auto* x = new Built;
    x->rows = _build(crypto_pairs::PAIRS, perp_pairs::PERPS);
    x->by_symbol.reserve(x->rows.size());
    // Runs only after rows has its final size. The keys are copies of the symbols, while the
    // values are addresses inside the vector.
    for (const auto& r : x->rows) x->by_symbol.emplace(r.symbol, &r);
    return x;
  }();
  return b;
}

}  // namespace

std::vector<Instrument> _fx(std::span<const FxPairView> pairs, std::string_view group) {
  std::vector<Instrument> out;
  out.reserve(pairs.size());
  for (const auto& [symbol, name] : pairs) {
    Instrument r;
    r.symbol = std::string(symbol);
    r.name = std::string(name);
    r.group = std::string(group);
    // Looks at the quote side only: USDJPY and EURHUF get 0.001 and 3 digits, EURUSD gets 0.00001
    // and 5.
    bool coarse = ends_with(symbol, "JPY") || ends_with(symbol, "HUF");
    r.point = coarse ? 0.001 : 0.00001;
    r.digits = coarse ? 3 : 5;
    r.source = "histdata";
    r.code = lower(symbol);
    r.first_year = 2000;
    r.contract = 100000.0;
    r.duka = std::string(symbol);
    // Drops the three-letter base, so "EURGBP" gives "GBP". The length test gives an empty quote
    // for a symbol of three letters or fewer, where substr could throw.
    r.quote = std::string(symbol.size() > 3 ? symbol.substr(3) : std::string_view{});
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Instrument> _build(std::span<const crypto_pairs::Pair> pairs, std::span<const perp_pairs::Perp> perps) {
  std::vector<Instrument> rows;
  // An upper bound, since listed rows whose symbol is taken are skipped below.
  rows.reserve(HAND_MADE + pairs.size() + perps.size());
  // Generic because the three tables are arrays of different lengths and therefore of different
  // types. The views made here point at constant tables, so they outlive the call.
  auto add_fx = [&](auto const& list) {
    std::vector<FxPairView> v;
    for (const auto& p : list) v.push_back({p.symbol, p.name});
    auto made = _fx(v, "forex");
    rows.insert(rows.end(), made.begin(), made.end());
  };
  // 1-3: the forex majors, crosses and exotics.
  add_fx(_FX_MAJOR);
  add_fx(_FX_CROSS);
  add_fx(_FX_EXOTIC);
  // 4-6: metals, indices, energies.
  for (const auto& o : _OTHER) {
    Instrument r;
    r.symbol = std::string(o.symbol);
    r.name = std::string(o.name);
    r.group = std::string(o.group);
    r.point = o.point;
    r.digits = o.digits;
    r.source = std::string(o.source);
    r.code = std::string(o.code);
    r.first_year = o.first_year;
    r.contract = o.contract;
    r.duka = std::string(o.duka);
    r.quote = std::string(o.quote);
    rows.push_back(std::move(r));
  }
  // 7: the built-in coins.
  for (const auto& c : _CRYPTO) {
    Instrument r;
    r.symbol = std::string(c.symbol);
    r.name = std::string(c.name);
    r.group = "crypto";
    r.point = c.point;
    r.digits = c.digits;
    r.source = "binance";
    r.code = std::string(c.code);
    r.first_year = c.first_year;
    r.contract = 1;
    rows.push_back(std::move(r));
  }

  // 8: the generated spot rows, the perpetuals, and the sibling links between them.
  std::unordered_set<std::string> taken;
  taken.reserve(rows.size() + pairs.size() + perps.size());
  // The hand-made symbols are claimed first, so they win over any generated row of the same name.
  for (const auto& r : rows) taken.insert(r.symbol);

  for (const auto& p : pairs) {
    std::string code(p.code);
    // The insert tests and claims in one step, so a code listed twice also yields a single row,
    // the first.
    if (!taken.insert(code).second) continue;  // a built-in coin's symbol (BTCUSD, ...)
    rows.push_back(listed_row(p, code, code, ""));
  }

  // Filled after the spot rows and before the perpetuals, so it holds spot rows only. emplace
  // keeps the first row of a code: for BTCUSDT that is the built-in BTCUSD, even if a listed
  // BTCUSDT row follows.
  std::unordered_map<std::string, std::string> spot_by_code;
  for (const auto& r : rows)
    if (r.source == "binance") spot_by_code.emplace(r.code, r.symbol);

  for (const auto& p : perps) {
    std::string code(p.code);
    auto it = spot_by_code.find(code);
    std::string spot = it == spot_by_code.end() ? std::string() : it->second;
    // A perpetual is named after its spot row, not its code: code BTCUSDT with spot BTCUSD becomes
    // "BTCUSD.P". With no spot row the code itself is used and the sibling stays empty.
    std::string symbol = (spot.empty() ? code : spot) + ".P";
    if (!taken.insert(symbol).second) continue;
    Instrument r = listed_row(p, symbol, code, " perpetual");
    r.market = "perp";
    r.sibling = spot;
    r.funded = p.funded;
    rows.push_back(std::move(r));
  }

  // Links back: a spot row keeps the first perpetual that names it.
  std::unordered_map<std::string, size_t> where;
  where.reserve(rows.size());
  // Indices are taken after the last push_back, when each row has its final position.
  for (size_t i = 0; i < rows.size(); ++i) where.emplace(rows[i].symbol, i);
  for (const auto& r : rows) {
    if (r.market != "perp" || r.sibling.empty()) continue;
    auto w = where.find(r.sibling);
    // Only a sibling string is written and the vector keeps its size, so the loop's reference
    // stays valid.
    if (w != where.end() && rows[w->second].sibling.empty()) rows[w->second].sibling = r.symbol;
  }
  return rows;
}

// Examples: 0.00001 gives 5; 0.25 gives 0.602, rounded to 1; 5 gives -0.699, rounded to -1 and
// returned as 0.
int _digits_for(double step) noexcept {
  // std::nearbyint in the default rounding mode sends a halfway value to the even neighbour.
  double d = std::nearbyint(-std::log10(step));
  return d > 0 ? int(d) : 0;
}

bool is_direct_group(std::string_view group) noexcept {
  return std::find(DIRECT_GROUPS.begin(), DIRECT_GROUPS.end(), group) != DIRECT_GROUPS.end();
}

const std::vector<Instrument>& INSTRUMENTS() { return built().rows; }

const std::unordered_map<std::string, const Instrument*>& BY_SYMBOL() { return built().by_symbol; }

Instrument get(std::string_view symbol) {
  const auto& by = BY_SYMBOL();
  auto it = by.find(upper(symbol));
  // Passes the symbol as the caller wrote it, not the upper-cased key, so the message shows what
  // was asked.
  if (it == by.end()) throw UnknownInstrument(symbol);
  const Instrument& row = *it->second;
  // A step set in the tables takes precedence; remembered steps are consulted only for rows built
  // without one.
  if (row.point == 0) {
    if (auto step = remembered_step(row.symbol)) {
      // The shared row is read by other threads without a lock, so the step goes into a copy.
      Instrument filled = row;
      filled.point = *step;
      filled.digits = _digits_for(*step);
      return filled;
    }
  }
  return row;
}

// Goes through get() so that remembered steps count; the answer can turn false during a run.
bool needs_step(std::string_view symbol) { return get(symbol).point == 0; }

bool is_direct(std::string_view symbol) noexcept {
  // The upper-cased copy and a first build of the catalog can both throw, which would end the
  // program in a noexcept function.
  try {
    const auto& by = BY_SYMBOL();
    auto it = by.find(upper(symbol));
    return it != by.end() && is_direct_group(it->second->group);
  } catch (...) {
    return false;
  }
}

std::vector<std::string> mirrored() {
  std::vector<std::string> out;
  for (const auto& r : INSTRUMENTS())
    if (!is_direct_group(r.group)) out.push_back(r.symbol);
  return out;
}

std::string_view cost_key(const Instrument& inst) noexcept {
  // Source is tested before group: US30 is an index but costs as "dukascopy", whose estimate per
  // year is far longer. What falls through to the end is histdata's indices and energies, so UKOIL
  // counts as "histdata_index".
  if (inst.source == "dukascopy") return "dukascopy";
  if (inst.source == "binance") return "binance";
  if (inst.group == "forex") return "histdata_fx";
  if (inst.group == "metals") return "histdata_metal";
  return "histdata_index";
}

Cost cost_per_year(const Instrument& inst) noexcept {
  std::string_view key = cost_key(inst);
  for (const auto& [k, c] : COST)
    if (k == key) return c;
  return COST[2].second;  // unreachable: every key is in COST
}

}  // namespace pelorin::catalog
