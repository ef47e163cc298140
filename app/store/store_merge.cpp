// New minutes into M1.bin: scaling, cleaning, the merge with the bars held, filler runs; and the
// funding stamps of perpetuals.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <tuple>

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

int64_t _merge_m1(std::string_view symbol, std::span<const BAR> fresh) {
  std::vector<BAR> in = sane(std::vector<BAR>(fresh.begin(), fresh.end()));
  if (in.empty()) return int64_t(load(symbol, "M1").size());
  // Of two incoming bars for one minute, the lower open wins (then high, low, close, spread,
  // volume): a fixed rule, so that a merge does not depend on the order a source sent them in.
  // Downloads hand their units over in time order, so the sort is mostly not needed at all.
  if (std::adjacent_find(in.begin(), in.end(), [](const BAR& a, const BAR& b) { return a.t >= b.t; }) != in.end()) {
    std::sort(in.begin(), in.end(), [](const BAR& a, const BAR& b) { return fields(a) < fields(b); });
    in.erase(std::unique(in.begin(), in.end(), [](const BAR& a, const BAR& b) { return a.t == b.t; }), in.end());
  }

  // Bars already held win over incoming ones of the same minute: a re-download from a source
  // without spreads must not downgrade minutes held with real ones. Both runs are sorted with
  // unique times, so the held run grows in place, filled from its end: the file is never in
  // memory twice.
  std::vector<BAR> merged = _load_with_room(symbol, "M1", in.size());
  _test_point("merge:loaded", bar_path(symbol, "M1"));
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
  if (!_is_direct(symbol)) {
    size_t before = merged.size();
    merged = drop_filler(std::move(merged));
    if (merged.size() != before)
      log::info("store", "filler minutes removed",
                {{"symbol", folder_name(symbol)}, {"removed", int64_t(before - merged.size())}});
  }
  std::string dir = sym_dir(symbol);
  if (int e = platform::make_dirs(dir, 0755)) throw core::OsError::from_errno(e, dir);
  _write_bars(bar_path(symbol, "M1"), merged, symbol);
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
