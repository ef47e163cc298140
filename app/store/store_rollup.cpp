// Roll-up into coarser timeframes, the week start, the W1 check, the rebuild of the derived files
// and the meta record.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <unordered_map>
#include <unordered_set>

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

// A period in progress. Spreads and volumes are summed, so a coarser period fed from finer ones
// still averages its spread over the minutes.
struct Acc {
  int64_t t;  // the record's stamp
  int32_t o, h, l, c;
  uint64_t sp, v, n;
  BAR done() const {
    return BAR{uint32_t(t), o, h, l, c, uint32_t(sp / n), uint32_t(std::min<uint64_t>(v, 4294967295u))};
  }
  // A later bar of the same period.
  void add(const BAR& b) {
    h = std::max(h, b.h);
    l = std::min(l, b.l);
    c = b.c;
    sp += b.sp;
    v += b.v;
    ++n;
  }
};

// One record per run of bars sharing a period. `off(i, t)` is the clock's offset at bar i;
// `stamp(local_start, utc_start)` the record's stamp. Invariant: a new run begins exactly where a
// bar's period differs from its predecessor's; the cached range [lo, hi) is the current key's, so
// a bar inside it shares the key without a division.
template <class Off, class Stamp>
std::vector<BAR> roll(std::span<const BAR> bars, int64_t period, int64_t shift, Off off, Stamp stamp) {
  std::vector<BAR> out;
  if (bars.empty()) return out;
  out.reserve(std::min(bars.size(), bars.size() * 60 / size_t(std::max<int64_t>(period, 60)) + 16));
  int64_t lo = 1, hi = 0;  // empty: the first bar opens a run
  Acc cur{};
  bool open = false;
  for (size_t i = 0; i < bars.size(); ++i) {
    const BAR& b = bars[i];
    int64_t o = off(i, int64_t(b.t));
    int64_t local = int64_t(b.t) + o;
    if (local >= lo && local < hi) {
      cur.add(b);
      continue;
    }
    if (open) out.push_back(cur.done());
    Period p = period_at(local, period, shift);
    lo = p.lo;
    hi = p.hi;
    cur = Acc{stamp(p.lo, p.lo - o), b.o, b.h, b.l, b.c, b.sp, b.v, 1};
    open = true;
  }
  out.push_back(cur.done());
  return out;
}

inline int64_t utc_stamp(int64_t /*local_start*/, int64_t utc_start) { return utc_start; }

}  // namespace

std::vector<BAR> aggregate(std::span<const BAR> bars, int64_t period, int64_t shift, std::span<const int64_t> offsets,
                           const OffsetAt& offset_at) {
  if (bars.empty() || period <= 0) return {};
  if (offsets.empty() || offsets.size() != bars.size())
    return roll(bars, period, shift, [](size_t, int64_t) { return int64_t(0); }, utc_stamp);
  auto off = [&](size_t i, int64_t) { return offsets[i]; };
  if (!offset_at) return roll(bars, period, shift, off, utc_stamp);
  // A period that began before the clock changed began under the old offset, although its bars
  // carry the new one: stamped with theirs it would read back into the period before.
  std::vector<int64_t> locals, starts;
  auto out = roll(bars, period, shift, off, [&](int64_t local_start, int64_t utc_start) {
    locals.push_back(local_start);
    starts.push_back(utc_start);
    return utc_start;
  });
  std::vector<int64_t> at = offset_at(starts);
  for (size_t i = 0; i < out.size() && i < at.size(); ++i) out[i].t = uint32_t(locals[i] - at[i]);
  return out;
}

std::vector<BAR> _aggregate_clock(std::span<const BAR> bars, int64_t period, int64_t shift, const ChartClock& clock) {
  if (bars.empty() || period <= 0) return {};
  OffsetCursor bar_off(clock), start_off(clock);
  return roll(
      bars, period, shift, [&](size_t, int64_t t) { return bar_off.at(t); },
      [&](int64_t local_start, int64_t utc_start) { return local_start - start_off.at(utc_start); });
}

