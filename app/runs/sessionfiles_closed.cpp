// Which closed rows a run keeps by the page's restore rule, how a figure written as text reads,
// and one run's journal rows made from its parsed tree.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <tuple>

#include "core/unicode.hpp"
#include "runs/sessionfiles_internal.hpp"
#include "savedrules_table.hpp"

namespace pelorin::sessionfiles {

// The page and the server must change together: both read these from web/savedrules.js.
static_assert(savedrules::FIGURE_MOST == ROW_MOST);
static_assert(savedrules::TICKET_MOST == MOST_TICKET);
static_assert(savedrules::MOMENT_MOST == TIME_MOST);

namespace {

constexpr size_t JOURNAL_PER_RUN = savedrules::CLOSED_MOST;
constexpr size_t MOST_LATER_CLOSED = savedrules::LATER_CLOSED_MOST;

constexpr std::array<std::string_view, 21> TRADE_FIELDS{
    "symbol", "side", "lots", "open", "close", "openTime", "closeTime", "profit", "reason", "tag", "note",
    "mae", "mfe", "risk", "gross", "commission", "swap", "ticket", "comment", "run", "stopWidened"};
constexpr std::array<std::pair<std::string_view, size_t>, 6> TRADE_WORDS{
    {{"symbol", 64}, {"reason", 64}, {"tag", 200}, {"note", 5000}, {"comment", 500}, {"run", 200}}};

bool js_space(char32_t c) {
  return std::find(savedrules::SPACE.begin(), savedrules::SPACE.end(), c) != savedrules::SPACE.end();
}

// A decimal's value, from_chars' range errors resolved as JavaScript does: past the largest double
// is infinite, below the smallest is zero.
double decimal_value(std::string_view t) {
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    long long order = 0, exp = 0;
    bool frac = false, seen = false;
    size_t i = 0;
    for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
      if (t[i] == '.') {
        frac = true;
      } else if (t[i] != '0' || seen) {
        if (!seen && frac) ++order;  // the first non-zero digit after the point
        seen = true;
        if (!frac) ++order;
      } else if (frac && !seen) {
        --order;
      }
    }
    if (i < t.size()) {
      ++i;
      bool en = false;
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) en = t[i++] == '-';
      for (; i < t.size(); ++i)
        if (exp < 100000000) exp = exp * 10 + (t[i] - '0');
      if (en) exp = -exp;
    }
    d = seen && order + exp > 0 ? HUGE_VAL : 0.0;
  }
  return neg ? -d : d;
}

// What a figure written as text reads as, JavaScript's Number() on a non-blank text.
std::optional<double> figure_text(std::string_view s) {
  std::vector<char32_t> cps = core::unicode::code_points(s);
  size_t a = 0, b = cps.size();
  while (a < b && js_space(cps[a])) ++a;
  while (b > a && js_space(cps[b - 1])) --b;
  if (a == b) return std::nullopt;
  std::string t;
  for (size_t i = a; i < b; ++i) {
    if (cps[i] > 0x7F) return std::nullopt;
    t += char(cps[i]);
  }
  auto digit = [](char c, int base) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    return v < base ? v : -1;
  };
  if (t.size() >= 2 && t[0] == '0' && std::string_view("xXoObB").find(t[1]) != std::string_view::npos) {
    int base = (t[1] == 'x' || t[1] == 'X') ? 16 : (t[1] == 'o' || t[1] == 'O') ? 8 : 2;
    if (t.size() == 2) return std::nullopt;
    double v = 0;
    for (size_t i = 2; i < t.size(); ++i) {
      int d = digit(t[i], base);
      if (d < 0) return std::nullopt;
      v = v * base + d;
    }
    return v;
  }
  // [+-] (digits [. digits*] | . digits) [(e|E) [+-] digits]
  size_t i = 0;
  if (t[i] == '+' || t[i] == '-') ++i;
  size_t whole = 0, frac = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++whole;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++frac;
  }
  if (whole == 0 && frac == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t e = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++e;
    if (e == 0) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  return decimal_value(t);
}

std::optional<double> time_of(const json::Value* v) {
  if (!v) return std::nullopt;
  std::optional<json::Value> f = _field("closeTime", *v);
  if (!f) return std::nullopt;
  return f->as_double();
}

}  // namespace

// ---- figures and fields ----

std::optional<double> _number(const json::Value& v) noexcept {
  try {
    double d;
    if (v.is_number()) d = v.as_double();
    else if (v.is_string()) {
      std::optional<double> t = figure_text(v.as_string());
      if (!t) return std::nullopt;
      d = *t;
    } else return std::nullopt;
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  } catch (...) {
    return std::nullopt;
  }
}

std::string _cut_chars(std::string_view s, size_t n) {
  size_t chars = 0, i = 0;
  while (i < s.size() && chars < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    i = std::min(s.size(), i + len);
    ++chars;
  }
  return std::string(s.substr(0, i));
}

std::optional<json::Value> _word(const json::Value& v) {
  if (!v.is_string() || v.as_string().empty()) return std::nullopt;
  return json::Value(_cut_chars(v.as_string(), 64));
}

std::optional<json::Value> _field(std::string_view k, const json::Value& v) {
  for (const auto& [name, most] : TRADE_WORDS)
    if (name == k) {
      if (!v.is_string()) return std::nullopt;
      return json::Value(_cut_chars(v.as_string(), most));
    }
  if (v.is_bool()) return std::nullopt;
  std::optional<double> n = _number(v);
  if (!n) return std::nullopt;
  // A stored number keeps its form (an integer stays an integer); a figure from text is a double.
  json::Value as = v.is_number() ? v : json::Value(*n);
  if (k == "ticket") {
    double t = std::trunc(*n);
    if (!(t > 0 && t <= double(MOST_TICKET))) return std::nullopt;
    return json::Value(int64_t(t));
  }
  if (k == "openTime" || k == "closeTime") {
    if (!(*n >= 0 && *n <= double(TIME_MOST))) return std::nullopt;
    return as;
  }
  if (!(std::fabs(*n) <= ROW_MOST)) return std::nullopt;
  return as;
}

