// New minutes into M1.bin: scaling, cleaning, the merge with the bars held, filler runs; and the
// funding stamps of perpetuals.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "core/thread.hpp"
#include "log/log.hpp"
#include "platform/fs.hpp"
#include "store/store.hpp"
#include "store/store_internal.hpp"

namespace pelorin::store {

// ---- scaling -----------------------------------------------------------------------------------
namespace {
std::string step_text(double point) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, point, std::chars_format::general, 6);  // as %g
  return std::string(buf, r.ptr);
}
}  // namespace

std::vector<int64_t> scale(std::span<const double> prices, double point) {
  std::vector<int64_t> out(prices.size());
  bool too_large = false, too_small = false;
  for (size_t i = 0; i < prices.size(); ++i) {
    double r = std::nearbyint(prices[i] / point);  // the default rounding mode: halves to even
    // A NaN or an infinity fits no record either.
    if (!(r <= 2147483647.0 && r >= -2147483648.0)) {
      too_large = true;
      continue;
    }
    out[i] = int64_t(r);
    if (out[i] == 0 && prices[i] != 0.0) too_small = true;
  }
  if (too_large)
    throw core::Refusal("a price here is too large for its step (" + step_text(point) +
                        "); the instrument's step has to be measured again");
  if (too_small)
    throw core::Refusal("a price here is too small for its step (" + step_text(point) +
                        "); the instrument's step has to be measured again");
  return out;
}

// ---- cleaning ----------------------------------------------------------------------------------
std::vector<BAR> sane(std::vector<BAR> bars) {
  std::erase_if(bars, [](const BAR& b) { return b.t == 0 || b.o == 0 || b.h == 0 || b.l == 0 || b.c == 0; });
  for (BAR& b : bars) {
    int32_t hi = std::max({b.o, b.h, b.l, b.c});
    int32_t lo = std::min({b.o, b.h, b.l, b.c});
    b.h = hi;
    b.l = lo;
  }
  return bars;
}

std::vector<BAR> drop_filler(std::vector<BAR> bars) {
  const size_t n = bars.size();
  if (int64_t(n) < FILLER_RUN) return bars;
  auto flat = [](const BAR& b) { return b.o == b.h && b.o == b.l && b.o == b.c && b.v == 0; };
  std::vector<char> drop(n, 0);
  bool any = false;
  size_t i = 0;
  while (i < n) {
    if (!flat(bars[i])) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < n && flat(bars[j]) && bars[j].c == bars[j - 1].c && int64_t(bars[j].t) - int64_t(bars[j - 1].t) == 60)
      ++j;
    if (int64_t(j - i) >= FILLER_RUN) {
      std::fill(drop.begin() + long(i), drop.begin() + long(j), 1);
      any = true;
    }
    i = j;
  }
  if (!any) return bars;
  size_t w = 0;
  for (size_t k = 0; k < n; ++k)
    if (!drop[k]) bars[w++] = bars[k];
  bars.resize(w);
  return bars;
}

// ---- merging -----------------------------------------------------------------------------------
namespace {
auto fields(const BAR& b) { return std::tie(b.t, b.o, b.h, b.l, b.c, b.sp, b.v); }
}  // namespace

int64_t merge_m1(std::string_view symbol, std::span<const BAR> fresh) {
  auto hold = writer(symbol);
  return _merge_m1(symbol, fresh);
}

