// The Dukascopy readers: day candles of both sides with their spread, hour ticks, the LZMA-alone
// decompression they share, and the side pool.
#include "sources/dukascopy.hpp"

#include <lzma.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/thread.hpp"
#include "sources/dukascopy_internal.hpp"

namespace pelorin::sources::dukascopy {
namespace {

using namespace std::chrono;

struct Settings {
  std::mutex mu;
  std::string feed{net::base_address("CORVANE_DUKASCOPY_URL", REAL_FEED)};
};
Settings& settings() {
  static Settings& s = *new Settings;
  return s;
}

std::string digits(int v, int width) {
  char b[16];
  std::snprintf(b, sizeof b, "%0*d", width, v);
  return b;
}
std::string day_path(std::string_view sym, Date day) {
  return _FEED() + "/datafeed/" + std::string(sym) + "/" + digits(int(day.year()), 4) + "/" +
         digits(int(unsigned(day.month())) - 1, 2) + "/" + digits(int(unsigned(day.day())), 2) + "/";
}

inline uint32_t be32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);  // std::byteswap is C++23
}
inline float bef(const unsigned char* p) { return std::bit_cast<float>(be32(p)); }

// ---- the side pool -----------------------------------------------------------------------------
thread_local bool on_side_thread = false;

class SidePool {
 public:
  void submit(std::function<void()> job) {
    std::call_once(started_, [this] {
      for (int i = 0; i < SIDE_THREADS; ++i)
        core::start_thread("duka-side-" + std::to_string(i), [this] { serve(); });
    });
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void serve() {
    on_side_thread = true;
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();  // a packaged task: its failure is kept in its future
    }
  }
  std::once_flag started_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};
SidePool& side_pool() {
  static SidePool& p = *new SidePool;
  return p;
}

template <class R>
std::future<R> on_pool(std::function<R()> fn) {
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  std::future<R> f = task->get_future();
  // The side's request answers the cancel mark of the day's thread, not of the pool's.
  side_pool().submit([task, mark = net::cancel_mark()] {
    net::CancelOn on(mark);
    (*task)();
  });
  return f;
}

// One side of a day: its records, or none (with `missing` set for a 404).
struct Side {
  std::optional<DayRecords> rec;
  bool missing = false;
};
Side fetch_side(const std::string& sym, Date day, std::string_view side) {
  Side s;
  try {
    net::Bytes body = net::fetch(URL(sym, day, side), {.most = DAY_FILE_MOST});
    s.rec = _decode(body);
  } catch (const core::NotFound&) {
    s.missing = true;
  }
  return s;
}

// Keeps the records at positions where keep[i] is true.
void keep_where(DayRecords& r, const std::vector<char>& keep) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (!keep[i]) continue;
    r.t[w] = r.t[i];
    r.o[w] = r.o[i];
    r.c[w] = r.c[i];
    r.l[w] = r.l[i];
    r.h[w] = r.h[i];
    r.v[w] = r.v[i];
    ++w;
  }
  for (auto* col : {&r.t, &r.o, &r.c, &r.l, &r.h}) col->resize(w);
  r.v.resize(w);
}

void keep_within_day(DayRecords& r) {
  std::vector<char> keep(r.size());
  for (std::size_t i = 0; i < r.size(); ++i) keep[i] = r.t[i] < 86400;
  keep_where(r, keep);
}

uint32_t spread_of(uint32_t ask_c, uint32_t bid_c, double conv) {
  double sp = std::nearbyint(double(int64_t(ask_c) - int64_t(bid_c)) * conv);
  return uint32_t(std::clamp(sp, 0.0, 4000000000.0));
}

}  // namespace

// ---- addresses ---------------------------------------------------------------------------------

std::string _FEED() {
  std::lock_guard lock(settings().mu);
  return settings().feed;
}

void set_feed(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  std::lock_guard lock(settings().mu);
  settings().feed = url.empty() ? std::string(REAL_FEED) : std::move(url);
}

std::string URL(std::string_view duka_symbol, Date day, std::string_view side) {
  return day_path(duka_symbol, day) + std::string(side) + "_candles_min_1.bi5";
}

std::string TICK_URL(std::string_view duka_symbol, sys_seconds when) {
  sys_days d = floor<days>(when);
  int hour = int(duration_cast<hours>(when - d).count());
  return day_path(duka_symbol, Date(d)) + digits(hour, 2) + "h_ticks.bi5";
}

// ---- plan and scale ----------------------------------------------------------------------------

