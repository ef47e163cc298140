// The Binance archive readers: klines by month (else by day), funding stamps, the price step.
#include "sources/binance.hpp"

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/pool.hpp"
#include "sources/text_scan_internal.hpp"

namespace pelorin::sources::binance {
namespace {

using namespace std::chrono;
using scan::digit;
using scan::lines_of;
using scan::parse_double;
using scan::parse_int;
using scan::trim;

// The archive's root address and the injected clock. `mu` guards both, as the day threads of
// _fetch_days read the root while building addresses.
struct Settings {
  std::mutex mu;
  std::string root{net::base_address("CORVANE_BINANCE_URL", REAL_ROOT)};
  std::function<Date()> today;
};
// Never destroyed, so threads still running at exit can use it.
Settings& settings() {
  static Settings& s = *new Settings;
  return s;
}

// The time column of both archives: milliseconds, or microseconds above 1e14, as seconds.
int64_t seconds_of(int64_t stamp) { return stamp > 100000000000000LL ? stamp / 1000000 : stamp / 1000; }
// The upper bound is 2^32, so a time that passes can be cast to uint32_t without wrapping.
bool in_time_range(int64_t s) { return s >= 1230000000 && s < 4294967296LL; }

std::string two(int v) {
  char b[4];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}
std::string four(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04d", v);
  return b;
}
std::string month_label(const std::string& code, int y, int m) { return code + " " + four(y) + "-" + two(m); }
std::string day_label(const std::string& code, Date d) {
  return code + " " + four(int(d.year())) + "-" + two(int(unsigned(d.month()))) + "-" + two(int(unsigned(d.day())));
}

// The first `want` comma-separated fields of `line`; fewer when the line has fewer.
int split_commas(std::string_view line, std::string_view* out, int want) {
  // Empty fields count: "a,,b" gives "a", "" and "b". The last wanted field ends at its own comma,
  // so further columns are left out. The views point into `line` and live no longer than its text.
  int n = 0;
  std::size_t pos = 0;
  while (n < want) {
    std::size_t comma = line.find(',', pos);
    if (comma == std::string_view::npos) {
      out[n++] = line.substr(pos);
      break;
    }
    out[n++] = line.substr(pos, comma - pos);
    pos = comma + 1;
  }
  return n;
}
// How many comma-separated fields `line` has.
std::size_t field_count(std::string_view line) { return std::size_t(std::count(line.begin(), line.end(), ',')) + 1; }

// A day with no file gives no bars and is no error; _fetch_days decides what a month without any
// means. Every other failure goes up to the caller.
std::vector<store::BAR> fetch_day(const std::string& code, Date d, double point, const Book& book) {
  std::string url = _address(book.day, code, int(d.year()), int(unsigned(d.month())), int(unsigned(d.day())));
  net::Bytes blob;
  try {
    blob = net::fetch(url, {.attempts = 2, .most = DAY_FILE_MOST});
  } catch (const core::NotFound&) {
    return {};
  }
  return _parse_csv(_unzip(blob, day_label(code, d)), point, _span(d, 1));
}

}  // namespace

// ---- addresses ---------------------------------------------------------------------------------

std::string _ROOT() {
  std::lock_guard lock(settings().mu);
  return settings().root;
}

// Addresses are made by appending a template straight to the root, so trailing slashes are removed
// here. An empty text brings back REAL_ROOT.
void set_root(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  std::lock_guard lock(settings().mu);
  settings().root = url.empty() ? std::string(REAL_ROOT) : std::move(url);
}

const Book& Markets::of(std::string_view market) const {
  if (market == "spot") return spot;
  if (market == "perp") return perp;
  // An unknown name throws rather than falling back to one of the two books, which would mix up
  // their prices.
  throw std::invalid_argument("binance: no book '" + std::string(market) + "'");
}

// Fills in {sym}, {y}, {m} and {d}, with the year padded to four digits and month and day to two.
// An unknown key adds nothing. Each "{" in a template must have its "}", because the loop resumes
// just after it.
std::string _address(std::string_view tmpl, std::string_view sym, int y, int m, int d) {
  std::string out = _ROOT();
  for (std::size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] != '{') {
      out += tmpl[i++];
      continue;
    }
    std::size_t close = tmpl.find('}', i);
    std::string_view key = tmpl.substr(i + 1, close - i - 1);
    if (key == "sym") out += sym;
    else if (key == "y") out += four(y);
    else if (key == "m") out += two(m);
    else if (key == "d") out += two(d);
    i = close + 1;
  }
  return out;
}