bool _restorable(const json::Value& t) noexcept {
  if (!t.is_object()) return false;
  auto read = [&](std::string_view k) -> std::optional<double> {
    const json::Value* v = t.get(k);
    return v && !v->is_bool() ? _number(*v) : std::nullopt;
  };
  std::optional<double> ticket = read("ticket"), lots = read("lots"), side = read("side");
  if (!ticket || !lots || !side) return false;
  double tk = std::trunc(*ticket);
  return tk >= 1 && tk <= double(MOST_TICKET) && *lots > 0 && *lots <= ROW_MOST && (*side == 1 || *side == -1);
}

std::vector<const json::Value*> _kept_closed(const json::Value* account, const json::Value* now) {
  std::vector<const json::Value*> rows;
  const json::Value* closed = account && account->is_object() ? account->get("closed") : nullptr;
  if (!closed || !closed->is_array()) return rows;
  const json::Array& all = closed->as_array();
  const size_t from = all.size() > JOURNAL_PER_RUN ? all.size() - JOURNAL_PER_RUN : 0;
  for (size_t i = from; i < all.size(); ++i)
    if (_restorable(all[i])) rows.push_back(&all[i]);

  std::optional<double> clock = time_of(account->get("time"));
  if (!clock || *clock == 0) clock = time_of(account->get("reached"));
  std::optional<double> n = now && !now->is_bool() ? _number(*now) : std::nullopt;
  double minute = n && *n > 0 ? std::floor(*n / 60) * 60 : 0;
  if (minute > 0 && minute <= double(TIME_MOST)) clock = clock && *clock != 0 ? std::min(minute, *clock) : minute;
  if (!clock || *clock == 0) return rows;

  std::vector<std::pair<double, size_t>> later;
  for (size_t i = 0; i < rows.size(); ++i) {
    double c = time_of(rows[i]->get("closeTime")).value_or(0);
    if (c > *clock) later.emplace_back(c, i);
  }
  if (later.size() <= MOST_LATER_CLOSED) return rows;
  std::stable_sort(later.begin(), later.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<bool> gone(rows.size(), false);
  for (size_t k = MOST_LATER_CLOSED; k < later.size(); ++k) gone[later[k].second] = true;
  std::vector<const json::Value*> out;
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    if (!gone[i]) out.push_back(rows[i]);
  return out;
}

int64_t _positions(const json::Value* account, const json::Value* now) {
  std::set<std::tuple<std::string, double, bool, double>> keys;
  for (const json::Value* r : _kept_closed(account, now)) {
    const json::Value* s = r->get("symbol");
    std::string sym = s && s->is_string() ? _cut_chars(s->as_string(), 64) : std::string();
    double ticket = std::trunc(_number(*r->get("ticket")).value_or(0));
    std::optional<double> open = time_of(r->get("openTime"));  // the same bounds as a close time
    keys.emplace(sym, ticket, open.has_value(), open.value_or(0));
  }
  return int64_t(keys.size());
}

double _closed_at(const json::Object& t) noexcept {
  const json::Value* c = t.find("closeTime");
  if (!c || !c->is_number()) return 0.0;
  double d = c->as_double();
  return std::isfinite(d) ? d : 0.0;
}

std::optional<std::vector<json::Object>> _journal_rows(const std::string& path, const std::string& f,
                                                       const Folder& folder) {
  if (!_own_name(f, folder)) return std::nullopt;
  std::optional<json::Value> run = _read(path);
  if (!run) return std::nullopt;
  return _journal_rows_of(*run, f);
}

std::vector<json::Object> _journal_rows_of(const json::Value& run_value, const std::string& f) {
  const json::Value* run = &run_value;
  static const json::Value no_object = json::Object{};
  const json::Value* acc = run->get("account");
  if (!acc || !acc->is_object()) acc = &no_object;
  const json::Value* settings = acc->get("settings");
  if (!settings || !settings->is_object()) settings = &no_object;

  std::string currency;
  const json::Value* money = acc->get("money");
  const json::Value* cur = money && money->is_string() ? money : settings->get("currency");
  if (cur && cur->is_string()) currency = core::unicode::upper(_cut_chars(cur->as_string(), 16));
  json::Value start;
  if (const json::Value* b = settings->get("balance"); b && b->is_number()) {
    double d = b->as_double();
    if (std::isfinite(d) && d > 0 && d <= ROW_MOST) start = *b;
  }
  json::Value run_symbol = _word(acc->get("symbol") ? *acc->get("symbol") : json::Value()).value_or(json::Value("?"));
  const std::string session = f.substr(0, f.size() - 5);

  std::vector<json::Object> out;
  for (const json::Value* r : _kept_closed(acc, run->get("now"))) {
    const json::Value* ct = r->get("closeTime");
    if (!ct || !_field("closeTime", *ct)) continue;
    json::Object row;
    row.reserve(TRADE_FIELDS.size() + 3);
    for (std::string_view k : TRADE_FIELDS) {
      const json::Value* v = r->get(k);
      std::optional<json::Value> f2 = v ? _field(k, *v) : std::nullopt;
      row.set(k, f2 ? std::move(*f2) : json::Value());
    }
    json::Value& sym = row["symbol"];
    if (sym.is_null() || sym.as_string().empty()) sym = run_symbol;
    row.set("session", session);
    row.set("currency", currency);
    row.set("startBalance", start);
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace pelorin::sessionfiles
