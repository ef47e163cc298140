// The instrument catalog: the one list of tradable instruments, one row per symbol, naming where
// its history comes from and how its prices are stored (stored integer = round(price / point)).
//
// The catalog is built once, on first use (before the first request thread, download job or
// worker starts), and is read-only from then on: INSTRUMENTS(), BY_SYMBOL() and the fixed tables
// take no lock and may be read by any thread at once. Catalog order is part of the contract:
// the forex majors, crosses and exotics, the metals, indices and energies, the eight built-in
// coins, then the generated spot pairs and the perpetuals (symbols ending in ".P").
//
// The one thing that changes underneath it is the map of remembered price steps
// (price-steps.json in the store folder): get() fills a row whose own step is 0 from it, and a
// settled step never changes. load_steps/refresh_steps/remember_step keep that map; each single
// lookup or insertion on it is atomic, and settlements are serialised within the process by a
// re-entrant lock and across processes by a lock file beside price-steps.json.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace pelorin::catalog {

// One catalog row. Immutable once the catalog is built; a changed row is a new copy.
struct Instrument {
  std::string symbol;  // upper case, unique; perpetuals end in ".P"
  std::string name;    // shown to the person
  std::string group;   // one of GROUPS
  double point = 0;    // the price step; 0 = no step settled yet (every generated row)
  int digits = 0;      // decimals shown; 0 while point is 0
  std::string source;  // "histdata", "dukascopy" or "binance"
  std::string code;    // the source's own name (eurusd, USA30IDXUSD, BTCUSDT)
  int first_year = 0;  // first calendar year asked of the source
  double contract = 100000.0;  // units of the instrument in one contract
  std::string duka;            // the Dukascopy feed's name, empty when it has none
  int duka_scale = 0;          // power of ten of the feed's prices; 0 = the reader's own rule
  std::string quote = "USD";   // quote currency or quote asset
  std::string first_month;     // "YYYY-MM", generated rows only
  std::string last_month;      // "YYYY-MM", generated rows only
  std::string market;          // "" for spot, "perp" for a perpetual
  std::string sibling;         // the other half of a spot/perpetual pair, "" when none
  bool funded = false;         // the perpetual has funding history

  bool operator==(const Instrument&) const = default;
};

// ---- fixed tables ------------------------------------------------------------------------------
inline constexpr std::array<std::string_view, 5> GROUPS{"forex", "metals", "indices", "energy", "crypto"};
// Groups the program downloads itself from the public source; every other group comes from the
// history servers (the mirrors).
inline constexpr std::array<std::string_view, 1> DIRECT_GROUPS{"crypto"};
bool is_direct_group(std::string_view group) noexcept;

// Each built-in coin's symbol and its exchange code, in catalog order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> LIVE_COINS{{
    {"BTCUSD", "BTCUSDT"}, {"ETHUSD", "ETHUSDT"}, {"BNBUSD", "BNBUSDT"}, {"SOLUSD", "SOLUSDT"},
    {"XRPUSD", "XRPUSDT"}, {"ADAUSD", "ADAUSDT"}, {"DOGEUSD", "DOGEUSDT"}, {"LTCUSD", "LTCUSDT"},
}};

// The download estimate per year of history: how much the store grows, how long a year takes,
// and the least time any download is estimated at.
struct Cost {
  double mb_per_year;
  double seconds_per_year;
  double seconds_floor;
  bool operator==(const Cost&) const = default;
};
inline constexpr std::array<std::pair<std::string_view, Cost>, 5> COST{{
    {"histdata_fx", {12.8, 5, 25}},
    {"histdata_metal", {13.0, 5, 25}},
    {"histdata_index", {12.8, 5, 25}},
    {"binance", {19.0, 25, 20}},
    {"dukascopy", {13.0, 750, 60}},
}};

// ---- the catalog -------------------------------------------------------------------------------
// Every row in catalog order. Built on first call (thread-safe), never changed afterwards.
const std::vector<Instrument>& INSTRUMENTS();
// Upper-case symbol -> its row in INSTRUMENTS(); membership is the test of a known symbol.
const std::unordered_map<std::string, const Instrument*>& BY_SYMBOL();

// A symbol the catalog lacks. Text: "unknown instrument '<symbol as the caller wrote it>'".
class UnknownInstrument : public core::MissingItem {
 public:
  explicit UnknownInstrument(std::string_view asked,
                             std::source_location where = std::source_location::current())
      : core::MissingItem("unknown instrument '" + std::string(asked) + "'", where) {}
};

// The row of the upper-cased symbol; a row whose own step is 0 and whose step is remembered comes
// back as a copy with that step and digits = max(0, round-half-even(-log10 step)).
// Raises UnknownInstrument.
Instrument get(std::string_view symbol);
// True while get(symbol) still has point 0. Raises UnknownInstrument.
bool needs_step(std::string_view symbol);
// The instrument's group is in DIRECT_GROUPS. False for a symbol the catalog lacks; never raises.
bool is_direct(std::string_view symbol) noexcept;
// Every symbol whose group is not direct, in catalog order (what the mirror carries). A new list
// each call.
std::vector<std::string> mirrored();
// "dukascopy", "binance", "histdata_fx", "histdata_metal" or "histdata_index".
std::string_view cost_key(const Instrument& inst) noexcept;
Cost cost_per_year(const Instrument& inst) noexcept;

// ---- remembered price steps (price-steps.json) -------------------------------------------------
// File grammar: one JSON object on one line, {"SYMBOL": step, ...}: members in the order of the
// in-process map, ", " between members and ": " after keys, no line end at the close; each step
// in the shortest form that reads back to the same double (1e-05). A file that exists and does
// not load is set aside as price-steps.json.bad (or .bad-<unix seconds>) before anything is
// written over it, and a write never drops a step the file held.

// Reads the file into the remembered steps, keeping every step already held. Never raises.
void load_steps() noexcept;
// Loads again when the file's path, modification time or size changed since the last load
// (always on the first call of a process). Answers whether it loaded. One stat otherwise.
bool refresh_steps() noexcept;
// Settles the instrument's step for good. A different step offered for a symbol that already has
// one is refused (logged, nothing written) and the held step stays in force. A failing write
// leaves the step settled in this process only. Faults other than OS failures pass on.
void remember_step(std::string_view symbol, double point);
// Grows whenever a remembered step is added or settled: what a cache of steps compares.
uint64_t steps_version() noexcept;
// The remembered step of the upper-case symbol, if any (lock-free for the caller).
std::optional<double> remembered_step(std::string_view symbol);

}  // namespace pelorin::catalog