// ---- spans and months --------------------------------------------------------------------------

Span _span(Date first, int days) {
  int64_t start = sys_days(first).time_since_epoch().count() * 86400LL;
  // Any count above 1 means "from `first` to the end of its month", whatever the number. Callers
  // pass 31 with the first of the month, and for a 30-day month get 30 days.
  if (days > 1) {
    Date last = first.year() / first.month() / std::chrono::last;
    days = int((sys_days(last) - sys_days(first)).count()) + 1;
  }
  // The end is exclusive: midnight UTC after the last day.
  return {start, start + int64_t(days) * 86400};
}

std::vector<std::pair<int, int>> months_in(Date start, Date end) {
  std::vector<std::pair<int, int>> out;
  int y = int(start.year()), m = int(unsigned(start.month()));
  const int ey = int(end.year()), em = int(unsigned(end.month()));
  // Both end months are included: November to the following January gives three pairs. A start
  // after the end gives none.
  while (y < ey || (y == ey && m <= em)) {
    out.emplace_back(y, m);
    if (++m == 13) {
      m = 1;
      ++y;
    }
  }
  return out;
}

// ---- the CSV -----------------------------------------------------------------------------------

std::vector<store::BAR> _parse_csv(std::string_view raw, double point, std::optional<Span> within) {
  // Used only to reserve room, so counting headers and blank lines too does no harm.
  const std::size_t lines = std::size_t(std::count(raw.begin(), raw.end(), '\n')) + 1;
  std::vector<uint32_t> t;
  std::vector<double> o, h, l, c, v;
  for (auto* col : {&o, &h, &l, &c, &v}) col->reserve(lines);
  t.reserve(lines);

  lines_of(raw, [&](std::string_view line) {
    // Data rows start with the digits of their time stamp, so this drops a header line as well as
    // blank ones.
    if (line.empty() || !digit(line[0])) return;
    std::string_view f[6];
    if (split_commas(line, f, 6) < 6) return;
    int64_t stamp;
    double val[5];
    // A row that fails this or a later check is dropped alone. Nothing is appended until all have
    // passed, so the six columns stay the same length and index i means one row in each of them.
    if (!parse_int(trim(f[0]), stamp)) return;
    for (int i = 0; i < 5; ++i)
      if (!parse_double(trim(f[i + 1]), val[i])) return;
    int64_t s = seconds_of(stamp);
    if (!in_time_range(s)) return;
    // Keeps rows of a neighbouring day or month out, so files joined one after another do not
    // overlap.
    if (within && !(s >= within->start && s < within->end)) return;
    for (double x : val)
      if (!std::isfinite(x)) return;
    t.push_back(uint32_t(s));
    o.push_back(val[0]);
    h.push_back(val[1]);
    l.push_back(val[2]);
    c.push_back(val[3]);
    v.push_back(val[4]);
  });

  // No row was kept: tell a file that is truly empty from one that could not be read. A blank file
  // or a lone header returns no bars; a header followed by one unusable row throws. Rows that were
  // readable but lay outside `within` count as unusable here too.
  if (t.empty()) {
    std::size_t non_blank = 0;
    int allowance = 0;
    lines_of(raw, [&](std::string_view line) {
      std::string_view s = scan::strip(line);
      if (s.empty()) return;
      // Only the first non-blank line may be a header, and only if it does not start with a digit.
      if (non_blank++ == 0) allowance = digit(s[0]) ? 0 : 1;
    });
    if (non_blank <= std::size_t(allowance)) return {};
    throw core::WrongAnswer("binance: no line of the csv could be read");
  }

  // Prices become counts of `point`, which must be coarse enough for them to fit the int32_t casts
  // below; detect_point sees to that for the month it measures.
  auto so = store::scale(o, point), sh = store::scale(h, point), sl = store::scale(l, point),
       sc = store::scale(c, point);
  std::vector<store::BAR> bars(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    // 2.5 becomes 2 and 3.5 becomes 4. The clamp that follows keeps the result below 2^32 for the
    // uint32_t cast.
    double vol = std::nearbyint(v[i]);  // the default rounding mode: halves to even
    vol = std::clamp(vol, 0.0, 4000000000.0);
    bars[i] = {t[i], int32_t(so[i]), int32_t(sh[i]), int32_t(sl[i]), int32_t(sc[i]), 0, uint32_t(vol)};
  }
  return bars;
}

