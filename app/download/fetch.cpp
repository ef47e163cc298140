// The download core's records: the progress record, plans, the manifest, the sentences a download
// ends with, and the room on the drive. The download itself is in fetch_download.cpp.
#include "download/fetch.hpp"


#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/errors.hpp"
#include "download/fetch_internal.hpp"
#include "platform/fs.hpp"
#include "settings/paths.hpp"
#include "sources/dukascopy.hpp"
#include "sources/net.hpp"
#include "store/catalog.hpp"
#include "store/store.hpp"

namespace pelorin::fetch {
namespace {

using namespace std::chrono;

// Holds the replaceable free-space and clock functions behind one mutex. An empty function means
// the real one is used, so setting an empty one restores normal behaviour.
struct Seams {
  std::mutex mu;
  FreeSpace free_space;
  std::function<double()> now;
};
Seams& seams() {
  // Allocated once and never destroyed, so a thread still running while the program exits can go
  // on using the mutex and both functions.
  static Seams& s = *new Seams;
  return s;
}

// Unix seconds cut to whole milliseconds. Progress times itself with this directly, so a clock set
// through _set_now changes deadlines and fetch times but not elapsed or eta.
double wall_now() {
  return double(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()) / 1000.0;
}

// The remainder keeps the text to two digits, so it fits the buffer: 7 gives "07".
std::string two(unsigned v) {
  char b[4];
  std::snprintf(b, sizeof b, "%02u", v % 100);
  return b;
}
std::string four(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04d", v);
  return b;
}

// Accepts plain digits only. The digit check comes first because from_chars alone would take a
// leading minus; a number too large for int comes back as an error and answers false.
bool read_int(std::string_view s, int& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

Date today_utc() {
  const int64_t secs = int64_t(std::floor(_now()));
  // Integer division rounds towards zero, so times before 1970 are shifted first to round down: -1
  // becomes -86400 / 86400 = -1, the last day of 1969, where a plain division would give day 0.
  return Date(sys_days(days(secs >= 0 ? secs / 86400 : (secs - 86399) / 86400)));
}

// The list `key` of the manifest as its texts.
std::vector<std::string> texts_of(const json::Object& m, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* v = m.find(key);
  // A missing key or a value of another type reads as an empty list, and entries that are not
  // texts are skipped below, so a damaged manifest costs refetching rather than an error.
  if (!v || !v->is_array()) return out;
  for (const auto& x : v->as_array())
    if (x.is_string()) out.push_back(x.as_string());
  return out;
}

}  // namespace

// ---- seams -------------------------------------------------------------------------------------

void _set_free_space(FreeSpace f) {
  std::lock_guard lock(seams().mu);
  seams().free_space = std::move(f);
}

// The function is copied under the lock and called after it is released, so a slow or re-entrant
// replacement cannot hold up or deadlock other users of the seams.
int64_t _room_at(const std::string& at) {
  FreeSpace f;
  {
    std::lock_guard lock(seams().mu);
    f = seams().free_space;
  }
  return f ? f(at) : free_space(at);
}

void _set_now(std::function<double()> now) {
  std::lock_guard lock(seams().mu);
  seams().now = std::move(now);
}

// The clock for deadlines, for the fetch times written to the manifest and for today's date. Like
// _room_at, it calls the replacement outside the lock.
double _now() {
  std::function<double()> f;
  {
    std::lock_guard lock(seams().mu);
    f = seams().now;
  }
  return f ? f() : wall_now();
}

// ---- the progress record -----------------------------------------------------------------------

Progress::Progress(std::string symbol_, int64_t total_)
    : symbol(std::move(symbol_)), total(total_), started(wall_now()) {}

// Bars held from an earlier run do not excuse a run that got nothing: with failures recorded,
// arrived 0 and bars 5000 the answer is false. Where arrived is unset, only the bars decide.
bool Progress::_ok_held() const noexcept {
  if (failed.empty()) return true;
  if (arrived && *arrived == 0) return false;
  return bars != 0;
}

bool Progress::ok() const {
  std::lock_guard hold(lock);
  return _ok_held();
}

json::Object Progress::snapshot() const {
  std::lock_guard hold(lock);
  // The wall clock can be set back during a job; the clamp keeps elapsed from going negative.
  const double elapsed = std::max(0.0, wall_now() - started);
  json::Array fails;
  for (const auto& f : failed) fails.push_back(f);
  json::Value eta = nullptr;
  // Without time passed and a unit done there is no rate to divide by, so eta stays null. With 25
  // of 100 done in 50 seconds the rate is 0.5 a second, and the 75 left give 150 seconds.
  if (elapsed > 0 && done > 0) {
    const double rate = double(done) / elapsed;
    eta = int64_t(std::nearbyint(double(total - done) / rate));
  }
  // Uses _ok_held rather than ok(), because the lock is already held here and a std::mutex must
  // not be locked twice by one thread.
  return json::Object{{"symbol", symbol},
                      {"total", total},
                      {"done", done},
                      {"bars", bars},
                      {"failed", std::move(fails)},
                      {"elapsed", std::nearbyint(elapsed * 10.0) / 10.0},
                      {"eta", std::move(eta)},
                      {"finished", finished},
                      {"cancelled", cancelled.load()},
                      {"message", message},
                      {"blocked", blocked},
                      {"ok", _ok_held()}};
}

// ---- planning ----------------------------------------------------------------------------------

Date parse_date(std::string_view text) {
  auto refuse = [&] { return core::Refusal("'" + std::string(text) + "' is not a date written YYYY-MM-DD."); };
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') throw refuse();
  int y = 0, m = 0, d = 0;
  if (!read_int(text.substr(0, 4), y) || !read_int(text.substr(5, 2), m) || !read_int(text.substr(8, 2), d))
    throw refuse();
  Date out{year(y), month(unsigned(m)), day(unsigned(d))};
  // ok() turns away days the month lacks, such as 2023-02-30, but accepts year 0 as a valid
  // calendar year, so that is refused separately.
  if (y < 1 || !out.ok()) throw refuse();
  return out;
}

// Unix second at which the unit's period is over, that is, the start of the next one. "2023",
// "2023-12" and "2023-12-31" all give 1704067200, midnight UTC on 1 January 2024. A key of no
// known shape gives nullopt, which pending() treats as having no end to compare with.
std::optional<int64_t> _unit_end(std::string_view unit) {
  int y = 0, m = 0, d = 0;
  if (unit.size() == 4 && read_int(unit, y))
    return int64_t(sys_days(Date{year(y + 1), January, day(1)}).time_since_epoch().count()) * 86400;
  if (unit.size() == 7 && unit[4] == '-' && read_int(unit.substr(0, 4), y) && read_int(unit.substr(5, 2), m) &&
      m >= 1 && m <= 12) {
    // Adding a month to a year_month carries into the year, so December needs no case of its own.
    year_month next = year(y) / month(unsigned(m)) + months(1);
    return int64_t(sys_days(next / day(1)).time_since_epoch().count()) * 86400;
  }
  if (unit.size() == 10) {
    try {
      Date dt = parse_date(unit);
      return (int64_t(sys_days(dt).time_since_epoch().count()) + 1) * 86400;
    } catch (const core::Refusal&) {
      return std::nullopt;
    }
  }
  (void)d;
  return std::nullopt;
}

std::vector<std::string> plan(std::string_view symbol, std::optional<Date> start, std::optional<Date> end) {
  const catalog::Instrument inst = catalog::get(symbol);
  const std::string& src = inst.source;
  if (src != "histdata" && src != "binance" && src != "dukascopy") throw core::Refusal("unknown source " + src);
  int first = inst.first_year;
  // Raises only the default start. A start given by the caller is used as it stands.
  if (src == "dukascopy") first = std::max(first, DAY_FEED_FROM);
  Date from = start ? *start : Date{year(first), January, day(1)};
  Date to = end ? *end : today_utc();
  std::vector<std::string> out;
  // A start after the end, for example a future start with today as the end, plans nothing and is
  // not an error.
  if (sys_days(from) > sys_days(to)) return out;
  if (src == "histdata") {
    // Whole periods are planned even when the range cuts into them: 2021-06-15 to 2023-02-01 gives
    // "2021", "2022" and "2023". Months below work the same way.
    for (int y = int(from.year()); y <= int(to.year()); ++y) out.push_back(four(y));
  } else if (src == "binance") {
    for (year_month ym = from.year() / from.month(); ym <= to.year() / to.month(); ym += months(1))
      out.push_back(four(int(ym.year())) + "-" + two(unsigned(ym.month())));
  } else {
    // days_in decides which days of the range become units, so the day plan can be shorter than
    // the calendar.
    for (const Date& d : sources::dukascopy::days_in(from, to))
      out.push_back(four(int(d.year())) + "-" + two(unsigned(d.month())) + "-" + two(unsigned(d.day())));
  }
  return out;
}

std::vector<std::string> pending(std::string_view symbol, const std::vector<std::string>& units) {
  const json::Object m = read_manifest(symbol);
  std::unordered_set<std::string> held;
  // Units the source had nothing for count as held too; otherwise each run would ask for them
  // again.
  for (auto& u : texts_of(m, "done")) held.insert(u);
  for (auto& u : texts_of(m, "empty")) held.insert(u);
  std::unordered_map<std::string, double> at;
  // Times that are not numbers are dropped, which leaves such a unit without a fetch time and so,
  // if it is held, final.
  if (const json::Value* a = m.find("at"); a && a->is_object())
    for (const auto& [k, v] : a->as_object())
      if (v.is_number()) at[k] = v.as_double();
  std::vector<std::string> out;
  for (const auto& u : units) {
    if (!held.count(u)) {
      out.push_back(u);
      continue;
    }
    // A unit fetched while its source was still publishing it is fetched again.
    auto when = at.find(u);
    auto end = _unit_end(u);
    // For "2023-12" the limit is 1704067200 + 172800 = 1704240000: a fetch recorded before that
    // second is repeated, one at or after it is kept. A held unit with no recorded time is never
    // fetched again.
    if (when != at.end() && end && when->second < double(*end + PUBLISH_GRACE)) out.push_back(u);
  }
  return out;
}

// ---- the manifest ------------------------------------------------------------------------------

json::Object read_manifest(std::string_view symbol) {
  json::Object m;
  try {
    auto r = platform::read_file(store::sym_dir(symbol) + "/manifest.json");
    // A failed read, as before the first download, leaves the record empty, so every planned unit
    // counts as pending.
    if (r.err == 0) {
      json::Value v = json::parse(r.bytes);
      if (v.is_object()) m = v.as_object();
    }
  } catch (const core::Refusal&) {
    throw;  // a symbol that would leave the store
  } catch (...) {
    m = json::Object{};
  }
  // Callers rely on these three keys having the right type: mark_units reads them through find()
  // without a null check.
  for (const char* key : {"done", "empty"})
    if (const json::Value* v = m.find(key); !v || !v->is_array()) m.set(key, json::Array{});
  if (const json::Value* v = m.find("at"); !v || !v->is_object()) m.set("at", json::Object{});
  return m;
}

// Call it while holding the instrument's writer, after the bars are stored. Each change reads,
// edits and replaces the whole record, so two unguarded writers would lose one another's units. A
// folder that cannot be made is thrown as an OsError before any write.
void write_manifest(std::string_view symbol, const json::Object& manifest) {
  const std::string dir = store::sym_dir(symbol);
  if (int e = platform::make_dirs(dir, 0755)) throw core::OsError::from_errno(e, dir);
  paths::write_aside(dir + "/manifest.json", json::dump_compact(json::Value(manifest)), 0644);
}

// ---- sentences ---------------------------------------------------------------------------------

namespace {

// The error and each error it was caused by, outermost first.
std::vector<std::exception_ptr> chain_of(std::exception_ptr e) {
  std::vector<std::exception_ptr> out;
  // The limit of 16 bounds the walk however deep the nesting goes. A null pointer ends it as well,
  // so each entry handed out can be rethrown.
  while (e && out.size() < 16) {
    out.push_back(e);
    std::exception_ptr next;
    try {
      std::rethrow_exception(e);
    } catch (const std::nested_exception& n) {
      next = n.nested_ptr();
    } catch (...) {
    }
    e = next;
  }
  return out;
}

// Matches derived types too, as a catch clause does. The pointer must not be null, since
// rethrowing a null exception_ptr is undefined; chain_of yields none.
template <class T>
bool is_a(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const T&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool disk_full(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const core::OsError& o) {
    return o.err() == ENOSPC || o.winerror() == 112 || o.winerror() == 39;
  } catch (const std::system_error& s) {
    // An error value has meaning only within its category, so ENOSPC's number counts only in the
    // generic or system one.
    return s.code().value() == ENOSPC && (s.code().category() == std::generic_category() ||
                                          s.code().category() == std::system_category());
  } catch (...) {
    return false;
  }
}

}  // namespace

// Tests the outermost error for a usable refusal text first, then searches the whole chain once
// per kind. The order of kinds therefore outranks depth: a Blocked cause deep inside wins over a
// full disk reported further out.
std::string why_it_stopped(std::exception_ptr error) noexcept {
  try {
    if (!error) return std::string(STOPPED_SAID);
    try {
      std::rethrow_exception(error);
    } catch (const core::Refusal& r) {
      std::string text = r.what();
      // A refusal speaks for itself only when its text is not empty, holds no address and is not
      // about the disk. Otherwise it goes through the general rules below. The "not published yet"
      // refusal from settle_step reaches the person this way, although it wraps a NotFound.
      if (!text.empty() && text.find("://") == std::string::npos && !paths::is_disk_trouble(error)) return text;
    } catch (...) {
    }
    auto chain = chain_of(error);
    for (auto& e : chain)
      if (is_a<core::Blocked>(e)) return std::string(BLOCKED_SAID);
    for (auto& e : chain)
      if (disk_full(e)) return std::string(DISK_FULL_SAID);
    for (auto& e : chain)
      if (is_a<core::Offline>(e) || sources::net::is_offline(e)) return std::string(OFFLINE_SAID);
    for (auto& e : chain)
      if (auto said = paths::disk_said(e)) return *said;
    return std::string(STOPPED_SAID);
  } catch (...) {
    return std::string(STOPPED_SAID);
  }
}

// Tests the object itself by dynamic_cast and does not walk its nested causes with chain_of. Where
// an exception_ptr is at hand, the other overload can tell more.
std::string why_it_stopped(const std::exception& error) noexcept {
  // Without the error's own exception_ptr its kind would be lost: rebuild one only for the kinds
  // the rules tell apart, else speak from the error as it stands.
  try {
    if (auto* r = dynamic_cast<const core::Refusal*>(&error)) {
      std::string text = r->what();
      if (!text.empty() && text.find("://") == std::string::npos && !paths::is_disk_trouble(error)) return text;
    }
    if (dynamic_cast<const core::Blocked*>(&error)) return std::string(BLOCKED_SAID);
    if (auto* o = dynamic_cast<const core::OsError*>(&error))
      if (o->err() == ENOSPC || o->winerror() == 112 || o->winerror() == 39) return std::string(DISK_FULL_SAID);
    if (auto* s = dynamic_cast<const std::system_error*>(&error))
      if (s->code().value() == ENOSPC) return std::string(DISK_FULL_SAID);
    if (dynamic_cast<const core::Offline*>(&error) || sources::net::is_offline(error)) return std::string(OFFLINE_SAID);
    if (auto said = paths::disk_said(error)) return *said;
    return std::string(STOPPED_SAID);
  } catch (...) {
    return std::string(STOPPED_SAID);
  }
}

std::string kind_name(std::exception_ptr error) noexcept { return core::reported_kind(error); }

// ---- priority ----------------------------------------------------------------------------------

const std::vector<std::string_view>& PRIORITY() {
  // What most people practise on first: the majors, gold, the big indices and coins.
  static const std::vector<std::string_view>& list = *new std::vector<std::string_view>{
      "EURUSD", "GBPUSD", "USDJPY", "XAUUSD", "US30",   "US500",  "USTEC",  "BTCUSD", "ETHUSD", "AUDUSD",
      "USDCAD", "USDCHF", "NZDUSD", "EURJPY", "GBPJPY", "EURGBP", "XAGUSD", "DE40",   "UK100",  "JP225",
      "USOIL",  "UKOIL",  "SOLUSD", "XRPUSD", "BNBUSD", "EURCHF", "AUDJPY", "FR40",   "HK50"};
  return list;
}

// Pairs compare by their first number, so listed symbols sort before all others: "eurusd" gives
// {0, 0} and "XAUUSD" {0, 3}. Case is folded for ASCII letters only, before both lookups.
std::pair<int, int64_t> priority(std::string_view symbol) noexcept {
  try {
    std::string up(symbol);
    for (auto& c : up)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    const auto& list = PRIORITY();
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i] == up) return {0, int64_t(i)};
    const auto& by = catalog::BY_SYMBOL();
    auto it = by.find(up);
    if (it == by.end()) return {1, 1000000000};
    // The catalogue place is the distance between two pointers, so BY_SYMBOL must point into the
    // array INSTRUMENTS() holds, not at copies.
    return {1, int64_t(it->second - catalog::INSTRUMENTS().data())};
  } catch (...) {
    return {1, 1000000000};
  }
}