int scale_for(const catalog::Instrument& inst) {
  if (inst.duka_scale != 0) return inst.duka_scale;
  auto ends = [&](std::string_view tail) {
    return inst.symbol.size() >= tail.size() && inst.symbol.compare(inst.symbol.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (inst.group == "forex" && !ends("JPY") && !ends("HUF")) return 100000;
  return 1000;
}

std::vector<Date> days_in(Date start, Date end) {
  std::vector<Date> out;
  for (sys_days d = sys_days(start); d <= sys_days(end); d += days(1))
    if (weekday(d) != Saturday) out.emplace_back(d);
  return out;
}

// ---- decompression -----------------------------------------------------------------------------

net::Bytes _whole(std::string_view blob) {
  if (blob.empty()) return {};
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&s, DECODER_MEMORY_MOST) != LZMA_OK) throw DecodeError("the decoder could not start");
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&s, lzma_end);
  s.next_in = reinterpret_cast<const uint8_t*>(blob.data());
  s.avail_in = blob.size();
  // Invariant: out.size() never exceeds RAW_MOST + 1, whatever the header claims.
  const std::size_t cap = RAW_MOST + 1;
  net::Bytes out;
  out.resize(std::min<std::size_t>(cap, std::max<std::size_t>(65536, blob.size() * 8)));
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (out.size() >= cap) throw core::Failure("a file opens to more than " + std::to_string(RAW_MOST) + " bytes");
      out.resize(std::min(cap, out.size() * 2));
    }
    s.next_out = reinterpret_cast<uint8_t*>(out.data() + have);
    s.avail_out = out.size() - have;
    lzma_ret ret = lzma_code(&s, LZMA_FINISH);
    have = out.size() - s.avail_out;
    if (ret == LZMA_STREAM_END) break;
    if (ret == LZMA_OK) continue;
    // With room to write left, no progress means the input ran out before the stream's end: a body
    // cut short with no length to check it by would otherwise pass as a shorter day.
    if (ret == LZMA_BUF_ERROR) {
      if (s.avail_out == 0) continue;
      throw core::Failure("a file arrived cut short");
    }
    // A feed file never needs more than DECODER_MEMORY_MOST: a header asking for more is one of
    // the shapes a damaged (or random) file takes, and is named as such, not as our memory.
    switch (ret) {
      case LZMA_MEM_ERROR: throw DecodeError("Unable to allocate memory");
      case LZMA_MEMLIMIT_ERROR:
      case LZMA_FORMAT_ERROR:
      case LZMA_OPTIONS_ERROR:
      case LZMA_DATA_ERROR: throw DecodeError(std::string(DAMAGED));
      default: throw DecodeError("Unknown decoder error " + std::to_string(int(ret)));
    }
  }
  if (have > RAW_MOST) throw core::Failure("a file opens to more than " + std::to_string(RAW_MOST) + " bytes");
  out.resize(have);
  return out;
}

std::optional<DayRecords> _decode(std::string_view blob) {
  if (blob.empty()) return std::nullopt;
  net::Bytes raw = _whole(blob);
  const std::size_t n = raw.size() / REC_SIZE;
  if (n == 0) return std::nullopt;
  DayRecords r;
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  auto field = [&](std::vector<uint32_t>& col, std::size_t off) {
    col.resize(n);
    for (std::size_t i = 0; i < n; ++i) col[i] = be32(p + i * REC_SIZE + off);
  };
  field(r.t, 0);
  field(r.o, 4);
  field(r.c, 8);
  field(r.l, 12);
  field(r.h, 16);
  r.v.resize(n);
  for (std::size_t i = 0; i < n; ++i) r.v[i] = bef(p + i * REC_SIZE + 20);
  return r;
}

// ---- day candles -------------------------------------------------------------------------------

std::vector<store::BAR> fetch_day(const std::string& duka_symbol, Date day, double point, int scale,
                                  std::optional<Date> today) {
  const int64_t midnight = int64_t(sys_days(day).time_since_epoch().count()) * 86400;
  Side bid, ask;
  // Only an ask file that is not there means a day without spread. Any other failure of the ask
  // side (a time-out, a server error, a file cut short or damaged) fails the day, so it is fetched
  // again instead of being kept for good with spread 0.
  std::exception_ptr ask_failed;
  if (on_side_thread) {
    // The pool must not wait on itself: fetch both sides here.
    bid = fetch_side(duka_symbol, day, "BID");
    try {
      ask = fetch_side(duka_symbol, day, "ASK");
    } catch (...) {
      ask_failed = std::current_exception();
    }
  } else {
    auto bid_job = on_pool<Side>([duka_symbol, day] { return fetch_side(duka_symbol, day, "BID"); });
    auto ask_job = on_pool<Side>([duka_symbol, day] { return fetch_side(duka_symbol, day, "ASK"); });
    bid = bid_job.get();  // its failure leaves here; the ask job finishes on its own
    try {
      ask = ask_job.get();
    } catch (...) {
      ask_failed = std::current_exception();
    }
  }

  if (!bid.rec) {
    const Date now = today ? *today : Date(floor<days>(system_clock::now()));
    const weekday wd{sys_days(day)};
    const bool weekend = wd == Saturday || wd == Sunday;
    const int64_t back = (sys_days(now) - sys_days(day)).count();
    if (bid.missing && !weekend && back <= RETRY_DAYS) {
      char b[32];
      std::snprintf(b, sizeof b, "%04d-%02d-%02d", int(day.year()), unsigned(day.month()), unsigned(day.day()));
      throw NoFile(duka_symbol + " " + b + ": no file yet");
    }
    return {};
  }
  if (ask_failed) std::rethrow_exception(ask_failed);

  return _day_bars(std::move(*bid.rec), std::move(ask.rec), midnight, 1.0 / (double(scale) * point));
}