// ---- the archive -------------------------------------------------------------------------------

net::Bytes _unzip(const net::Bytes& blob, const std::string& what) {
  // Zip files start with "PK". Checking first separates an answer that is something else
  // altogether, such as a web page, from an archive that is broken.
  if (blob.size() < 2 || blob[0] != 'P' || blob[1] != 'K') throw core::WrongAnswer(what + ": the answer is not an archive");
  auto damaged = [&] { return core::WrongAnswer(what + ": the archive is damaged"); };
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves the bytes owned by `blob`, which has to outlive `z`; the guard below closes `z`
  // before this function returns.
  zip_source_t* src = zip_source_buffer_create(blob.data(), blob.size(), 0, &err);
  // On success `z` takes over `src`. On failure `src` is still ours, hence the zip_source_free in
  // the branch below.
  zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (!z) {
    // Copied now, because zip_error_fini releases the text that zip_error_strerror returned.
    std::string text = zip_error_strerror(&err);
    if (src) zip_source_free(src);
    zip_error_fini(&err);
    // throw_with_nested attaches the exception being handled, so the libzip text is thrown and
    // caught first to become the cause inside the "damaged" error.
    try {
      throw core::Failure(text);
    } catch (...) {
      std::throw_with_nested(damaged());
    }
  }
  zip_error_fini(&err);
  // zip_discard closes the archive without writing, on every way out from here.
  std::unique_ptr<zip_t, decltype(&zip_discard)> guard(z, zip_discard);
  std::string name;
  bool found = false;
  zip_int64_t n = zip_get_num_entries(z, 0);
  // Takes the first entry ending in .csv, in upper or lower case. The lower-cased copy serves only
  // the comparison; the lookup below needs the name as stored.
  for (zip_int64_t i = 0; i < n && !found; ++i) {
    // Names as unzip_one looks them up (libzip guesses the encoding the same way there).
    const char* entry = zip_get_name(z, zip_uint64_t(i), 0);
    if (!entry) continue;
    std::string lower = entry;
    for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".csv") == 0) {
      name = entry;
      found = true;
    }
  }
  if (!found) throw core::WrongAnswer(what + ": the archive holds no csv");
  try {
    return net::unzip_one(z, name, what);
  } catch (const core::WrongAnswer&) {
    // Passed on as it is, while the other failures below become "damaged" with the original nested
    // inside.
    throw;
  } catch (const core::Failure&) {
    std::throw_with_nested(damaged());
  }
}

// ---- klines ------------------------------------------------------------------------------------

std::vector<store::BAR> fetch_month(const std::string& code, int year, int month, double point,
                                    std::string_view market) {
  // Looked up before the download, so an unknown market throws without any network traffic.
  const Book& book = MARKETS.of(market);
  net::Bytes blob;
  try {
    blob = net::fetch(_address(book.month, code, year, month), {.attempts = 3, .most = MONTH_FILE_MOST});
  } catch (const core::NotFound&) {
    // Only a missing monthly file leads to the daily ones. Other failures propagate, so a network
    // fault does not set off up to 31 further requests.
    return _fetch_days(code, year, month, point, market);
  }
  Date first{std::chrono::year(year), std::chrono::month(unsigned(month)), std::chrono::day(1)};
  return _parse_csv(_unzip(blob, month_label(code, year, month)), point, _span(first, 31));
}

