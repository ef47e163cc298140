// The store's private seams, shared by its source files and reached by its tests.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "store/dsttable.hpp"
#include "store/store.hpp"

namespace pelorin::store {

// A test pauses a writer at a named point (in a child process it then gets SIGKILLed there).
// Points: "merge:loaded" (M1 read, nothing written), "disk:half" (half the temporary file written),
// "disk:synced" (temporary file on disk, not yet moved over the old one). `path` is the file
// concerned. Process-wide; set it before the code under test runs.
using TestHook = std::function<void(std::string_view point, const std::string& path)>;
void _set_test_hook(TestHook hook);
void _test_point(std::string_view point, const std::string& path);

// The stored derived timeframes rolled up in one cascade (M5 from M1, M15 from M5 ... W1 from D1,
// spreads averaged over the minutes): the same records as aggregate() of M1 per timeframe in
// UTC, in a fraction of the passes. Index i holds TF_ORDER[i + 1].
std::vector<std::vector<BAR>> _rollup_stored(std::span<const BAR> m1, int64_t shift);

// The clock's offset at moment after moment: O(1) while the moments do not go back (the calendar
// rules' instants are worked out once per year met, the table's change is followed forward), a
// search when they do. One per thread and use.
class OffsetCursor {
 public:
  explicit OffsetCursor(const ChartClock& clock);
  int64_t at(int64_t t);

 private:
  int64_t std_;
  int kind_;  // 0 fixed, 1 eu, 2 us, 3 table
  int64_t year_lo_ = 1, year_hi_ = 0, summer_from_ = 0, summer_to_ = 0;
  std::span<const dsttable::Change> table_;
  size_t idx_ = 0;  // changes at or before the last moment asked
  int64_t lo_ = 1, hi_ = 0;
};

// aggregate(bars, period, shift, cut_offsets(bars, clock), cut_offsets bound to clock), without
// the arrays: what the windows cut in a clock use.
std::vector<BAR> _aggregate_clock(std::span<const BAR> bars, int64_t period, int64_t shift, const ChartClock& clock);

// The meta record's step, read leniently: 0 when missing, null, or not a number (then warned).
double _held_point(const json::Object& meta, std::string_view symbol) noexcept;

// What the store asks of the catalogue and the clock-change table, in one place.
struct CatalogRow {
  std::string symbol, name, group;
  double point = 0, contract = 0;
  int digits = 0;
};
bool _is_direct(std::string_view symbol) noexcept;
CatalogRow _catalog_row(std::string_view symbol);             // raises the catalogue's not-found error
std::vector<std::string> _catalog_symbols();            // every catalogue symbol, upper case
using DstChange = dsttable::Change;
std::span<const DstChange> _dst_changes(std::string_view rule) noexcept;  // empty for eu/us/unknown

}  // namespace pelorin::store