namespace {

bool flat(const BAR& b) { return b.o == b.h && b.o == b.l && b.o == b.c && b.v == 0; }
// b continues a flat run that `a` ends.
bool joins(const BAR& a, const BAR& b) {
  return flat(a) && flat(b) && b.c == a.c && int64_t(b.t) - int64_t(a.t) == 60;
}

// Which copy of a file a scan looked at: the same name, inode, size and change time are the same
// bytes, since bar files are only ever replaced whole.
struct Seen {
  uint64_t device = 0, inode = 0;
  int64_t size = -1, mtime_ns = 0;
  bool operator==(const Seen&) const = default;
};
Seen seen_of(const std::string& path) {
  platform::PathInfo i = platform::what_is(path);
  if (i.err) return {};
  return Seen{i.device, i.inode, i.size, i.mtime_ns};
}

// The M1 copies known to hold no filler run, by path. It saves a scan of the whole history before
// each appended batch; a copy written by anyone else is another inode and is scanned again.
struct Filtered {
  std::mutex mu;
  std::map<std::string, Seen, std::less<>> by_path;
};
Filtered& filtered() {
  static Filtered& f = *new Filtered;
  return f;
}
void remember_filtered(const std::string& path, const Seen& s) {
  std::lock_guard g(filtered().mu);
  filtered().by_path[path] = s;
}

// Whether the held minutes hold no run of FILLER_RUN flat minutes: read in pieces, so the history
// is never in memory whole.
bool holds_no_filler(const BarFile& held) {
  const Seen now = seen_of(held.path);
  {
    std::lock_guard g(filtered().mu);
    auto it = filtered().by_path.find(held.path);
    if (it != filtered().by_path.end() && it->second == now) return true;
  }
  std::vector<BAR> piece(size_t(1) << 15);
  BAR prev{};
  int64_t run = 0;
  for (int64_t at = 0; at < held.count;) {
    int64_t got = held.read_into(at, std::min<int64_t>(int64_t(piece.size()), held.count - at), piece.data());
    if (got <= 0) return false;
    for (int64_t k = 0; k < got; ++k) {
      const BAR& b = piece[size_t(k)];
      run = (run > 0 && joins(prev, b)) ? run + 1 : (flat(b) ? 1 : 0);
      if (run >= FILLER_RUN) return false;
      prev = b;
    }
    at += got;
  }
  remember_filtered(held.path, now);
  return true;
}

// The normal download: every incoming minute lies after the last one held. The new file is the
// held bytes, copied inside the kernel, then the incoming minutes; only the held minutes that a
// filler run across the join could reach are read back. Answers -1 when the held minutes must
// be merged whole after all (they hold a filler run of their own, from an older version).
int64_t append_m1(std::string_view symbol, BarFile& held, std::vector<BAR>& in) {
  const std::string folder = folder_name(symbol);
  const std::string& path = held.path;
  const int64_t n = held.count;
  int64_t keep = n;  // held records that stay as they are
  const int64_t first_new = int64_t(in.front().t);
  int64_t changed_from = first_new;
  std::vector<BAR> tail_and_new;
  if (!_is_direct(symbol)) {
    if (!holds_no_filler(held)) return -1;
    // A held run shorter than FILLER_RUN at the end may grow past it with the incoming minutes.
    const int64_t k = std::min<int64_t>(n, FILLER_RUN - 1);
    std::vector<BAR> tail(static_cast<size_t>(k));
    if (held.read_into(n - k, k, tail.data()) != k) return -1;
    size_t run = 0;
    for (size_t i = tail.size(); i > 0; --i) {
      if (!flat(tail[i - 1]) || (i < tail.size() && !joins(tail[i - 1], tail[i]))) break;
      ++run;
    }
    if (run > 0 && !joins(tail.back(), in.front())) run = 0;  // the incoming minutes do not continue it
    keep = n - int64_t(run);
    if (run == 0) {
      tail_and_new.swap(in);
    } else {
      tail_and_new.reserve(run + in.size());
      tail_and_new.assign(tail.end() - long(run), tail.end());
      tail_and_new.insert(tail_and_new.end(), in.begin(), in.end());
      std::vector<BAR>().swap(in);
    }
    const size_t before = tail_and_new.size();
    tail_and_new = drop_filler(std::move(tail_and_new));
    if (tail_and_new.size() != before)
      log::info("store", "filler minutes removed", {{"symbol", folder}, {"removed", int64_t(before - tail_and_new.size())}});
    if (run > 0) changed_from = int64_t(tail[tail.size() - run].t);
  } else {
    tail_and_new.swap(in);
  }
  _test_point("merge:loaded", path);
  _mark_changed(symbol, changed_from);
  NewCopy copy(path);
  copy.copy_front(held.file(), keep * int64_t(sizeof(BAR)));
  copy.put(tail_and_new);
  copy.sync();
  const int64_t total = copy.records();
  // The replaced copy is let go on a thread of its own: freeing the blocks of a file of a whole
  // history takes the file system a while, and the next batch need not wait for it.
  platform::File old;
  (void)old.open(path, platform::Access::Read);
  held.leave();
  // The copy about to take the name holds no filler run either.
  const Seen written = seen_of(copy.tmp());
  copy.place();
  if (!_is_direct(symbol)) remember_filtered(path, written);
  if (old.is_open()) {
    try {
      core::start_thread("store-let-go", [f = std::make_shared<platform::File>(std::move(old))] { (void)f->close(); });
    } catch (...) {
      // No thread to be had: it is closed here, as before.
    }
  }
  return total;
}

// Index of the first bar of the first filler run, or bars.size().
size_t first_filler(const std::vector<BAR>& bars) {
  int64_t run = 0;
  for (size_t i = 0; i < bars.size(); ++i) {
    run = (run > 0 && joins(bars[i - 1], bars[i])) ? run + 1 : (flat(bars[i]) ? 1 : 0);
    if (run >= FILLER_RUN) return i + 1 - size_t(run);
  }
  return bars.size();
}

}  // namespace

