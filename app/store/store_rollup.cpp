// Roll-up into coarser timeframes, the week start, the W1 check, the rebuild of the derived files
// and the meta record.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "log/log.hpp"
#include "platform/fs.hpp"
#include "settings/paths.hpp"
#include "store/store.hpp"
#include "store/store_internal.hpp"

namespace pelorin::store {

namespace {

inline int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// A period in progress: bars of one run of equal keys. Spreads and volumes are summed so a
// coarser period can be rolled up from finer ones and still average its spread over minutes.
struct Acc {
  int64_t t;  // UTC start of the period
  int64_t local_start;
  int32_t o, h, l, c;
  uint64_t sp_sum, v_sum, n;
};

// The period a clock reading falls in, as the half-open local range [lo, hi).
struct Period {
  int64_t lo, hi;
};

inline Period period_at(int64_t local, int64_t period, int64_t shift) {
  if (period == 604800) {
    int64_t lo = floor_div(local + shift, period) * period - shift;
    return {lo, lo + period};
  }
  if (period < 86400 && 86400 % period != 0) {
    // Lengths that do not divide the day restart at each day's start; the day's last one is short.
    int64_t day = floor_div(local, 86400) * 86400;
    int64_t lo = day + (local - day) / period * period;
    return {lo, std::min(lo + period, day + 86400)};
  }
  int64_t lo = floor_div(local, period) * period;
  return {lo, lo + period};
}

inline uint64_t sp_of(const BAR& b) { return b.sp; }
inline uint64_t v_of(const BAR& b) { return b.v; }
inline uint64_t n_of(const BAR&) { return 1; }
inline int64_t t_of(const BAR& b) { return b.t; }
inline uint64_t sp_of(const Acc& a) { return a.sp_sum; }
inline uint64_t v_of(const Acc& a) { return a.v_sum; }
inline uint64_t n_of(const Acc& a) { return a.n; }
inline int64_t t_of(const Acc& a) { return a.t; }

// Invariant: a new run begins exactly where a bar's period differs from its predecessor's; the
// cached range [lo, hi) is the current key's, so a bar inside it shares the key without a division.
template <class In, bool WithOffsets>
std::vector<Acc> roll(std::span<const In> bars, int64_t period, int64_t shift, std::span<const int64_t> offsets) {
  std::vector<Acc> out;
  if (bars.empty()) return out;
  out.reserve(bars.size() * 60 / size_t(std::max<int64_t>(period, 60)) + 16);
  int64_t lo = 1, hi = 0;  // empty: the first bar opens a run
  Acc* cur = nullptr;
  for (size_t i = 0; i < bars.size(); ++i) {
    const In& b = bars[i];
    int64_t off = WithOffsets ? offsets[i] : 0;
    int64_t local = t_of(b) + off;
    if (local >= lo && local < hi) {
      cur->h = std::max(cur->h, b.h);
      cur->l = std::min(cur->l, b.l);
      cur->c = b.c;
      cur->sp_sum += sp_of(b);
      cur->v_sum += v_of(b);
      cur->n += n_of(b);
      continue;
    }
    Period p = period_at(local, period, shift);
    lo = p.lo;
    hi = p.hi;
    out.push_back(Acc{p.lo - off, p.lo, b.o, b.h, b.l, b.c, sp_of(b), v_of(b), n_of(b)});
    cur = &out.back();
  }
  return out;
}

std::vector<BAR> finish(const std::vector<Acc>& acc) {
  std::vector<BAR> out(acc.size());
  for (size_t i = 0; i < acc.size(); ++i) {
    const Acc& a = acc[i];
    out[i] = BAR{uint32_t(a.t), a.o, a.h, a.l, a.c, uint32_t(a.sp_sum / a.n),
                 uint32_t(std::min<uint64_t>(a.v_sum, 4294967295u))};
  }
  return out;
}

}  // namespace

std::vector<BAR> aggregate(std::span<const BAR> bars, int64_t period, int64_t shift, std::span<const int64_t> offsets,
                           const OffsetAt& offset_at) {
  if (bars.empty() || period <= 0) return {};
  bool with = !offsets.empty() && offsets.size() == bars.size();
  std::vector<Acc> acc = with ? roll<BAR, true>(bars, period, shift, offsets) : roll<BAR, false>(bars, period, shift, {});
  if (with && offset_at) {
    // A period that began before the clock changed began under the old offset, although its
    // bars carry the new one: stamped with theirs it would read back into the period before.
    std::vector<int64_t> starts(acc.size());
    for (size_t i = 0; i < acc.size(); ++i) starts[i] = acc[i].t;
    std::vector<int64_t> at = offset_at(starts);
    for (size_t i = 0; i < acc.size() && i < at.size(); ++i) acc[i].t = acc[i].local_start - at[i];
  }
  return finish(acc);
}

std::vector<std::vector<BAR>> _rollup_stored(std::span<const BAR> m1, int64_t shift) {
  // In UTC every stored period nests in the next (M5 in M15 ... a day in a week, the week shift
  // being whole days), so each is rolled up from the one before: about 1.3 passes over the
  // minutes instead of seven.
  std::vector<std::vector<BAR>> out;
  std::vector<Acc> prev = roll<BAR, false>(m1, TIMEFRAMES[1].seconds, shift, {});
  out.push_back(finish(prev));
  for (size_t k = 2; k < TIMEFRAMES.size(); ++k) {
    std::vector<Acc> next = roll<Acc, false>(std::span<const Acc>(prev), TIMEFRAMES[k].seconds, shift, {});
    out.push_back(finish(next));
    prev = std::move(next);
  }
  return out;
}

int64_t week_shift(std::string_view symbol) noexcept {
  try {
    return _is_direct(symbol) ? WEEK_SHIFT_MONDAY : WEEK_SHIFT_SUNDAY;
  } catch (...) {
    return WEEK_SHIFT_SUNDAY;
  }
}

namespace {
std::string week_name(std::string_view symbol) {
  return week_shift(symbol) == WEEK_SHIFT_MONDAY ? "mon" : "sun";
}
bool week_is(const json::Object& meta, const std::string& want) {
  const json::Value* w = meta.find("week");
  return w && w->is_string() && w->as_string() == want;
}
}  // namespace

void _w1_current(std::string_view symbol) {
  std::string want = week_name(symbol);
  json::Object meta = read_meta(symbol);
  if (meta.empty() || week_is(meta, want)) return;
  try {
    auto hold = writer(symbol, false);
    meta = read_meta(symbol);
    if (meta.empty() || week_is(meta, want)) return;  // another writer did it
    std::vector<BAR> m1 = load(symbol, "M1");
    if (m1.empty()) return;
    auto w1 = aggregate(m1, 604800, week_shift(symbol));
    _write_bars(bar_path(symbol, "W1"), w1, symbol);
    meta = read_meta(symbol);
    meta.set("week", want);
    write_meta(symbol, meta);
  } catch (const WriterBusy&) {
    // Another writer holds the instrument: the reader goes on with W1 as it is.
  } catch (const core::OsError&) {
  }
}

Counts rebuild_timeframes(std::string_view symbol, const std::vector<BAR>* m1) {
  std::vector<BAR> own;
  if (!m1) {
    own = load(symbol, "M1");
    m1 = &own;
  }
  Counts counts;
  counts.emplace_back("M1", int64_t(m1->size()));
  auto derived = _rollup_stored(*m1, week_shift(symbol));
  for (size_t k = 1; k < TF_ORDER.size(); ++k) {
    _write_bars(bar_path(symbol, TF_ORDER[k]), derived[k - 1], symbol);
    counts.emplace_back(std::string(TF_ORDER[k]), int64_t(derived[k - 1].size()));
  }
  return counts;
}

int64_t bar_bytes(std::string_view symbol) {
  int64_t total = 0;
  for (auto tf : TF_ORDER) {
    struct stat st;
    if (::stat(bar_path(symbol, tf).c_str(), &st) == 0) total += int64_t(st.st_size);
  }
  return total;
}

double _held_point(const json::Object& meta, std::string_view symbol) noexcept {
  try {
    const json::Value* v = meta.find("point");
    if (!v || v->is_null()) return 0.0;
    if (v->is_number()) {
      double d = v->as_double();
      if (std::isfinite(d)) return d;
    } else if (v->is_string()) {
      const std::string& s = v->as_string();
      double d = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), d);
      if (r.ec == std::errc() && r.ptr == s.data() + s.size() && std::isfinite(d)) return d;
    }
    // A damaged step must not block every later refresh of the instrument: it is read as unknown.
    log::warn("store", "the price step in meta.json cannot be read", {{"symbol", std::string(symbol)}});
  } catch (...) {
  }
  return 0.0;
}

