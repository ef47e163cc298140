// The HistData readers: the download page and its token form, the year (else its months), the
// CSV rows and the site's New York clock.
#include "sources/histdata.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/civil.hpp"
#include "sources/binance.hpp"
#include "sources/text_scan_internal.hpp"

namespace pelorin::sources::histdata {
namespace {

using namespace std::chrono;

// The process-wide settings of these readers. The mutex guards both fields, so each access locks
// it; an empty today means the system clock.
struct Settings {
  std::mutex mu;
  std::string site{net::base_address("CORVANE_HISTDATA_URL", REAL_SITE)};
  std::function<Date()> today;
};
Settings& settings() {
  // Allocated once and never destroyed, so a call made while the program shuts down still finds a
  // live mutex and site.
  static Settings& s = *new Settings;
  return s;
}

Date today_utc() {
  std::function<Date()> injected;
  {
    // The hook is copied under the lock and called after it is released: the mutex is not
    // recursive, so a hook that itself reached for these settings would otherwise deadlock.
    std::lock_guard lock(settings().mu);
    injected = settings().today;
  }
  return injected ? injected() : Date(floor<days>(system_clock::now()));
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// Lowers only the first argument; the second must already be lower case or the two never match.
bool same_lower(std::string_view a, std::string_view lowered) {
  if (a.size() != lowered.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lowered[i]) return false;
  return true;
}
bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// The % of C++ keeps the sign of the dividend, so a negative difference needs the second step: -3
// gives 4, not -3.
int64_t mod7(int64_t x) { return ((x % 7) + 7) % 7; }

// Where "<input" next starts at or after `from` (any letter case), or npos.
std::size_t find_input(std::string_view html, std::size_t from) {
  static constexpr std::string_view TAG = "<input";
  for (std::size_t i = html.find('<', from); i != std::string_view::npos; i = html.find('<', i + 1))
    if (html.size() - i >= TAG.size() && same_lower(html.substr(i, TAG.size()), TAG)) return i;
  return std::string_view::npos;
}

}  // namespace

// ---- addresses ---------------------------------------------------------------------------------

std::string _SITE() {
  std::lock_guard lock(settings().mu);
  return settings().site;
}

void set_site(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  std::lock_guard lock(settings().mu);
  settings().site = url.empty() ? std::string(REAL_SITE) : std::move(url);
}

std::string PAGE(std::string_view code, int year) {
  return _SITE() + "/download-free-forex-historical-data/?/ascii/1-minute-bar-quotes/" + std::string(code) + "/" +
         std::to_string(year);
}
std::string PAGE_MONTH(std::string_view code, int year, int month) {
  return PAGE(code, year) + "/" + std::to_string(month);
}
std::string POST() { return _SITE() + "/get.php"; }

// ---- the page ----------------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> _inputs(std::string_view html) {
  std::vector<std::pair<std::string, std::string>> out;
  // Replaces the value in place, so a repeated id keeps the position of its first appearance. A
  // linear search is enough for the few inputs of a page.
  auto keep = [&](std::string id, std::string value) {
    for (auto& [k, v] : out)
      if (k == id) {
        v = std::move(value);  // the later input wins
        return;
      }
    out.emplace_back(std::move(id), std::move(value));
  };
  const std::size_t n = html.size();
  // The search resumes one character after this "<", not where the attribute scan stopped, so a
  // broken tag that ran to the end of the page cannot hide the inputs after it.
  for (std::size_t at = find_input(html, 0); at != std::string_view::npos; at = find_input(html, at + 1)) {
    std::size_t i = at + 6;
    std::optional<std::string> id;
    // One attribute at a time until the tag's ">"; a quoted value may hold ">" and is skipped whole.
    while (i < n && html[i] != '>') {
      if (html_space(html[i]) || html[i] == '/') {
        ++i;
        continue;
      }
      std::size_t name_at = i;
      while (i < n && !html_space(html[i]) && html[i] != '=' && html[i] != '>' && html[i] != '/') ++i;
      std::string_view name = html.substr(name_at, i - name_at);
      if (name.empty()) {  // a stray "=" or quote
        // Nothing was consumed as a name, so without this step the loop would stand at the same
        // character forever.
        ++i;
        continue;
      }
      // j looks ahead past blanks while i stays at the end of the name: if no "=" follows, the
      // next word is read as a new attribute.
      std::size_t j = i;
      while (j < n && html_space(html[j])) ++j;
      if (j >= n || html[j] != '=') continue;  // an attribute without a value
      ++j;
      while (j < n && html_space(html[j])) ++j;
      if (j < n && (html[j] == '"' || html[j] == '\'')) {
        std::size_t v_at = j + 1;
        std::size_t v_end = html.find_first_of("\"'", v_at);
        if (v_end == std::string_view::npos) {
          // A quote that never closes leaves no way to tell where the tag ends, so the scan of
          // this tag stops and it yields nothing.
          i = n;
          break;
        }
        std::string_view value = html.substr(v_at, v_end - v_at);
        i = v_end + 1;
        // The id has to be taken before a value counts: id="TK" value="abc" gives ("tk", "abc"),
        // while a value standing before the id is passed over.
        if (!id && same_lower(name, "id") && !value.empty() && std::all_of(value.begin(), value.end(), letter)) {
          std::string lowered(value);
          for (char& c : lowered) c = lower(c);
          id = std::move(lowered);
        } else if (id && same_lower(name, "value")) {
          keep(std::move(*id), std::string(value));
          break;
        }
      } else {  // an unquoted value: neither the id nor the value this reader looks for
        i = j;
        while (i < n && !html_space(html[i]) && html[i] != '>') ++i;
      }
    }
  }
  return out;
}

Form _form_fields(std::string_view html, std::string_view pair, int year) {
  auto inputs = _inputs(html);
  auto find = [&](std::string_view id) -> const std::string* {
    for (auto& [k, v] : inputs)
      if (k == id) return &v;
    return nullptr;
  };
  if (!find("tk")) throw core::WrongAnswer("histdata: the answer is not the download page");
  Form form;
  // Fields missing from the page become empty strings, so the form has six entries in the order of
  // _FIELDS, and the fixed indexes used below hold.
  for (std::string_view name : _FIELDS) {
    const std::string* v = find(name);
    form.emplace_back(std::string(name), v ? *v : std::string());
  }
  if (form[0].second.empty()) throw NoToken();
  std::string upper(pair);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  // Parallel to _FIELDS by index. For eurusd and 2023, a page with only a token gives date 2023,
  // platform ASCII, timeframe M1 and fxpair EURUSD.
  const std::string defaults[6] = {"", std::to_string(year), "", "ASCII", "M1", upper};
  // Index 2, datemonth, is left as the page gave it: the month is not passed to this function, so
  // no default could be worked out.
  for (std::size_t i = 1; i < form.size(); ++i)
    if (form[i].second.empty() && i != 2) form[i].second = defaults[i];
  return form;
}

std::string _encode(const Form& form) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  auto put = [](std::string& out, std::string_view s) {
    // The unsigned type matters: a byte of 0x80 or more in a signed char would turn c >> 4 into a
    // negative index. "a b/c" comes out as "a+b%2Fc".
    for (unsigned char c : s) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
          c == '-' || c == '~')
        out += char(c);
      else if (c == ' ')
        out += '+';
      else {
        out += '%';
        out += HEX[c >> 4];
        out += HEX[c & 15];
      }
    }
  };
  std::string out;
  for (std::size_t i = 0; i < form.size(); ++i) {
    if (i) out += '&';
    put(out, form[i].first);
    out += '=';
    put(out, form[i].second);
  }
  return out;
}