int64_t merge_m1(std::string_view symbol, std::vector<BAR>&& fresh) {
  auto hold = writer(symbol);
  return _merge_m1(symbol, std::move(fresh));
}

int64_t _merge_m1(std::string_view symbol, std::span<const BAR> fresh) {
  return _merge_m1(symbol, std::vector<BAR>(fresh.begin(), fresh.end()));
}

int64_t _merge_m1(std::string_view symbol, std::vector<BAR>&& fresh) {
  std::vector<BAR> in = sane(std::move(fresh));
  // Counting needs no read of the records: a damaged file counts 0 either way.
  if (in.empty()) return bar_count(symbol, "M1");
  // Of two incoming bars for one minute, the lower open wins (then high, low, close, spread,
  // volume): a fixed rule, so that a merge does not depend on the order a source sent them in.
  // Downloads hand their units over in time order, so the sort is mostly not needed at all.
  if (std::adjacent_find(in.begin(), in.end(), [](const BAR& a, const BAR& b) { return a.t >= b.t; }) != in.end()) {
    std::sort(in.begin(), in.end(), [](const BAR& a, const BAR& b) { return fields(a) < fields(b); });
    in.erase(std::unique(in.begin(), in.end(), [](const BAR& a, const BAR& b) { return a.t == b.t; }), in.end());
  }
  const std::string path = bar_path(symbol, "M1");
  bool none_held = false;
  {
    BarFile held(path, std::string(symbol));
    if (held.count > 0) held.enter();
    if (held.is_open() && held.count > 0 && held.stamp(held.count - 1) < in.front().t) {
      int64_t n = append_m1(symbol, held, in);
      if (n >= 0) return n;
    }
    none_held = held.count == 0;
  }

  const int64_t changed_from = int64_t(in.front().t);
  std::vector<BAR> merged;
  if (none_held) {
    // Nothing held (or a damaged file, which counts nothing): the incoming run is the result, and
    // is not copied.
    merged.swap(in);
    _test_point("merge:loaded", path);
  } else {
    // Bars already held win over incoming ones of the same minute: a re-download from a source
    // without spreads must not downgrade minutes held with real ones. Both runs are sorted with
    // unique times, so the held run grows in place, filled from its end: the file is never in
    // memory twice.
    merged = _load_with_room(symbol, "M1", in.size());
    _test_point("merge:loaded", path);
    size_t i = merged.size(), j = in.size(), same = 0;
    for (size_t a = 0, b = 0; a < i && b < j;) {
      if (merged[a].t < in[b].t) ++a;
      else if (in[b].t < merged[a].t) ++b;
      else ++same, ++a, ++b;
    }
    size_t w = i + j - same;
    merged.resize(w);
    while (j > 0) {
      if (i > 0 && merged[i - 1].t >= in[j - 1].t) {
        if (merged[i - 1].t == in[j - 1].t) --j;
        merged[--w] = merged[--i];
      } else {
        merged[--w] = in[--j];
      }
    }
    in.clear();
    in.shrink_to_fit();
  }
  int64_t first_change = changed_from;
  if (!_is_direct(symbol)) {
    size_t before = merged.size();
    if (size_t f = first_filler(merged); f < merged.size()) first_change = std::min(first_change, int64_t(merged[f].t));
    merged = drop_filler(std::move(merged));
    if (merged.size() != before)
      log::info("store", "filler minutes removed",
                {{"symbol", folder_name(symbol)}, {"removed", int64_t(before - merged.size())}});
  }
  std::string dir = sym_dir(symbol);
  if (int e = platform::make_dirs(dir, 0755)) throw core::OsError::from_errno(e, dir);
  _mark_changed(symbol, first_change);
  _write_bars_as_is(path, merged, symbol);
  if (!_is_direct(symbol)) remember_filtered(path, seen_of(path));
  return int64_t(merged.size());
}