// ---- room on the drive -------------------------------------------------------------------------

int64_t _min_free_from(const char* setting) noexcept {
  if (!setting) return DEFAULT_MIN_FREE_GB * GIB;
  std::string_view s(setting);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  // from_chars does not accept a leading plus sign, so it is taken off here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t gb = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), gb);
  // An unreadable setting must not stop the program from starting: the default holds.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return DEFAULT_MIN_FREE_GB * GIB;
  // The limit is 4294967295 GiB. free_space answers twice the minimum when it cannot measure, and
  // that product would otherwise overflow.
  if (gb > INT64_MAX / GIB / 2) gb = INT64_MAX / GIB / 2;  // twice the figure must still fit
  if (gb < INT64_MIN / GIB / 2) gb = INT64_MIN / GIB / 2;
  return gb * GIB;
}

int64_t MIN_FREE_BYTES() noexcept {
  static const int64_t value = _min_free_from(std::getenv("CORVANE_MIN_FREE_GB"));
  return value;
}

// check_room never asks for more than MIN_FREE_BYTES(), so with a positive setting the fallback of
// twice that lets a download go on when the drive cannot be measured.
int64_t free_space(const std::optional<std::string>& at) noexcept {
  try {
    std::filesystem::path p = at ? std::filesystem::path(*at) : std::filesystem::path(paths::data_dir());
    std::error_code ec;
    // A relative path would run out of parents before reaching an existing folder, so it is made
    // absolute before the climb.
    p = std::filesystem::absolute(p, ec);
    if (ec) return 2 * MIN_FREE_BYTES();
    // The store folder may not exist yet: its drive is the first folder on the way up that does.
    for (;;) {
      int64_t bytes = 0;
      int err = platform::free_space(p.string(), bytes);
      if (err == 0) return bytes;
      // Only a missing path or a parent that is not a folder is worth climbing from; after another
      // error the parent would not answer for this path.
      if (err != ENOENT && err != ENOTDIR) return 2 * MIN_FREE_BYTES();
      std::filesystem::path up = p.parent_path();
      // The root is its own parent. Without this test the loop would never end on a drive that is
      // not there.
      if (up.empty() || up == p) return 2 * MIN_FREE_BYTES();
      p = up;
    }
  } catch (...) {
    return 2 * MIN_FREE_BYTES();
  }
}

int64_t estimate_bytes(std::string_view symbol, std::size_t units) {
  const catalog::Instrument inst = catalog::get(symbol);
  const catalog::Cost cost = catalog::cost_per_year(inst);
  // Units per year: days of the feed (every day but Saturday), months, years.
  const double per_year = inst.source == "dukascopy" ? 313.0 : inst.source == "binance" ? 12.0 : 1.0;
  // At 10 MB a year, 6 monthly units come to 10 * 1048576 * 6 / 12 = 5242880 bytes. Part of a byte
  // is rounded up, and check_room caps the result.
  return int64_t(std::ceil(cost.mb_per_year * 1048576.0 * double(units) / per_year));
}

}  // namespace pelorin::fetch