namespace {

// The stored timeframes after M1 (M5 .. W1), fed one into the next as each period closes. In UTC
// every stored period nests in the next (M5 in M15 ... a day in a week, the week shift being
// whole days), so one pass over the minutes makes them all, and a closed record leaves at once
// through `emit(level, record)`: nothing but the periods in progress is kept.
template <class Emit>
class Cascade {
 public:
  Cascade(int64_t shift, Emit emit) : shift_(shift), emit_(std::move(emit)) {
    for (size_t k = 0; k < lv_.size(); ++k) lv_[k].period = TIMEFRAMES[k + 1].seconds;
  }
  void add(const BAR& b) { feed(0, Acc{int64_t(b.t), b.o, b.h, b.l, b.c, b.sp, b.v, 1}); }
  void finish() {
    for (size_t k = 0; k < lv_.size(); ++k) close(k);
  }

 private:
  struct Level {
    int64_t period = 0;
    int64_t lo = 1, hi = 0;
    bool open = false;
    Acc acc{};
  };
  void close(size_t k) {
    Level& L = lv_[k];
    if (!L.open) return;
    emit_(k, L.acc.done());
    L.open = false;
    if (k + 1 < lv_.size()) feed(k + 1, L.acc);
  }
  void feed(size_t k, const Acc& a) {
    Level& L = lv_[k];
    if (L.open && a.t >= L.lo && a.t < L.hi) {
      L.acc.h = std::max(L.acc.h, a.h);
      L.acc.l = std::min(L.acc.l, a.l);
      L.acc.c = a.c;
      L.acc.sp += a.sp;
      L.acc.v += a.v;
      L.acc.n += a.n;
      return;
    }
    close(k);
    Period p = period_at(a.t, L.period, shift_);
    L.lo = p.lo;
    L.hi = p.hi;
    L.acc = a;
    L.acc.t = p.lo;
    L.open = true;
  }
  int64_t shift_;
  Emit emit_;
  std::array<Level, 7> lv_{};
};

}  // namespace

std::vector<std::vector<BAR>> _rollup_stored(std::span<const BAR> m1, int64_t shift) {
  std::vector<std::vector<BAR>> out(TIMEFRAMES.size() - 1);
  for (size_t k = 0; k < out.size(); ++k) out[k].reserve(m1.size() * 60 / size_t(TIMEFRAMES[k + 1].seconds) / 2 + 16);
  Cascade cascade(shift, [&](size_t k, const BAR& b) { out[k].push_back(b); });
  for (const BAR& b : m1) cascade.add(b);
  cascade.finish();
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
    Records m1 = load(symbol, "M1");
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
  if (!m1) return _roll_forward(symbol, json::Object()).counts;
  Counts counts;
  counts.emplace_back("M1", int64_t(m1->size()));
  auto derived = _rollup_stored(*m1, week_shift(symbol));
  for (size_t k = 1; k < TF_ORDER.size(); ++k) {
    _write_bars(bar_path(symbol, TF_ORDER[k]), derived[k - 1], symbol);
    counts.emplace_back(std::string(TF_ORDER[k]), int64_t(derived[k - 1].size()));
  }
  return counts;
}

namespace {
std::optional<int64_t> int_key(const json::Object& meta, std::string_view key) {
  const json::Value* v = meta.find(key);
  if (!v || !v->is_int()) return std::nullopt;
  return v->as_int();
}
}  // namespace

void _mark_changed(std::string_view symbol, int64_t t) {
  json::Object meta = read_meta(symbol);
  // No record yet: the next refresh rolls everything from the minutes in any case.
  if (meta.empty()) return;
  if (auto held = int_key(meta, CHANGED_FROM); held && *held <= t) return;
  meta.set(std::string(CHANGED_FROM), t);
  write_meta(symbol, meta);
}

