// The piece calendar, the names read from a listing, and the module's seams.
#include <chrono>
#include <cmath>
#include <mutex>

#include "core/civil.hpp"
#include "download/fetch.hpp"
#include "published/portable.hpp"
#include "published/portable_internal.hpp"

namespace pelorin::portable {
namespace {

// Time is cut into named half-open spans that join without gaps, from the epoch through yearly
// pieces to single months, ending at today's UTC midnight. Each calculation starts from a
// whole-second moment, the caller's or the module clock's, floored to a day and turned into a year
// and month. The clock and the free-space query can be replaced at run time, and one mutex guards
// both replacements. The other functions judge and collect the file and part names found in a
// listing.
struct Seams {
  std::mutex m;
  std::function<double()> now;
  std::function<int64_t(const std::optional<std::string>&)> free_space;
};
// Never deleted, so the mutex and both functions stay usable while other statics are being
// destroyed at exit.
Seams& seams() {
  static Seams& s = *new Seams;
  return s;
}

using core::days_from_civil;

// Counts in years that start on 1 March, so a leap day falls at a year's end, and in eras of
// 146097 days. Day 0 becomes 719468: era 4, yoe 369, doy 306, mp 10, hence month 1 and year 369 +
// 1600 + 1 = 1970.
void civil_from_days(int64_t z, int& year, int& month) noexcept {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  month = int(mp < 10 ? mp + 3 : mp - 9);
  year = int(yoe + era * 400 + (month <= 2));
}

// Rounds down where plain division rounds toward zero: second -1 belongs to day -1, not day 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int64_t whole_seconds(std::optional<double> now) {
  const double t = now ? *now : _now();
  if (std::isnan(t)) throw core::Refusal("a moment that is not a number");
  return int64_t(std::trunc(t));
}

std::string label(int year, int month) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d", year, month);
  return buf;
}

}  // namespace

void _set_clock(std::function<double()> now) {
  std::lock_guard hold(seams().m);
  seams().now = std::move(now);
}

double _now() {
  std::function<double()> f;
  {
    std::lock_guard hold(seams().m);
    // Copied under the lock but called after its release, so a replacement clock may itself call
    // _set_clock without deadlocking.
    f = seams().now;
  }
  if (f) return f();
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void _set_free_space(std::function<int64_t(const std::optional<std::string>&)> f) {
  std::lock_guard hold(seams().m);
  seams().free_space = std::move(f);
}

int64_t _free_space(const std::optional<std::string>& at) {
  std::function<int64_t(const std::optional<std::string>&)> f;
  {
    std::lock_guard hold(seams().m);
    f = seams().free_space;
  }
  return f ? f(at) : fetch::free_space(at);
}

int64_t _at(int year, int month) { return days_from_civil(year, month, 1) * 86400; }

std::vector<std::string> month_labels(std::optional<double> now) {
  int year, month;
  civil_from_days(floor_div(whole_seconds(now), 86400), year, month);
  std::vector<std::string> out(MONTHLY);
  for (int i = MONTHLY - 1; i >= 0; --i) {
    out[i] = label(year, month);
    if (--month == 0) month = 12, --year;
  }
  return out;
}

int64_t day_start(std::optional<double> now) { return floor_div(whole_seconds(now), 86400) * 86400; }

Bounds part_bounds(std::optional<double> now) {
  const double t = double(whole_seconds(now));  // one reading of the clock for both below
  int year, month;
  civil_from_days(floor_div(int64_t(t), 86400), year, month);
  const int64_t today = day_start(t);
  const auto labels = month_labels(t);
  std::vector<int64_t> starts;
  for (const auto& l : labels) starts.push_back(_at(std::stoi(l.substr(0, 4)), std::stoi(l.substr(5))));
  const int64_t window = starts[0];
  // When the monthly window opens in the previous year, min picks the window start: last-year
  // stops there and this-year becomes an empty span, which publish_one skips.
  const int64_t this_year = std::min(_at(year), window);
  const int64_t last_year = _at(year - 1);
  Bounds b;
  b.push_back({"archive", {0, last_year}});
  b.push_back({"last-year", {last_year, this_year}});
  b.push_back({"this-year", {this_year, window}});
  for (int i = 0; i < MONTHLY - 1; ++i) b.push_back({labels[i], {starts[i], starts[i + 1]}});
  // Ends at today's midnight, leaving the unfinished day out; on the 1st of a month start and end
  // coincide and the span is empty.
  b.push_back({labels[MONTHLY - 1], {starts[MONTHLY - 1], std::max(starts[MONTHLY - 1], today)}});
  return b;
}

bool plain_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > 128) return false;
  if (name.find_first_not_of('.') == std::string_view::npos) return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    // With no slash allowed, the name stays a single path component where fetch_pieces appends it
    // to the server address.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool plain_name(const json::Value& name) noexcept { return name.is_string() && plain_name(name.as_string()); }

std::vector<std::string> files_in(const json::Object& entry) {
  auto rows_of = [&](std::string_view key) -> const json::Array* {
    const json::Value* v = entry.find(key);
    return v && v->is_array() && !v->as_array().empty() ? &v->as_array() : nullptr;
  };
  // A non-empty parts list wins over years, and an empty one counts as absent; the entry's own
  // file is read only when neither has rows.
  const json::Array* rows = rows_of("parts");
  if (!rows) rows = rows_of("years");
  std::vector<std::string> out;
  if (rows) {
    for (const auto& r : *rows) {
      const json::Value* f = r.get("file");
      if (!f) throw ShapeFault("'file'", "KeyError");
      out.push_back(f->is_string() ? f->as_string() : json::dump_line(*f));
    }
    return out;
  }
  const json::Value* f = entry.find("file");
  if (f && f->is_string() && !f->as_string().empty()) out.push_back(f->as_string());
  return out;
}

std::string _part_name(const json::Object& row) {
  const json::Value* p = row.find("part");
  if (!p || p->is_null()) return {};
  return p->is_string() ? p->as_string() : json::dump_line(*p);
}

}  // namespace pelorin::portable