// ---- archives ----------------------------------------------------------------------------------

std::vector<store::BAR> _download(const std::string& page_url, const std::string& code, int year, double point) {
  net::Bytes html = net::fetch(page_url, {.most = PAGE_MOST});
  Form fields = _form_fields(html, code, year);
  // The data makes this a POST, and because it carries a body, net follows a redirect only within
  // the same origin over https.
  net::Bytes blob = net::fetch(POST(), {.headers = {{"Referer", page_url},
                                                    {"Content-Type", "application/x-www-form-urlencoded"}},
                                        .data = _encode(fields),
                                        .most = ARCHIVE_MOST});
  // The archive is opened exactly as the Binance archives are: "PK", the first member whose name
  // ends in ".csv", at most UNZIP_MOST bytes of it, a damaged archive a WrongAnswer.
  net::Bytes raw = binance::_unzip(blob, page_url);
  return _parse_csv(raw, point, year);
}

std::vector<store::BAR> fetch_month(const std::string& code, int year, int month, double point) {
  return _download(PAGE_MONTH(code, year, month), code, year, point);
}

std::vector<store::BAR> fetch_year(const std::string& code, int year, double point) {
  // Only NoToken leads on to the months; any other failure of the year's page goes straight to the
  // caller.
  try {
    return _download(PAGE(code, year), code, year, point);
  } catch (const NoToken&) {
    // The year in progress: its page offers no file, its months do.
  }
  const Date now = today_utc();
  const int ny = int(now.year()), nm = int(unsigned(now.month()));
  std::vector<store::BAR> out;
  bool kept = false;
  for (int m = 1; m <= 12; ++m) {
    // With today in May 2024, year 2024 asks for months 1 to 5 and 2023 for all twelve. A future
    // year stops at once and ends in the NotFound below.
    if (year > ny || (year == ny && m > nm)) break;
    std::vector<store::BAR> bars;
    // A month that is absent or has no token is skipped and leaves a gap. Any other failure ends
    // the whole call, and the months already read are dropped with it, so a partial year is not
    // returned as if complete.
    try {
      bars = fetch_month(code, year, m, point);
    } catch (const core::NotFound&) {
      continue;
    } catch (const NoToken&) {
      continue;
    }
    if (bars.empty()) continue;
    kept = true;
    out.insert(out.end(), bars.begin(), bars.end());
  }
  if (!kept) throw core::NotFound(code + " " + std::to_string(year) + ": nothing published yet");
  return out;
}

