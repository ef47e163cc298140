/*
 * Drops an instrument's bars older than a moving cut and then edits the download records to match,
 * so that the lost depth counts as never fetched. trim() takes the instrument's writer, filters
 * the M1 bars, rewrites them and refreshes the metadata, then hands the same cut to _forget_before
 * for the manifest and to _forget_pieces_before for the held pieces. Bars go first and records
 * last, all under the one writer. The cut and the piece calendar read the same replaceable clock.
 * Nothing is written when no bar is old enough to go.
 */
#include "publisher/trim.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/civil.hpp"
#include "download/fetch.hpp"
#include "platform/fs.hpp"
#include "published/portable.hpp"
#include "published/portable_internal.hpp"
#include "settings/paths.hpp"
#include "store/catalog.hpp"
#include "store/store.hpp"

namespace pelorin::trim {
namespace {

// The hook is built on first use and shared by the whole process, so a clock set through
// _set_clock stays until another is set.
std::function<double()>& clock_hook() {
  static std::function<double()> f;
  return f;
}

double now() {
  if (clock_hook()) return clock_hook()();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// Whole non-negative decimal of exactly `width` digits (0: any count from 1), or -1.
int number(const std::string& s, size_t width = 0) {
  // Ten digits or more are refused before the loop, so n never exceeds 999,999,999 and cannot
  // overflow an int.
  if (s.empty() || (width && s.size() != width) || s.size() > 9) return -1;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

using core::days_from_civil;

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Empty fields are kept: "2024-" gives "2024" and "", and an empty string gives one empty field.
// Callers can therefore check the field count first and let number() refuse the empty ones.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep)
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

void os_fail(int err, const std::string& path) { throw core::OsError::from_errno(err, path); }

}  // namespace

void _set_clock(std::function<double()> f) { clock_hook() = std::move(f); }

std::vector<std::string> downloaded() {
  const std::string dir = paths::data_dir();
  if (!platform::is_folder(dir)) return {};
  std::vector<std::string> out;
  for (const auto& e : platform::list_dir(dir).entries) {
    if (!platform::is_file(dir + "/" + e.name + "/M1.bin")) continue;
    // An empty answer means no catalogue symbol stands for the folder, so its own name is listed.
    std::string sym = store::symbol_for_folder(e.name);
    out.push_back(sym.empty() ? e.name : sym);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The key's form depends on the source: a year for histdata, year-month for binance, and
// zero-padded year-month-day for the rest. Parts a form lacks stay 1, so "2024" begins on 1
// January. "2024-02-29" gives 1709164800, midnight UTC.
int64_t _unit_start(const std::string& source, const std::string& unit) {
  int y = -1, m = 1, d = 1;
  if (source == "histdata") {
    y = number(unit);
  } else {
    const auto p = split(unit, '-');
    if (source == "binance") {
      if (p.size() != 2) return -1;
      y = number(p[0]), m = number(p[1]);
    } else {
      if (p.size() != 3) return -1;
      y = number(p[0], 4), m = number(p[1], 2), d = number(p[2], 2);
    }
  }
  // number() answers -1 for unreadable text, which fails these range checks too, so bad digits
  // need no test of their own.
  if (y < 1 || y > 9999 || m < 1 || m > 12) return -1;
  static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int most = month_days[m - 1] + (m == 2 && leap(y) ? 1 : 0);
  if (d < 1 || d > most) return -1;
  return days_from_civil(y, m, d) * 86400;
}

void _forget_before(const std::string& symbol, int64_t cut) {
  const catalog::Instrument inst = catalog::get(symbol);
  const json::Object m = fetch::read_manifest(symbol);
  // A key that _unit_start cannot read gives -1 and is kept, since nothing shows it to be old.
  auto stale = [&](const std::string& unit) {
    const int64_t start = _unit_start(inst.source, unit);
    return start >= 0 && start < cut;
  };
  // Built afresh from done, empty and at; another manifest key would have to be copied here to
  // survive a trim.
  json::Object out;
  for (const char* key : {"done", "empty"}) {
    std::vector<std::string> kept;
    if (const json::Value* list = m.find(key); list && list->is_array())
      for (const auto& u : list->as_array())
        if (u.is_string() && !stale(u.as_string())) kept.push_back(u.as_string());
    std::sort(kept.begin(), kept.end());
    json::Array arr;
    for (auto& u : kept) arr.push_back(std::move(u));
    out.set(key, std::move(arr));
  }
  json::Object at;
  if (const json::Value* a = m.find("at"); a && a->is_object())
    for (const auto& [unit, t] : a->as_object())
      if (!stale(unit)) at.set(unit, t);
  out.set("at", std::move(at));
  fetch::write_manifest(symbol, out);
}

void _forget_pieces_before(const std::string& symbol, int64_t cut) {
  const json::Object held = portable::_parts_held(symbol);
  if (held.empty()) return;
  const portable::Bounds bounds = portable::part_bounds(now());
  json::Object kept;
  bool dropped = false;
  for (const auto& [name, sha] : held) {
    // A held name that the present calendar does not know has no start to compare, so it is kept.
    auto it = std::find_if(bounds.begin(), bounds.end(), [&](const auto& b) { return b.first == name; });
    if (it != bounds.end() && it->second.start < cut)
      dropped = true;
    else
      kept.set(name, sha);
  }
  if (!dropped) return;
  paths::write_aside(portable::_parts_path(symbol), portable::_sorted_pretty(json::Value(kept)), 0644);
}

int64_t _size(const std::string& symbol) {
  const std::string dir = store::sym_dir(symbol);
  if (!platform::is_folder(dir)) return 0;
  const platform::Listing l = platform::list_dir(dir);
  // A folder that exists but cannot be listed is an error, not a size of 0.
  if (l.err) os_fail(l.err, dir);
  int64_t total = 0;
  for (const auto& e : l.entries) {
    const platform::PathInfo pi = platform::what_is(dir + "/" + e.name);
    // An entry that cannot be looked at counts as nothing, for instance one removed since the
    // listing.
    if (!pi.err) total += pi.size;
  }
  return total;
}

json::Object trim(const std::string& symbol_in, double years) {
  const std::string symbol = upper(symbol_in);
  const int64_t before = _size(symbol);
  // The cut to the microsecond, then its whole seconds.
  const double cut_moment = std::floor((now() - 365.25 * years * 86400.0) * 1e6) / 1e6;
  // With a clock of 1750000000 and 2 years, 63115200 seconds come off and the cut is 1686884800.
  const int64_t cut = int64_t(std::floor(cut_moment));

  // Held until the function returns, on each path, so the bars read next are the ones the rewrite
  // replaces.
  auto hold = store::writer(symbol);
  const store::Records bars = store::load(symbol, "M1");
  if (bars.empty()) return json::Object{{"symbol", symbol}, {"before", before}, {"after", before}, {"bars", 0}};
  std::vector<store::BAR> kept;
  kept.reserve(bars.size());
  for (const auto& b : bars)
    if (int64_t(b.t) >= cut) kept.push_back(b);
  // kept is a subset of bars, so equal counts mean that nothing was dropped, and files and records
  // are left untouched.
  if (kept.size() == bars.size())
    return json::Object{{"symbol", symbol},
                        {"before", before},
                        {"after", before},
                        {"bars", int64_t(bars.size())},
                        {"unchanged", true}};
  (void)catalog::get(symbol);
  // kept may be empty here, when every bar is older than the cut.
  store::_write_bars(store::bar_path(symbol, "M1"), kept, symbol);
  store::refresh_meta(symbol);
  // Still the writer: a download that merges or marks units done waits until the dropped depth is
  // marked as to be fetched again.
  _forget_before(symbol, cut);
  _forget_pieces_before(symbol, cut);
  return json::Object{{"symbol", symbol},
                      {"before", before},
                      {"after", _size(symbol)},
                      {"bars", int64_t(kept.size())},
                      {"dropped", int64_t(bars.size() - kept.size())}};
}

}  // namespace pelorin::trim