Rolled _roll_forward(std::string_view symbol, const json::Object& meta) {
  const int64_t shift = week_shift(symbol);
  BarFile m1(bar_path(symbol, "M1"), std::string(symbol));
  if (m1.count > 0) m1.enter();
  const int64_t n = m1.is_open() ? m1.count : 0;
  Rolled r;
  if (n > 0) {
    r.first = m1.stamp(0);
    r.last = m1.stamp(n - 1);
  }

  // Where the derived files stop being right: at the first minute changed since they were rolled
  // (the meta record's mark), and at each file's last record, a period that may still have been
  // open. From the start of the week holding the earliest of these every stored period starts
  // afresh (they all nest in the week), so each file keeps its records before it as they are and
  // the rest is rolled from the minutes again. Anything that does not add up rolls them whole.
  constexpr size_t D = TF_ORDER.size() - 1;
  std::array<std::unique_ptr<BarFile>, D> old;
  bool forward = n > 0 && !meta.empty();
  int64_t upto = r.last + 1;
  if (forward) {
    auto first = int_key(meta, "first"), last = int_key(meta, "last"), bars = int_key(meta, "bars");
    const json::Value* spread = meta.find("has_spread");
    const json::Value* week = meta.find("week");
    forward = first && *first == r.first && spread && spread->is_bool() && week && week->is_string() &&
              week->as_string() == (shift == WEEK_SHIFT_MONDAY ? "mon" : "sun");
    if (auto mark = int_key(meta, CHANGED_FROM))
      upto = std::min(upto, *mark);
    else
      // No writer said it changed anything: then M1.bin must be the copy the record describes.
      forward = forward && bars && *bars == n && last && *last == r.last;
    if (forward) r.has_spread = spread->as_bool();
  }
  for (size_t k = 0; forward && k < D; ++k) {
    old[k] = std::make_unique<BarFile>(bar_path(symbol, TF_ORDER[k + 1]), std::string(symbol));
    if (old[k]->count > 0) old[k]->enter();
    if (!old[k]->is_open() || old[k]->count == 0) {
      forward = false;
      break;
    }
    const int64_t t = old[k]->stamp(old[k]->count - 1);
    if (t > r.last) forward = false;
    upto = std::min(upto, t);
  }
  int64_t from = 0;
  if (forward) {
    from = floor_div(upto + shift, 604800) * 604800 - shift;
    forward = from > r.first;
  }
  if (!forward) {
    from = 0;
    r.has_spread = false;
  }

  std::array<std::unique_ptr<NewCopy>, D> out;
  std::array<int64_t, D> kept{};
  for (size_t k = 0; k < D; ++k) {
    out[k] = std::make_unique<NewCopy>(bar_path(symbol, TF_ORDER[k + 1]));
    if (forward) {
      kept[k] = _seek_index(*old[k], old[k]->count, from);
      out[k]->copy_front(old[k]->file(), kept[k] * int64_t(sizeof(BAR)));
      old[k]->leave();
    }
  }
  Cascade cascade(shift, [&](size_t k, const BAR& b) { out[k]->put(b); });
  // The minutes from `from` on, a piece at a time: the history is never in memory whole.
  std::vector<BAR> piece(size_t(1) << 16);
  for (int64_t at = forward ? _seek_index(m1, n, from) : 0; at < n;) {
    const int64_t got = m1.read_into(at, std::min<int64_t>(int64_t(piece.size()), n - at), piece.data());
    if (got <= 0) throw core::OsError(EIO, "the file ended before its measured size", m1.path);
    for (int64_t i = 0; i < got; ++i) {
      const BAR& b = piece[size_t(i)];
      r.has_spread = r.has_spread || b.sp > 0;
      cascade.add(b);
    }
    at += got;
  }
  cascade.finish();
  m1.leave();
  for (auto& c : out) c->sync();
  // Each file moves over its old copy in TF_ORDER; a failure leaves the ones moved new.
  for (auto& c : out) c->place();
  r.counts.emplace_back("M1", n);
  for (size_t k = 0; k < D; ++k) r.counts.emplace_back(std::string(TF_ORDER[k + 1]), out[k]->records());
  return r;
}