// ---- rows --------------------------------------------------------------------------------------

std::vector<store::BAR> _parse_csv(std::string_view raw, double point, std::optional<int> year) {
  // One more than the line feeds bounds the number of rows, also when the last line has none, so
  // the columns never regrow.
  const std::size_t lines = std::size_t(std::count(raw.begin(), raw.end(), '\n')) + 1;
  std::vector<int64_t> t;
  std::vector<double> o, h, l, c;
  t.reserve(lines);
  for (auto* col : {&o, &h, &l, &c}) col->reserve(lines);
  bool content = false;
  scan::lines_of(raw, [&](std::string_view line) {
    // Set by a non-blank line even if that line is then rejected. It separates an empty member,
    // which gives no bars, from one with text but no accepted row, which throws.
    if (!content && !scan::strip(line).empty()) content = true;
    // A 13-character stamp, five separators and four one-digit prices already make 22, so this
    // quick test loses no complete row.
    if (line.size() < 20) return;
    std::string_view f[6];
    int fields = 0;
    std::size_t pos = 0;
    for (;;) {
      std::size_t semi = line.find(';', pos);
      // Tested before either store below, which keeps the index inside f. A trailing ";" after the
      // sixth field opens a seventh and drops the row.
      if (fields == 6) return;  // more than six
      if (semi == std::string_view::npos) {
        f[fields++] = line.substr(pos);
        break;
      }
      f[fields++] = line.substr(pos, semi - pos);
      pos = semi + 1;
    }
    if (fields != 6) return;
    std::string_view st = f[0];
    if (st.size() < 13) return;
    int y, mo, d, hh, mi;
    // "20240105 170300" reads as 2024, 1, 5, 17 and 3. The separator at position 8 and the seconds
    // are not looked at.
    if (!scan::parse_uint(st.substr(0, 4), y) || !scan::parse_uint(st.substr(4, 2), mo) ||
        !scan::parse_uint(st.substr(6, 2), d) || !scan::parse_uint(st.substr(9, 2), hh) ||
        !scan::parse_uint(st.substr(11, 2), mi))
      return;
    double p[4];
    for (int i = 0; i < 4; ++i)
      if (!scan::parse_double(scan::trim(f[i + 1]), p[i])) return;
    // The year range keeps the time within the bar's uint32_t, which runs out in February 2106,
    // even after the UTC offset is added. The month check must also come before mo is used as an
    // index below.
    if (!(y >= 2000 && y < 2106 && mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && hh >= 0 && hh < 24 && mi >= 0 && mi < 60))
      return;
    if (d > _MONTH_DAYS[std::size_t(mo)] + (mo == 2 && is_leap(y) ? 1 : 0)) return;
    // Compared on the site's clock, before conversion: a row of 2023-12-31 20:00 belongs to 2023
    // although its bar is stamped 2024-01-01 01:00 UTC.
    if (year && y != *year) return;
    for (double x : p)
      if (!std::isfinite(x)) return;
    // All five columns grow only here, after the last check, so a rejected row cannot leave them
    // with different lengths.
    t.push_back(core::days_from_civil(y, mo, d) * 86400 + hh * 3600 + mi * 60);
    o.push_back(p[0]);
    h.push_back(p[1]);
    l.push_back(p[2]);
    c.push_back(p[3]);
  });
  if (t.empty()) {
    if (content) throw core::WrongAnswer("histdata: no line of the csv could be read");
    return {};
  }
  // The conversion keeps order and count, so index i still names the same row in every column.
  // Nothing is sorted and duplicates stay.
  std::vector<int64_t> utc = _to_utc(std::move(t));
  auto so = store::scale(o, point), sh = store::scale(h, point), sl = store::scale(l, point),
       sc = store::scale(c, point);
  std::vector<store::BAR> bars(utc.size());
  for (std::size_t i = 0; i < utc.size(); ++i)
    bars[i] = {uint32_t(utc[i]), int32_t(so[i]), int32_t(sh[i]), int32_t(sl[i]), int32_t(sc[i]), 0, 0};
  return bars;
}