std::vector<store::BAR> _day_bars(DayRecords b, std::optional<DayRecords> ask, int64_t midnight, double conv) {
  keep_within_day(b);
  {
    std::vector<char> keep(b.size());
    for (std::size_t i = 0; i < b.size(); ++i) {
      uint32_t top = std::max({b.o[i], b.h[i], b.l[i], b.c[i]});
      keep[i] = std::nearbyint(double(top) * conv) <= double(_PRICE_MOST);
    }
    keep_where(b, keep);
  }
  if (ask) keep_within_day(*ask);
  const std::size_t n = b.size();
  if (n == 0) return {};

  std::vector<store::BAR> bars(n);
  std::vector<double> raw_v(n);
  for (std::size_t i = 0; i < n; ++i) {
    store::BAR& o = bars[i];
    o.t = uint32_t(midnight + b.t[i]);
    o.o = int32_t(std::nearbyint(double(b.o[i]) * conv));
    o.h = int32_t(std::nearbyint(double(b.h[i]) * conv));
    o.l = int32_t(std::nearbyint(double(b.l[i]) * conv));
    o.c = int32_t(std::nearbyint(double(b.c[i]) * conv));
    double rv = double(b.v[i]);
    rv = std::isnan(rv) ? 0.0 : std::clamp(rv, 0.0, 4000000000.0);  // a NaN volume counts as none
    raw_v[i] = rv;
    o.v = rv == 0.0 ? 0 : uint32_t(std::max(1.0, std::nearbyint(rv)));
    o.sp = 0;
  }

  if (ask) {
    const DayRecords& a = *ask;
    if (a.size() == n && std::equal(a.t.begin(), a.t.end(), b.t.begin())) {
      for (std::size_t i = 0; i < n; ++i) bars[i].sp = spread_of(a.c[i], b.c[i], conv);
    } else {
      std::unordered_map<uint32_t, uint32_t> ask_close;  // time -> close of its first record
      ask_close.reserve(a.size());
      for (std::size_t i = 0; i < a.size(); ++i) ask_close.try_emplace(a.t[i], a.c[i]);
      for (std::size_t i = 0; i < n; ++i)
        if (auto it = ask_close.find(b.t[i]); it != ask_close.end()) bars[i].sp = spread_of(it->second, b.c[i], conv);
    }
  }

  std::size_t w = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const store::BAR& x = bars[i];
    if (x.o == x.h && x.o == x.l && x.o == x.c && raw_v[i] == 0.0) continue;  // flat and silent
    bars[w++] = x;
  }
  bars.resize(w);
  return bars;
}

// ---- hour ticks --------------------------------------------------------------------------------

std::vector<store::TICK> fetch_hour_ticks(const std::string& duka_symbol, sys_seconds when, double point,
                                          int scale) {
  net::Bytes blob = net::fetch(TICK_URL(duka_symbol, when), {.most = HOUR_FILE_MOST});
  return decode_hour_ticks(blob, when, point, scale);
}

std::vector<store::TICK> decode_hour_ticks(std::string_view blob, sys_seconds when, double point, int scale) {
  net::Bytes raw = _whole(blob);
  const std::size_t n = raw.size() / TICK_SIZE;
  if (n == 0) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const int64_t base = floor<hours>(when).time_since_epoch().count() * 3600;
  const double conv = 1.0 / (double(scale) * point);
  std::vector<store::TICK> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char* r = p + i * TICK_SIZE;
    uint32_t ms = be32(r);
    if (ms >= 3600000) continue;
    double ask = std::nearbyint(double(be32(r + 4)) * conv);
    double bid = std::nearbyint(double(be32(r + 8)) * conv);
    if (bid > double(_PRICE_MOST) || ask > double(_PRICE_MOST)) continue;
    out.push_back({uint32_t(base + ms / 1000), int32_t(bid), int32_t(ask)});
  }
  return out;
}

// ---- test seams --------------------------------------------------------------------------------

std::future<void> _on_side_pool(std::function<void()> job) { return on_pool<void>(std::move(job)); }

}  // namespace pelorin::sources::dukascopy