json::Object refresh_meta(std::string_view symbol) {
  auto hold = writer(symbol);
  return _refresh_meta(symbol);
}

json::Object _refresh_meta(std::string_view symbol) {
  CatalogRow row = _catalog_row(symbol);
  std::vector<BAR> m1 = load(symbol, "M1");
  Counts counts = rebuild_timeframes(symbol, &m1);
  json::Object meta = read_meta(symbol);
  double held = _held_point(meta, symbol);
  double point = row.point;
  bool keep_held = false;
  if (held != 0.0 && row.point != 0.0 && !m1.empty() && std::fabs(held - row.point) > std::fabs(held) * 1e-9)
    log::warn("store", "the price step on disk differs from the catalogue's",
              {{"symbol", row.symbol}, {"on_disk", held}, {"catalogue", row.point}});
  if (row.point == 0.0 && held != 0.0 && !m1.empty()) {
    // meta.json is the only record of the step these bars were stored with; a catalogue that
    // lost its remembered steps must not write 0 over it.
    point = held;
    keep_held = true;
  }
  meta.erase("source");
  meta.set("symbol", row.symbol);
  meta.set("name", row.name);
  meta.set("group", row.group);
  meta.set("point", point);
  const json::Value* held_digits = meta.find("digits");
  if (!(keep_held && held_digits && held_digits->is_int())) meta.set("digits", row.digits);
  meta.set("contract", row.contract);
  meta.set("bars", int64_t(m1.size()));
  json::Object cmap;
  for (auto& [tf, n] : counts) cmap.set(tf, n);
  meta.set("counts", std::move(cmap));
  if (m1.empty()) {
    meta.set("first", nullptr);
    meta.set("last", nullptr);
  } else {
    meta.set("first", int64_t(m1.front().t));
    meta.set("last", int64_t(m1.back().t));
  }
  bool spread = std::any_of(m1.begin(), m1.end(), [](const BAR& b) { return b.sp > 0; });
  meta.set("has_spread", spread);
  meta.set("week", week_name(symbol));
  meta.set("bytes", bar_bytes(symbol));
  write_meta(symbol, meta);
  return meta;
}

json::Object read_meta(std::string_view symbol) noexcept {
  try {
    auto r = platform::read_file(meta_path(symbol));
    if (r.err) return {};
    json::Value v = json::parse(r.bytes);
    if (!v.is_object()) return {};
    return v.as_object();
  } catch (...) {
    return {};
  }
}

void write_meta(std::string_view symbol, const json::Object& meta) {
  std::string dir = sym_dir(symbol);
  if (int e = platform::make_dirs(dir, 0755)) throw core::OsError::from_errno(e, dir);
  paths::write_aside(meta_path(symbol), json::dump_pretty(json::Value(meta)));
}

}  // namespace pelorin::store