// ---- the clock ---------------------------------------------------------------------------------

std::vector<int64_t> _to_utc(std::vector<int64_t> t_local) {
  // Needed before the next line, which dereferences the smallest and largest element and has none
  // to point at in an empty list.
  if (t_local.empty()) return t_local;
  auto [lo, hi] = std::minmax_element(t_local.begin(), t_local.end());
  auto year_of = [](int64_t s) {
    // Rounds the day down for times before 1970 too: -1 gives day -1, in 1969, where plain
    // division would give day 0.
    return int(Date(sys_days(days(s >= 0 ? s / 86400 : (s - 86399) / 86400))).year());
  };
  const int y0 = year_of(*lo), y1 = year_of(*hi);
  // Every stamp starts on the winter offset, and the loop below overwrites those inside a daylight
  // window. Noon on 5 January becomes 17:00 UTC, noon on 1 July 16:00.
  std::vector<int64_t> offset(t_local.size(), EST);
  for (int y = y0; y <= y1; ++y) {
    auto [start, end] = dst_window(y);
    for (std::size_t i = 0; i < t_local.size(); ++i)
      if (t_local[i] >= start && t_local[i] < end) offset[i] = EDT;
  }
  // Added only after all windows have been compared, because the windows are in local seconds and
  // a shifted stamp would be tested against the wrong clock.
  for (std::size_t i = 0; i < t_local.size(); ++i) t_local[i] += offset[i];
  return t_local;
}

std::pair<int64_t, int64_t> dst_window(int year) {
  // 7200 is 02:00 on the local clock. For 2024 the window runs from 31 March 02:00 to 27 October
  // 02:00.
  int64_t start = core::days_from_civil(year, 3, _last_weekday(year, 3, 6)) * 86400 + 7200;
  int64_t end = core::days_from_civil(year, 10, _last_weekday(year, 10, 6)) * 86400 + 7200;
  return {start, end};
}

int _last_weekday(int y, int m, int weekday) {
  // This table starts at January with index 0, unlike _MONTH_DAYS, which is indexed by the month
  // number itself.
  int days_in = _MONTH_LENGTH[std::size_t(m - 1)] + (m == 2 && is_leap(y) ? 1 : 0);
  // Day 0, 1 January 1970, was a Thursday, which is 3 when Monday is 0; hence the + 3.
  int64_t last = mod7(core::days_from_civil(y, m, days_in) + 3);
  // Steps back from the month's end to the wanted weekday, 0 to 6 days. 31 October 2024 is a
  // Thursday, so for Sunday mod7(3 - 6) is 4 and the result is 27.
  return days_in - int(mod7(last - weekday));
}

// ---- test seams --------------------------------------------------------------------------------

void _set_today(std::function<Date()> today) {
  // fetch_year reads the date once before its month loop, so a change made during a walk takes
  // effect from the next call.
  std::lock_guard lock(settings().mu);
  settings().today = std::move(today);
}

}  // namespace pelorin::sources::histdata