int64_t bar_bytes(std::string_view symbol) {
  int64_t total = 0;
  for (auto tf : TF_ORDER) {
    platform::PathInfo info = platform::what_is(bar_path(symbol, tf));
    if (info.kind != platform::Kind::None) total += info.size;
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
  json::Object meta = read_meta(symbol);
  Rolled rolled = _roll_forward(symbol, meta);
  const int64_t bars = rolled.counts.front().second;
  double held = _held_point(meta, symbol);
  double point = row.point;
  bool keep_held = false;
  if (held != 0.0 && row.point != 0.0 && bars > 0 && std::fabs(held - row.point) > std::fabs(held) * 1e-9)
    log::warn("store", "the price step on disk differs from the catalogue's",
              {{"symbol", row.symbol}, {"on_disk", held}, {"catalogue", row.point}});
  if (row.point == 0.0 && held != 0.0 && bars > 0) {
    // meta.json is the only record of the step these bars were stored with; a catalogue that
    // lost its remembered steps must not write 0 over it.
    point = held;
    keep_held = true;
  }
  meta.erase("source");
  meta.erase(CHANGED_FROM);
  meta.set("symbol", row.symbol);
  meta.set("name", row.name);
  meta.set("group", row.group);
  meta.set("point", point);
  const json::Value* held_digits = meta.find("digits");
  if (!(keep_held && held_digits && held_digits->is_int())) meta.set("digits", row.digits);
  meta.set("contract", row.contract);
  meta.set("bars", bars);
  json::Object cmap;
  for (auto& [tf, n] : rolled.counts) cmap.set(tf, n);
  meta.set("counts", std::move(cmap));
  if (bars == 0) {
    meta.set("first", nullptr);
    meta.set("last", nullptr);
  } else {
    meta.set("first", rolled.first);
    meta.set("last", rolled.last);
  }
  meta.set("has_spread", rolled.has_spread);
  meta.set("week", week_name(symbol));
  meta.set("bytes", bar_bytes(symbol));
  write_meta(symbol, meta);
  return meta;
}

namespace {
// The count meta.json gives a timeframe; -1 when it gives none.
int64_t meta_count(const json::Object& meta, std::string_view tf) {
  const json::Value* counts = meta.find("counts");
  if (!counts || !counts->is_object()) return -1;
  const json::Value* n = counts->as_object().find(tf);
  return n && n->is_int() ? n->as_int() : -1;
}
}  // namespace

namespace {

// Whether the folder's derived files or meta record are behind its minutes, read without a lock.
bool looks_behind(std::string_view symbol) {
  const int64_t minutes = bar_count(symbol, "M1");
  const json::Object meta = read_meta(symbol);
  if (meta.contains(CHANGED_FROM)) return true;
  if (meta.empty()) return minutes > 0;  // minutes whose first refresh never came
  const json::Value* bars = meta.find("bars");
  if (!(bars && bars->is_int() && bars->as_int() == minutes && meta_count(meta, "M1") == minutes)) return true;
  for (size_t k = 1; k < TF_ORDER.size(); ++k)
    if (meta_count(meta, TF_ORDER[k]) != bar_count(symbol, TF_ORDER[k])) return true;
  return false;
}

// What a reader last saw of an instrument whose files agreed (or could not be put right): the
// minute file and the meta record as they were then. Both are only ever replaced whole, so a
// writer that changes either gives it a new inode, and the next read looks again.
struct Looked {
  uint64_t m1_inode = 0, meta_inode = 0;
  int64_t m1_size = -1, meta_size = -1, m1_ns = 0, meta_ns = 0;
  bool operator==(const Looked&) const = default;
};
struct LookedAt {
  std::mutex m;
  std::unordered_map<std::string, Looked> by_folder;
};
LookedAt& looked_at() {
  static LookedAt& l = *new LookedAt;
  return l;
}

// The folders a reader of this process (the start-up repair among them) is putting right now. A
// second reader of one waits for that repair rather than answer from the files it is replacing.
// A folder is claimed before its writer hold is taken, so no reader finds the hold taken by a
// repair it cannot see.
struct Repairs {
  std::mutex m;
  std::condition_variable ended;
  std::unordered_set<std::string> folders;
};
Repairs& repairs() {
  static Repairs& r = *new Repairs;
  return r;
}
class Claim {
 public:
  explicit Claim(std::string folder) : folder_(std::move(folder)) {}
  ~Claim() {
    Repairs& r = repairs();
    {
      std::lock_guard g(r.m);
      r.folders.erase(folder_);
    }
    r.ended.notify_all();
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

 private:
  std::string folder_;
};
// Claims `folder` for a repair, or, when a repair of this process has it, waits for that one to
// end and answers nullopt.
std::optional<Claim> claim_or_wait(const std::string& folder) {
  Repairs& r = repairs();
  std::unique_lock g(r.m);
  if (r.folders.insert(folder).second) return std::optional<Claim>(std::in_place, folder);
  g.unlock();
  _test_point("repair:wait", folder);
  g.lock();
  r.ended.wait(g, [&] { return !r.folders.contains(folder); });
  return std::nullopt;
}
Looked look_now(std::string_view symbol) {
  const platform::PathInfo m1 = platform::what_is(bar_path(symbol, "M1"));
  const platform::PathInfo meta = platform::what_is(meta_path(symbol));
  return {m1.inode, meta.inode, m1.kind == platform::Kind::None ? -1 : m1.size,
          meta.kind == platform::Kind::None ? -1 : meta.size, m1.mtime_ns, meta.mtime_ns};
}

}  // namespace

bool repair_on_read(std::string_view symbol) noexcept {
  try {
    const std::string folder = sym_dir(symbol);
    const Looked now = look_now(symbol);
    if (now.m1_size < 0 && now.meta_size < 0) return false;  // nothing held: no folder is made
    auto& l = looked_at();
    {
      std::lock_guard g(l.m);
      auto it = l.by_folder.find(folder);
      if (it != l.by_folder.end() && it->second == now) return false;
    }
    bool rebuilt = false;
    if (looks_behind(symbol)) {
      const std::optional<Claim> claim = claim_or_wait(folder);
      if (!claim) return false;  // put right by the repair it waited for
      // A writer of this instrument that is alive (here or in another process) holds it, and
      // refreshes what it changed itself: only a dead writer's leftovers are put right here.
      std::optional<WriterHold> hold;
      try {
        hold.emplace(symbol, false);
      } catch (const WriterBusy&) {
        return false;
      }
      try {
        rebuilt = repair_derived(symbol);
      } catch (const std::exception& e) {
        // Looked at again only once its files change: a full disk is not retried on every read.
        log::warn("store", "the timeframes could not be rebuilt",
                  {{"symbol", folder_name(symbol)}, {"error", std::string(e.what())}});
      }
    }
    const Looked after = look_now(symbol);
    std::lock_guard g(l.m);
    l.by_folder[folder] = after;
    return rebuilt;
  } catch (...) {
    return false;
  }
}

int repair_marked() noexcept {
  int rebuilt = 0;
  try {
    const std::string dir = paths::data_dir();
    platform::Listing listing = platform::list_dir(dir);
    if (listing.err) return 0;
    for (const auto& e : listing.entries) {
      if (e.kind != platform::Kind::Folder) continue;
      const std::string symbol = symbol_for_folder(e.name);
      if (symbol.empty()) continue;
      const json::Object meta = read_meta(symbol);
      const bool marked = meta.contains(CHANGED_FROM) || (meta.empty() && bar_count(symbol, "M1") > 0);
      if (marked && repair_on_read(symbol)) ++rebuilt;
    }
  } catch (...) {
  }
  return rebuilt;
}

bool repair_derived(std::string_view symbol) {
  const std::string dir = sym_dir(symbol);
  if (!platform::is_folder(dir)) return false;  // nothing held, and no folder made for nothing
  auto hold = writer(symbol);
  // No other writer of the instrument runs now: any temporary file here was left by one that died.
  // The kept-file replaces (meta.json, the manifest) may run beside a writer: theirs go only when
  // their own writer has ended.
  platform::Listing here = platform::list_dir(dir);
  for (const auto& e : here.entries)
    if (e.kind == platform::Kind::File && e.name.size() > 4 && e.name.ends_with(".tmp") && !paths::_is_aside(e.name))
      platform::remove_file(dir + "/" + e.name);
  _sweep_asides(dir);
  const int64_t minutes = bar_count(symbol, "M1");
  json::Object meta = read_meta(symbol);
  if (minutes == 0 && meta.empty()) return false;
  const json::Value* bars = meta.find("bars");
  // A mark of changed minutes says the same outright, also when the counts happen to agree.
  bool agree = bars && bars->is_int() && bars->as_int() == minutes && meta_count(meta, "M1") == minutes &&
               !meta.contains(CHANGED_FROM);
  for (size_t k = 1; agree && k < TF_ORDER.size(); ++k)
    agree = meta_count(meta, TF_ORDER[k]) == bar_count(symbol, TF_ORDER[k]);
  if (agree) return false;
  log::warn("store", "the timeframes did not match the minutes; rebuilt", {{"symbol", folder_name(symbol)}});
  _refresh_meta(symbol);
  return true;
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
