// The store's private seams, shared by its source files and reached by its tests.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/fs.hpp"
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

// A new copy of a bar file on its way over the old one: made at `path`.tmp (emptied when it is
// there), filled from the front of the old copy inside the kernel and then from records in memory
// (buffered), synced to the device, and moved over `path` by place(). Dropped unplaced, it removes
// the temporary file. Its steps ask the file-system fault hook, and pass the test points
// "disk:half" (the held bytes copied, the rest not yet written) and "disk:synced".
class NewCopy {
 public:
  explicit NewCopy(std::string path);
  ~NewCopy();
  NewCopy(const NewCopy&) = delete;
  NewCopy& operator=(const NewCopy&) = delete;
  // The first `bytes` bytes of the open file `from`, copied without passing through this process.
  void copy_front(const platform::File& from, int64_t bytes);
  void put(const BAR& b) {
    buf_.push_back(b);
    if (buf_.size() == buf_.capacity()) flush_();
  }
  void put(std::span<const BAR> bars);
  // Flushes, syncs and closes the temporary file.
  void sync();
  void place();
  int64_t records() const noexcept { return bytes_ / int64_t(sizeof(BAR)); }
  const std::string& tmp() const noexcept { return tmp_; }

 private:
  void flush_();
  std::string path_, tmp_;
  platform::File f_;
  bool placed_ = false;
  int64_t bytes_ = 0;
  std::vector<BAR> buf_;
};

// The meta record's key saying which minutes changed since the derived files were last rolled:
// every minute before it is as they were rolled from. Set by a writer of M1.bin before its
// replace, taken away by the refresh that rolls them forward again. While it is there, the
// derived files are behind M1.bin (a job still merging, or one that died before its refresh).
inline constexpr std::string_view CHANGED_FROM = "changed_from";
// Records in meta.json (when there is one) that the minutes from `t` on may differ from those the
// derived files were rolled from; an earlier mark stays.
void _mark_changed(std::string_view symbol, int64_t t);
// Removes the kept-file temporaries (meta.json, manifest.json, parts.json) of an instrument folder
// that no writer will finish (paths::sweep_asides). Never raises.
void _sweep_asides(const std::string& dir) noexcept;
// _write_bars without the mark: for a writer of M1.bin that set its own.
void _write_bars_as_is(const std::string& path, std::span<const BAR> arr, std::string_view symbol);

// What a roll of the derived files found in M1.bin.
struct Rolled {
  Counts counts;  // M1 first, then TF_ORDER
  int64_t first = 0, last = 0;  // stamps of the first and last minute (0 when none)
  bool has_spread = false;
};
// Rewrites M5.bin .. W1.bin from M1.bin, inside the writer hold: from the week where the meta
// record `meta` (as read before the refresh) says they stop being right, or whole. The minutes are
// read a piece at a time and the records written as they close, so memory does not grow with the
// history.
Rolled _roll_forward(std::string_view symbol, const json::Object& meta);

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

// Unmaps the large blocks kept for reuse (a benchmark timing a load into fresh room).
void _forget_room() noexcept;

// Forgets every rolled answer window_cut keeps for a repeat (a benchmark timing the first one).
void _forget_rolled();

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