std::vector<store::BAR> _fetch_days(const std::string& code, int year, int month, double point,
                                    std::string_view market) {
  const Book& book = MARKETS.of(market);
  const Date today = _today();
  std::vector<Date> days;
  for (unsigned d = 1; d <= 31; ++d) {
    Date day{std::chrono::year(year), std::chrono::month(unsigned(month)), std::chrono::day(d)};
    // Days rise, so the first one that does not exist (30 February) or lies in the future ends the
    // list. A future month leaves it empty and finishes in the NotFound at the end.
    if (!day.ok() || sys_days(day) > sys_days(today)) break;
    days.push_back(day);
  }

  // The call's own pool of four. Days are handed out in order, so when one fails every earlier
  // day has at least started; after a failure no new day is started.
  std::vector<std::vector<store::BAR>> bars(days.size());
  // Each worker writes only the slots of its own day, and they are read after join(), so neither
  // vector needs a lock. Both are sized beforehand and must not grow while the pool runs.
  std::vector<std::exception_ptr> errors(days.size());
  const std::atomic<bool>* mark = net::cancel_mark();  // the month's, for the days' threads
  core::Pool walk({.name = "binance-day", .workers = 4, .units = days.size(), .body = [&](std::size_t i) {
                     net::CancelOn on(mark);
                     try {
                       bars[i] = fetch_day(code, days[i], point, book);
                     } catch (...) {
                       // Kept for the calling thread, which rethrows it after the join; stop()
                       // keeps further days from starting.
                       errors[i] = std::current_exception();
                       walk.stop();
                     }
                   }});
  walk.start();
  walk.join();

  std::vector<store::BAR> out;
  bool kept = false;
  // Going in day order puts the bars in day order and reports the earliest failed day, whichever
  // thread failed first. One failure discards the whole month, so a caller never takes a partial
  // month for a complete one.
  for (std::size_t i = 0; i < days.size(); ++i) {
    if (errors[i]) std::rethrow_exception(errors[i]);
    if (bars[i].empty()) continue;
    kept = true;
    out.insert(out.end(), bars[i].begin(), bars[i].end());
  }
  // Days were asked for but none had bars, or there were no days to ask for.
  if (!kept) throw core::NotFound(month_label(code, year, month) + ": no monthly or daily files");
  return out;
}

// ---- funding -----------------------------------------------------------------------------------

std::vector<store::FUNDING> fetch_funding(const std::string& code, int year, int month) {
  net::Bytes raw;
  try {
    net::Bytes blob = net::fetch(_address(FUNDING_URL, code, year, month), {.attempts = 2, .most = FUNDING_FILE_MOST});
    raw = _unzip(blob, code + " funding " + four(year) + "-" + two(month));
  } catch (const core::NotFound&) {
    // A month without a funding file is an ordinary empty answer. A damaged archive still throws,
    // as only NotFound is caught.
    return {};
  }
  Span span = _span({std::chrono::year(year), std::chrono::month(unsigned(month)), std::chrono::day(1)}, 31);
  std::vector<store::FUNDING> out;
  lines_of(raw, [&](std::string_view line) {
    if (line.empty() || !digit(line[0])) return;
    std::string_view f[3];
    if (split_commas(line, f, 3) < 3) return;
    int64_t stamp;
    double rate;
    // The time is the first column and the rate the third; the second is not read. Unlike
    // _parse_csv, a file in which no row can be read gives an empty result here.
    if (!parse_int(trim(f[0]), stamp) || !parse_double(trim(f[2]), rate)) return;
    int64_t s = seconds_of(stamp);
    if (!in_time_range(s) || !std::isfinite(rate)) return;
    if (!(s >= span.start && s < span.end)) return;
    out.push_back({uint32_t(s), rate});
  });
  // Callers get the stamps in rising order even if the file's rows are not.
  std::sort(out.begin(), out.end(), [](const store::FUNDING& a, const store::FUNDING& b) { return a.t < b.t; });
  return out;
}

// ---- price step --------------------------------------------------------------------------------