// ---- funding stamps ----------------------------------------------------------------------------
namespace {

// The held stamps; `err` is the errno of a read that failed (ENOENT for a missing file).
std::vector<FUNDING> read_funding(const std::string& path, int& err) {
  err = 0;
  auto r = platform::read_file(path);
  if (r.err) {
    err = r.err;
    return {};
  }
  std::vector<FUNDING> out(r.bytes.size() / sizeof(FUNDING));
  if (!out.empty()) std::memcpy(out.data(), r.bytes.data(), out.size() * sizeof(FUNDING));
  return out;
}

}  // namespace

std::vector<FUNDING> load_funding(std::string_view symbol) noexcept {
  try {
    int err = 0;
    return read_funding(funding_path(symbol), err);
  } catch (...) {
    return {};
  }
}

int64_t merge_funding(std::string_view symbol, std::span<const FUNDING> fresh) {
  if (fresh.empty()) return int64_t(load_funding(symbol).size());
  // Under the writer hold: two merges of one instrument would both write funding.bin.tmp, and the
  // later replace would drop the earlier one's stamps.
  auto hold = writer(symbol);
  std::string path = funding_path(symbol);
  int err = 0;
  std::vector<FUNDING> all = read_funding(path, err);
  // Only a missing file is "nothing held": on any other failure the file would be rewritten with
  // the incoming stamps alone.
  if (err && err != ENOENT) throw core::OsError::from_errno(err, path);
  all.insert(all.end(), fresh.begin(), fresh.end());
  std::stable_sort(all.begin(), all.end(), [](const FUNDING& a, const FUNDING& b) { return a.t < b.t; });
  // Keep the last of each moment: an incoming stamp is the archive read again, and corrects the
  // held one.
  std::vector<FUNDING> kept;
  kept.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i)
    if (i + 1 == all.size() || all[i + 1].t != all[i].t) kept.push_back(all[i]);
  std::string dir = sym_dir(symbol);
  if (int e = platform::make_dirs(dir, 0755)) throw core::OsError::from_errno(e, dir);
  std::string tmp = path + ".tmp";
  try {
    _on_disk(tmp, std::string_view(reinterpret_cast<const char*>(kept.data()), kept.size() * sizeof(FUNDING)));
    _replace(tmp, path);
  } catch (...) {
    platform::remove_file(tmp);
    throw;
  }
  return int64_t(kept.size());
}

}  // namespace pelorin::store
