// The chart clock (parsing, offsets under the five daylight rules, which timeframes it cuts) and
// windows of any timeframe in any clock.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/fs.hpp"
#include "store/store.hpp"
#include "store/store_internal.hpp"

namespace pelorin::store {

// ---- parsing -----------------------------------------------------------------------------------
Cut parse_cut(std::string_view rule) noexcept {
  size_t i = 0;
  bool neg = false;
  if (i < rule.size() && rule[i] == '-') {
    neg = true;
    ++i;
  }
  size_t digits_from = i;
  int64_t minutes = 0;
  while (i < rule.size() && rule[i] >= '0' && rule[i] <= '9' && i - digits_from < 4) minutes = minutes * 10 + (rule[i++] - '0');
  size_t ndigits = i - digits_from;
  if (ndigits == 0) return std::nullopt;
  std::string dst;
  if (i < rule.size()) {
    if (rule[i] != ':') return std::nullopt;
    std::string_view name = rule.substr(i + 1);
    if (name != "eu" && name != "us" && name != "usc" && name != "ir" && name != "au") return std::nullopt;
    dst = std::string(name);
  }
  if (neg) minutes = -minutes;
  if (minutes < -840 || minutes > 840 || minutes % 30 != 0) return std::nullopt;
  if ((dst == "usc" && minutes != -360) || (dst == "ir" && minutes != 210) || (dst == "au" && minutes != 600))
    return std::nullopt;
  if (minutes == 0 && dst.empty()) return std::nullopt;
  return ChartClock{minutes * 60, dst};
}

int64_t _sunday(int year, int month, int nth) noexcept {
  using namespace std::chrono;
  sys_days d;
  if (nth == 0)
    d = sys_days(year_month_weekday_last(std::chrono::year(year), std::chrono::month(unsigned(month)),
                                         weekday_last(Sunday)));
  else
    d = sys_days(year_month_weekday(std::chrono::year(year), std::chrono::month(unsigned(month)),
                                    weekday_indexed(Sunday, unsigned(nth))));
  return int64_t(d.time_since_epoch().count()) * 86400;
}

// ---- offsets -----------------------------------------------------------------------------------
OffsetCursor::OffsetCursor(const ChartClock& clock) : std_(clock.std) {
  if (clock.dst.empty())
    kind_ = 0;
  else if (clock.dst == "eu")
    kind_ = 1;
  else if (clock.dst == "us")
    kind_ = 2;
  else {
    kind_ = 3;
    table_ = _dst_changes(clock.dst);
    if (table_.empty()) kind_ = 0;
  }
}

int64_t OffsetCursor::at(int64_t t) {
  switch (kind_) {
    case 1:
    case 2: {
      if (t < year_lo_ || t >= year_hi_) {
        int y = from_unix(double(t)).year;
        year_lo_ = to_unix({y, 1, 1, 0, 0, 0});
        year_hi_ = to_unix({y + 1, 1, 1, 0, 0, 0});
        if (kind_ == 1) {
          summer_from_ = _sunday(y, 3, 0) + 3600;
          summer_to_ = _sunday(y, 10, 0) + 3600;
        } else if (y >= 2007) {
          summer_from_ = _sunday(y, 3, 2) + 25200;
          summer_to_ = _sunday(y, 11, 1) + 21600;
        } else {
          summer_from_ = _sunday(y, 4, 1) + 25200;
          summer_to_ = _sunday(y, 10, 0) + 21600;
        }
      }
      return std_ + (t >= summer_from_ && t < summer_to_ ? 3600 : 0);
    }
    case 3: {
      if (t < lo_ || t >= hi_) {
        // The change in force is the last one at or before t (a change at exactly t is in force).
        if (idx_ < table_.size() && t >= table_[idx_].t && (idx_ + 1 >= table_.size() || t < table_[idx_ + 1].t))
          ++idx_;
        else
          idx_ = size_t(std::upper_bound(table_.begin(), table_.end(), t,
                                         [](int64_t v, const DstChange& c) { return v < c.t; }) -
                        table_.begin());
        lo_ = idx_ ? table_[idx_ - 1].t : std::numeric_limits<int64_t>::min();
        hi_ = idx_ < table_.size() ? table_[idx_].t : std::numeric_limits<int64_t>::max();
      }
      return idx_ ? int64_t(table_[idx_ - 1].minutes) * 60 : std_;
    }
    default:
      return std_;
  }
}

std::vector<int64_t> cut_offsets(std::span<const int64_t> t, const ChartClock& cut) {
  std::vector<int64_t> out(t.size());
  OffsetCursor c(cut);
  for (size_t i = 0; i < t.size(); ++i) out[i] = c.at(t[i]);
  return out;
}

std::vector<int64_t> cut_offsets(std::span<const BAR> bars, const ChartClock& cut) {
  std::vector<int64_t> out(bars.size());
  OffsetCursor c(cut);
  for (size_t i = 0; i < bars.size(); ++i) out[i] = c.at(bars[i].t);
  return out;
}

bool cuts(std::string_view tf, const Cut& cut) noexcept {
  if (!cut) return false;
  if (tf == "D1" || tf == "W1") return true;
  int64_t p = period_of(tf);
  // Every length that divides the hour starts at the same moments on any whole-hour clock.
  return p > 0 && p < 86400 && cut->std % 3600 == 0 && 3600 % p != 0;
}

// ---- windows of any timeframe ------------------------------------------------------------------
std::string_view _base_for(int64_t period, const Cut& cut) noexcept {
  int64_t std_off = cut ? cut->std : 0;
  for (auto base : BASES) {
    int64_t len = stored_seconds(base);
    if (period % len == 0 && std_off % len == 0 && (period < 86400 || 86400 % len == 0)) return base;
  }
  return "M1";
}

namespace {

// Rolled answers kept for the next identical request: a chart opened again, a timeframe switched
// back, the poll of a page. An answer is rolled from the whole read of its base file (up to
// MOST_SOURCE bars) each time, which costs far more than serving a stored file; kept, a repeat
// costs a look at the base file and a copy. Invalidated by the base file itself: bar files are
// only ever replaced whole, so any change is another copy (inode, change time), and its size and
// last stamp are checked too. Small: a few answers, the least recently asked one goes first.
struct Asked {
  std::string base, tf, dst;  // the base file's path
  int64_t std = 0, t0 = 0, t1 = 0, limit = 0, head = 0;
  bool cut = false;
  bool operator==(const Asked&) const = default;
};
struct BaseCopy {
  uint64_t device = 0, inode = 0;
  int64_t size = -1, mtime_ns = 0;
  uint32_t last = 0;
  bool operator==(const BaseCopy&) const = default;
};
struct Kept {
  Asked asked;
  BaseCopy base;
  // Shared with the answers in flight: slow readers of one window hold one copy between them.
  std::shared_ptr<const std::vector<BAR>> bars;
  int64_t spent = 0;
  uint64_t used = 0;
};
struct RolledCache {
  std::mutex mu;
  std::vector<Kept> kept;
  uint64_t tick = 0;
};
RolledCache& rolled_cache() {
  static RolledCache& c = *new RolledCache;
  return c;
}
constexpr size_t KEPT_MOST = 16;                    // answers
constexpr size_t KEPT_BYTES = size_t(16) << 20;     // in all

// Which copy of the base file is there now; size -1 when none can be read.
BaseCopy base_copy(const std::string& path) {
  BaseCopy b;
  platform::PathInfo i = platform::what_is(path);
  if (i.err || i.kind != platform::Kind::File) return b;
  b = BaseCopy{i.device, i.inode, i.size, i.mtime_ns, 0};
  if (i.size >= int64_t(sizeof(BAR))) {
    platform::File f;
    size_t got = 0;
    unsigned char t[4];
    if (f.open(path, platform::Access::Read) || f.read_at(t, 4, (i.size / int64_t(sizeof(BAR)) - 1) * int64_t(sizeof(BAR)), got) ||
        got != 4)
      return BaseCopy{};
    std::memcpy(&b.last, t, 4);
  }
  return b;
}

std::vector<BAR> roll_window(std::string_view symbol, std::string_view tf, int64_t t0, int64_t t1, const Cut& cut,
                             int64_t limit, int64_t head, int64_t* spent);

}  // namespace

void _forget_rolled() {
  auto& c = rolled_cache();
  std::lock_guard g(c.mu);
  c.kept.clear();
}

std::vector<BAR> window_cut(std::string_view symbol, std::string_view tf, int64_t t0, int64_t t1, const Cut& cut,
                            int64_t limit, int64_t head, int64_t* spent) {
  return *window_cut_shared(symbol, tf, t0, t1, cut, limit, head, spent);
}

std::shared_ptr<const std::vector<BAR>> window_cut_shared(std::string_view symbol, std::string_view tf, int64_t t0,
                                                          int64_t t1, const Cut& cut, int64_t limit, int64_t head,
                                                          int64_t* spent) {
  const int64_t period = period_of(tf);
  if (period <= 0)
    return std::make_shared<const std::vector<BAR>>(roll_window(symbol, tf, t0, t1, cut, limit, head, spent));
  const std::string base_path = bar_path(symbol, _base_for(period, cut));
  Asked asked{base_path, std::string(tf), cut ? cut->dst : std::string(), cut ? cut->std : 0, t0, t1,
              std::max<int64_t>(0, limit), std::max<int64_t>(0, head), bool(cut)};
  // Taken before the roll: a file replaced meanwhile leaves an answer kept under the old copy,
  // which no later look matches.
  const BaseCopy base = base_copy(base_path);
  auto& c = rolled_cache();
  if (base.size >= 0) {
    std::lock_guard g(c.mu);
    for (auto& k : c.kept)
      if (k.asked == asked && k.base == base) {
        k.used = ++c.tick;
        if (spent) *spent = k.spent;
        return k.bars;
      }
  }
  int64_t read = 0;
  auto out = std::make_shared<const std::vector<BAR>>(roll_window(symbol, tf, t0, t1, cut, limit, head, &read));
  if (spent) *spent = read;
  if (base.size < 0 || out->size() * sizeof(BAR) > KEPT_BYTES / 4) return out;
  std::lock_guard g(c.mu);
  std::erase_if(c.kept, [&](const Kept& k) { return k.asked == asked; });
  auto bytes = [&] {
    size_t n = 0;
    for (auto& k : c.kept) n += k.bars->size() * sizeof(BAR);
    return n;
  };
  while (!c.kept.empty() && (c.kept.size() >= KEPT_MOST || bytes() + out->size() * sizeof(BAR) > KEPT_BYTES))
    c.kept.erase(std::min_element(c.kept.begin(), c.kept.end(), [](const Kept& a, const Kept& b) { return a.used < b.used; }));
  c.kept.push_back(Kept{std::move(asked), base, out, read, ++c.tick});
  return out;
}

std::shared_ptr<const std::vector<BAR>> window_any_shared(std::string_view symbol, std::string_view tf, int64_t t0,
                                                          int64_t t1, const Cut& cut_in, int64_t limit, int64_t head,
                                                          bool direct) {
  Cut cut = direct ? std::nullopt : cut_in;
  const bool cutting = cuts(tf, cut);
  if (stored_seconds(tf) && !cutting)
    return std::make_shared<const std::vector<BAR>>(window(symbol, tf, t0, t1, limit, head));
  return window_cut_shared(symbol, tf, t0, t1, cutting ? cut : std::nullopt, limit, head);
}

namespace {

std::vector<BAR> roll_window(std::string_view symbol, std::string_view tf, int64_t t0, int64_t t1, const Cut& cut,
                             int64_t limit, int64_t head, int64_t* spent) {
  int64_t period = period_of(tf);
  if (period <= 0) {
    if (spent) *spent = 0;
    return {};
  }
  std::string_view base = _base_for(period, cut);
  int64_t ratio = std::max<int64_t>(1, period / stored_seconds(base));
  limit = std::max<int64_t>(0, limit);
  head = std::max<int64_t>(0, head);
  int64_t want = limit > 0 ? limit : head;
  // Read by count, never by a span of days: a span would stop inside a long gap in the history
  // and the chart could not scroll past it.
  int64_t n = want > 0 ? std::min(MOST_SOURCE, (want + 3) * ratio) : MOST_SOURCE;
  // Stamps are 32-bit: clamp before adding, so no caller's bound can overflow.
  t0 = std::clamp<int64_t>(t0, -1, 4294967296);
  t1 = std::clamp<int64_t>(t1, -1, 4294967296);
  int64_t hi = std::min<int64_t>(t1 + period, 2147483647);
  std::vector<BAR> src = head > 0 ? window(symbol, base, std::max<int64_t>(0, t0 - period), hi, 0, n)
                                  : window(symbol, base, t0, hi, n, 0);
  if (spent) *spent = int64_t(src.size());
  if (src.empty()) return {};
  std::vector<BAR> out;
  if (cut && cuts(tf, cut)) {
    out = _aggregate_clock(src, period, week_shift(symbol), *cut);
  } else {
    out = aggregate(src, period, week_shift(symbol));
  }
  // The count, not the range, ended the read: the candle it cut through would be served short.
  if (int64_t(src.size()) == n && !out.empty()) {
    if (head > 0)
      out.pop_back();
    else
      out.erase(out.begin());
  }
  std::erase_if(out, [&](const BAR& b) { return int64_t(b.t) < t0 || int64_t(b.t) >= t1; });
  if (limit > 0 && int64_t(out.size()) > limit) out.erase(out.begin(), out.end() - limit);
  if (head > 0 && int64_t(out.size()) > head) out.resize(size_t(head));
  return out;
}

}  // namespace

namespace {

// _seek_index, answering at once for a target past either end: the chart's usual asks (the
// latest bars, or all from the start) then cost one read instead of a search through the file.
int64_t seek_ends(const BarFile& bars, int64_t n, int64_t target) {
  if (n <= 0) return 0;
  if (int64_t(bars.stamp(n - 1)) < target) return n;
  if (int64_t(bars.stamp(0)) >= target) return 0;
  return _seek_index(bars, n, target);
}

}  // namespace

std::optional<Stretch> window_stored_stretch(std::string_view symbol, std::string_view tf, int64_t t0, int64_t t1,
                                             const Cut& cut_in, int64_t limit, int64_t head, bool direct) {
  Cut cut = direct ? std::nullopt : cut_in;
  if (!stored_seconds(tf) || cuts(tf, cut)) return std::nullopt;
  // From here the very steps of window(), with the count bounding one end found without a search.
  Stretch out;
  if (limit < 0 || head < 0) return out;
  if (tf == "W1") _w1_current(symbol);
  auto bars = std::make_unique<BarFile>(bar_path(symbol, tf), std::string(symbol));
  if (bars->count == 0) return out;
  bars->enter();
  const int64_t n = bars->count;
  if (n == 0 || !bars->is_open()) return out;
  int64_t lo, hi;
  if (head == 0) {
    hi = seek_ends(*bars, n, t1);
    // The first of the last `limit` opens at or after t0 exactly when t0's index is not past it.
    const int64_t from = hi - limit;
    if (limit != 0 && from >= 0 && from < n && int64_t(bars->stamp(from)) >= t0)
      lo = from;
    else
      lo = seek_ends(*bars, n, t0);
  } else if (limit == 0) {
    lo = seek_ends(*bars, n, t0);
    // The last of the first `head` opens before t1 exactly when t1's index is not before its end.
    const int64_t to = lo + head;
    if (to >= 1 && to <= n && int64_t(bars->stamp(to - 1)) < t1)
      hi = to;
    else
      hi = seek_ends(*bars, n, t1);
  } else {
    lo = seek_ends(*bars, n, t0);
    hi = seek_ends(*bars, n, t1);
  }
  if (limit != 0 && hi - lo > limit) lo = hi - limit;
  if (head != 0 && hi - lo > head) hi = lo + head;
  if (hi <= lo) return out;
  out.bars = std::move(bars);
  out.lo = lo;
  out.hi = hi;
  return out;
}

bool window_stored_into(std::string_view symbol, std::string_view tf, int64_t t0, int64_t t1, const Cut& cut,
                        int64_t limit, int64_t head, bool direct, Records& out) {
  out.clear();
  std::optional<Stretch> s = window_stored_stretch(symbol, tf, t0, t1, cut, limit, head, direct);
  if (!s) return false;
  if (s->count() == 0) return true;
  out.resize(size_t(s->count()));
  out.resize(size_t(s->bars->read_into(s->lo, s->count(), out.data())));
  return true;
}

std::vector<BAR> window_any(std::string_view symbol, std::string_view tf, int64_t t0, int64_t t1, const Cut& cut_in,
                            int64_t limit, int64_t head, bool direct, int64_t* spent) {
  // A direct (crypto) market trades round the clock: its days are UTC days whatever the chart says.
  Cut cut = direct ? std::nullopt : cut_in;
  bool cutting = cuts(tf, cut);
  if (stored_seconds(tf) && !cutting) {
    auto out = window(symbol, tf, t0, t1, limit, head);
    if (spent) *spent = int64_t(out.size());
    return out;
  }
  return window_cut(symbol, tf, t0, t1, cutting ? cut : std::nullopt, limit, head, spent);
}

}  // namespace pelorin::store