double detect_point(const std::string& code, const std::string& month, std::string_view market) {
  // Measures the price step from one monthly file: the most decimals any price uses, made coarser
  // if the highest price would otherwise be too many steps. A missing file is not replaced by
  // daily ones; NotFound reaches the caller.
  std::size_t dash = month.find('-');
  int y = 0, m = 0;
  // True only if the entire text is a number, so "2x" and an empty part are refused.
  auto whole = [](std::string_view s, int& v) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
  };
  if (dash == std::string::npos || month.find('-', dash + 1) != std::string::npos ||
      !whole(std::string_view(month).substr(0, dash), y) || !whole(std::string_view(month).substr(dash + 1), m))
    throw std::invalid_argument("binance: a month is written YYYY-MM, not '" + month + "'");
  const Book& book = MARKETS.of(market);
  net::Bytes blob = net::fetch(_address(book.month, code, y, m), {.most = MONTH_FILE_MOST});
  net::Bytes raw = _unzip(blob, code + " " + month);

  std::size_t decimals = 0;
  double biggest = 0.0;
  lines_of(raw, [&](std::string_view line) {
    if (line.empty() || !digit(line[0])) return;
    if (field_count(line) < 5) return;
    std::string_view f[5];
    split_commas(line, f, 5);
    for (int i = 1; i <= 4; ++i) {
      // Bytes outside ASCII are left out before the decimals are counted, so they cannot pass for
      // digits.
      std::string ascii;
      for (char ch : f[i])
        if (static_cast<unsigned char>(ch) < 0x80) ascii += ch;
      std::string_view s = scan::strip(ascii);
      std::size_t dot = s.find('.');
      if (dot == std::string_view::npos) continue;
      std::string_view frac = s.substr(dot + 1);
      // Drops anything from a second dot on. Trailing zeros go next, as they are padding:
      // "0.01230000" counts as 4 decimals and "5.000" as none.
      frac = frac.substr(0, frac.find('.'));
      while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
      decimals = std::max(decimals, frac.size());
    }
    double high;
    if (!parse_double(trim(f[2]), high)) return;
    // The high column is enough, since no other price of a bar should exceed it.
    if (std::isfinite(high) && high > biggest) biggest = high;
  });
  // At most 8 decimals, so 2 decimals give 0.01. The loop then multiplies the step by ten until
  // the highest price is no more than _HEADROOM steps; without that, a high price with many
  // decimals could overflow the int32_t fields of a bar.
  double point = std::pow(10.0, -double(std::min<std::size_t>(decimals, 8)));
  while (biggest != 0.0 && biggest / point > _HEADROOM) point = point * 10.0;
  return point;
}

// Tries the cheapest source first: the instrument's own step, then the remembered one, and only
// then a download to measure it. The measured step is remembered, so later calls for the symbol
// can skip the download.
double settle_point(const catalog::Instrument& inst) {
  if (inst.point > 0) return inst.point;
  if (auto held = catalog::remembered_step(inst.symbol)) return *held;
  // The latest month is preferred; the first one serves only when no last month is known.
  const std::string& month = !inst.last_month.empty() ? inst.last_month : inst.first_month;
  if (month.empty()) throw core::Failure(inst.symbol + ": no published month to measure the price step from");
  double point = detect_point(inst.code, month, inst.market == "perp" ? "perp" : "spot");
  catalog::remember_step(inst.symbol, point);
  // Read back rather than returned directly, so the caller uses the step that is actually on
  // record; the measured one serves if nothing is.
  return catalog::remembered_step(inst.symbol).value_or(point);
}

// ---- test seams --------------------------------------------------------------------------------

void _set_today(std::function<Date()> today) {
  std::lock_guard lock(settings().mu);
  settings().today = std::move(today);
}

Date _today() {
  // Copied under the lock and called after its release, so an injected clock may itself use
  // functions that take this lock, such as _ROOT, without a deadlock.
  std::function<Date()> injected;
  {
    std::lock_guard lock(settings().mu);
    injected = settings().today;
  }
  if (injected) return injected();
  // Without an injected clock, today is the date in the machine's local time zone. tm_year counts
  // from 1900 and tm_mon from 0, hence the additions.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return {std::chrono::year(local.tm_year + 1900), std::chrono::month(unsigned(local.tm_mon + 1)),
          std::chrono::day(unsigned(local.tm_mday))};
}

}  // namespace pelorin::sources::binance
