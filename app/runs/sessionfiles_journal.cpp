// The saved-run list and the journal: which closed rows a run keeps by the page's restore rule,
// how a figure written as text reads, and the two caches that spare re-reading unchanged files.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>

#include "core/errors.hpp"
#include "core/unicode.hpp"
#include "platform/fs.hpp"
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

std::string absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/' && p.find("/.") == std::string::npos && p.find("//") == std::string::npos) return p;
  std::error_code ec;
  std::filesystem::path a = std::filesystem::absolute(p, ec);
  return (ec ? std::filesystem::path(p) : a).lexically_normal().string();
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

// ---- the caches ----

struct Stamp {
  int64_t mtime_ns = 0;
  uint64_t size = 0;
  bool operator==(const Stamp&) const = default;
};

// A run's journal rows as the answer writes them, each with its sort key: a warm journal only sorts
// and joins texts.
using Rows = std::shared_ptr<const RunRows>;
using Keys = std::shared_ptr<const RunKeys>;

struct Keyed {
  Stamp stamp;
  std::optional<Keys> keys;  // nothing: the file is no run
  uint64_t used = 0;         // the `tick` of its last use
};

struct Caches {
  std::mutex mu;
  Bounds bounds;
  std::map<std::string, std::pair<Stamp, std::optional<json::Object>>> listed;
  std::map<std::string, std::pair<Stamp, std::optional<Rows>>> journaled;
  size_t journaled_rows = 0;  // the rows of every entry, kept as entries come and go
  // The question's keys, apart from the rows: a few bytes a row, so they hold the runs of a folder
  // far past the rows' bound and the question never rereads a file that did not change. Invalidated
  // per file by its stamp; past their bound the least recently used files go one by one, never one
  // that the question under way has used, so a folder too large for them still keeps most.
  std::map<std::string, Keyed> keyed;
  std::map<uint64_t, std::string> keyed_by_use;  // the same entries, least recently used first
  size_t keyed_rows = 0;
  uint64_t tick = 0;
  // Files being read into the caches now: a second reader of one waits for the first, so the
  // warm-up and a request that meet on a file read it once.
  std::set<std::string> reading;
  std::condition_variable read_ended;
  // Lists and journal requests under way; the warm-up starts no file while any is.
  int asking = 0;
  std::condition_variable quiet;
  std::function<void(const std::string&)> warm_hook;
};
Caches& caches() {
  static Caches& c = *new Caches;
  return c;
}

}  // namespace

void _set_bounds(Bounds b) {
  std::lock_guard g(caches().mu);
  caches().bounds = b;
}
void _forget_caches() {
  std::lock_guard g(caches().mu);
  caches().listed.clear();
  caches().journaled.clear();
  caches().journaled_rows = 0;
  caches().keyed.clear();
  caches().keyed_by_use.clear();
  caches().keyed_rows = 0;
}

size_t _listed_size() {
  std::lock_guard g(caches().mu);
  return caches().listed.size();
}
size_t _journaled_size() {
  std::lock_guard g(caches().mu);
  return caches().journaled.size();
}
size_t _keyed_size() {
  std::lock_guard g(caches().mu);
  return caches().keyed.size();
}
size_t _keyed_rows() {
  std::lock_guard g(caches().mu);
  return caches().keyed_rows;
}
void _set_warm_hook(std::function<void(const std::string&)> hook) {
  std::lock_guard g(caches().mu);
  caches().warm_hook = std::move(hook);
}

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

// ---- one reading for the list and the journal ----

namespace {

json::Object summary_of(const std::string& f, const RunRows& rr) {
  return json::Object{{"name", f.substr(0, f.size() - 5)}, {"symbol", rr.symbol}, {"time", rr.time}, {"trades", rr.trades}};
}

void list_store(Caches& c, const std::string& key, const Stamp& stamp, std::optional<json::Object> summary) {
  std::lock_guard g(c.mu);
  if (c.listed.size() >= c.bounds.listed_most) c.listed.clear();
  c.listed[key] = {stamp, std::move(summary)};
}

// A request that lists or gathers, counted while it runs so the warm-up gives way to it.
struct Asking {
  Asking() {
    std::lock_guard g(caches().mu);
    ++caches().asking;
  }
  ~Asking() {
    std::lock_guard g(caches().mu);
    if (--caches().asking == 0) caches().quiet.notify_all();
  }
  Asking(const Asking&) = delete;
  Asking& operator=(const Asking&) = delete;
};

// Marks a key entry used now. Under the caches' lock.
void touch(Caches& c, Keyed& k, const std::string& key) {
  if (k.used) c.keyed_by_use.erase(k.used);
  k.used = ++c.tick;
  c.keyed_by_use.emplace(k.used, key);
}

// Keeps a file's keys, making room by dropping the least recently used files that were not used
// since `since`; when that cannot make room, the keys are not kept. Under the caches' lock.
void keys_store(Caches& c, const std::string& key, const Stamp& stamp, const std::optional<Keys>& keys,
                uint64_t since) {
  auto rows_of = [](const Keyed& k) { return k.keys && *k.keys ? (*k.keys)->rows.size() : size_t(0); };
  const size_t n = keys && *keys ? (*keys)->rows.size() : 0;
  if (auto it = c.keyed.find(key); it != c.keyed.end()) {
    c.keyed_rows -= rows_of(it->second);
    c.keyed_by_use.erase(it->second.used);
    c.keyed.erase(it);
  }
  const size_t most_rows = c.bounds.keyed_rows, most_files = c.bounds.listed_most;
  while (c.keyed_rows + n > most_rows || c.keyed.size() >= most_files) {
    auto oldest = c.keyed_by_use.begin();
    if (oldest == c.keyed_by_use.end() || oldest->first >= since) return;
    auto it = c.keyed.find(oldest->second);
    c.keyed_rows -= rows_of(it->second);
    c.keyed.erase(it);
    c.keyed_by_use.erase(oldest);
  }
  Keyed& slot = c.keyed[key];
  slot.stamp = stamp;
  slot.keys = keys;
  c.keyed_rows += n;
  touch(c, slot, key);
}

// What one reading of a run file gives: whether it is a run, its rows and its keys (each only
// where it was asked for or made).
struct Got {
  bool run = false;
  Rows rows;
  Keys keys;
};

// The rows (or, with `want_keys`, the keys) of run file `f` (at `path`, cached under `key`): from
// the caches while the file's stamp holds, else read once in one pass and kept for the journal,
// the list and the question alike. `ahead` (the warm-up) keeps no rows that would empty their
// cache, and says so in `full`; neither does the question, which needs no rows. `since`: the
// question's start, whose keys are not given up for others.
Got read_run(const std::string& path, const std::string& key, const std::string& f, const Folder& folder,
             const std::optional<Stamp>& stamp, bool own, bool want_keys = false, uint64_t since = UINT64_MAX,
             bool ahead = false, bool* full = nullptr) {
  Caches& c = caches();
  size_t journaled_most, listed_most;
  {
    std::unique_lock g(c.mu);
    c.read_ended.wait(g, [&] { return !c.reading.count(key); });
    if (stamp && own) {
      auto it = c.journaled.find(key);
      const bool rows_hit = it != c.journaled.end() && it->second.first == *stamp;
      if (!want_keys && rows_hit) return {bool(it->second.second), it->second.second.value_or(nullptr), nullptr};
      if (want_keys) {
        auto k = c.keyed.find(key);
        if (k != c.keyed.end() && k->second.stamp == *stamp) {
          touch(c, k->second, key);
          return {bool(k->second.keys), nullptr, k->second.keys.value_or(nullptr)};
        }
        if (rows_hit && !it->second.second) return {};  // known to be no run
      }
    }
    journaled_most = c.bounds.journaled_rows;
    listed_most = c.bounds.listed_most;
    c.reading.insert(key);
  }
  struct Ended {
    Caches& c;
    const std::string& key;
    ~Ended() {
      std::lock_guard g(c.mu);
      c.reading.erase(key);
      c.read_ended.notify_all();
    }
  } ended{c, key};
  Got got;
  std::optional<RunRows> made = _journal_texts(path, f, folder);
  if (made) {
    got.run = true;
    got.keys = std::make_shared<const RunKeys>(_keys_of(*made));
    got.rows = std::make_shared<const RunRows>(std::move(*made));
  }
  const size_t n = got.run ? got.rows->rows.size() : 0;
  if (stamp) {
    std::lock_guard g(c.mu);
    if (n <= journaled_most) {
      // The entry this one replaces still counts toward the bound until it is replaced.
      const bool over = c.journaled_rows + n > journaled_most || c.journaled.size() >= listed_most;
      if (over && (ahead || want_keys)) {
        if (full) *full = true;
      } else {
        if (over) {
          c.journaled.clear();
          c.journaled_rows = 0;
        }
        auto& slot = c.journaled[key];
        if (slot.second && *slot.second) c.journaled_rows -= (*slot.second)->rows.size();
        slot = {*stamp, got.run ? std::optional(got.rows) : std::nullopt};
        c.journaled_rows += n;
      }
    }
    if (own) keys_store(c, key, *stamp, got.run ? std::optional(got.keys) : std::nullopt, since);
  }
  // Only a file whose name is its own is ever listed from the cache.
  if (stamp && own) list_store(c, key, *stamp, got.run ? std::optional(summary_of(f, *got.rows)) : std::nullopt);
  return got;
}

}  // namespace

// ---- the list ----

json::Array list_sessions(const Folder& folder, std::vector<std::string>* skipped) {
  Asking asking;
  const std::string dir = _where(folder);
  json::Array rows;
  platform::PathInfo ds = platform::what_is(dir);
  if (ds.err || ds.kind != platform::Kind::Folder) return rows;
  platform::Listing l = platform::list_dir(dir);
  if (l.err) return rows;
  std::vector<std::string> names = _names_in(l);
  Caches& c = caches();
  auto row_of = [&](json::Object row, const platform::PathInfo& now) {
    // Seconds and nanoseconds added as doubles, as the system's own float stamps are formed.
    const int64_t sec = now.mtime_ns / 1000000000, ns = now.mtime_ns % 1000000000;
    row.set("saved", double(sec) + double(ns) * 1e-9);
    row.set("bytes", int64_t(now.size));
    rows.push_back(std::move(row));
  };
  auto skip = [&](const std::string& f) {
    if (skipped) skipped->push_back(f.substr(0, f.size() - 5));
  };
  for (const std::string& f : names) {
    if (!_ends_with_json(f)) continue;
    const std::string path = _join(dir, f);
    platform::PathInfo st = platform::what_is(path);
    if (st.err) continue;
    const Stamp stamp{st.mtime_ns, uint64_t(st.size)};
    const std::string key = absolute(path);
    // Only a file whose name is its own is ever stored, and that is a fact of the name in the key:
    // a hit needs no second look at the name.
    std::optional<std::optional<json::Object>> hit;
    {
      std::lock_guard g(c.mu);
      auto it = c.listed.find(key);
      if (it != c.listed.end() && it->second.first == stamp) hit = it->second.second;
    }
    if (hit) {
      if (!*hit) skip(f);
      else row_of(**hit, st);
      continue;
    }
    if (!_own_name(f, folder)) {
      skip(f);
      continue;
    }
    // The journal's own reading gives the line: what the list shows and what the journal and the
    // question then need come from one pass over the file.
    Got rr = read_run(path, key, f, folder, stamp, true);
    if (!rr.run) {
      skip(f);
      continue;
    }
    platform::PathInfo again = platform::what_is(path);
    if (again.err) continue;
    row_of(summary_of(f, *rr.rows), again);
  }
  std::stable_sort(rows.begin(), rows.end(), [](const json::Value& a, const json::Value& b) {
    return a.get("saved")->as_double() > b.get("saved")->as_double();
  });
  return rows;
}

// ---- the journal ----

namespace {

// Every run's rows as views into the runs' texts, which `held` keeps alive whatever another
// request does to the cache meanwhile; at most the journal's bound of them, the newest kept.
struct Gathered {
  struct Ref {
    double at;
    const char* text;
    size_t size;
  };
  std::vector<Rows> held;
  std::vector<Ref> trades;
  int64_t sessions = 0, skipped = 0;
  size_t left = 0;
};

// The folder's ".json" names in the journal's order, or nothing when there is no runs folder.
std::optional<std::vector<std::string>> journal_names(const std::string& dir) {
  platform::PathInfo ds = platform::what_is(dir);
  if (ds.err || ds.kind != platform::Kind::Folder) return std::nullopt;
  platform::Listing l = platform::list_dir(dir);
  if (l.err) throw core::OsError::from_errno(l.err, dir);
  std::vector<std::string> names = _names_in(l);
  std::erase_if(names, [](const std::string& f) { return !_ends_with_json(f); });
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<Stamp> stamp_of(const std::string& path) {
  platform::PathInfo st = platform::what_is(path);
  if (st.err) return std::nullopt;
  return Stamp{st.mtime_ns, uint64_t(st.size)};
}

// Nothing when there is no runs folder. `ordered`: oldest close first, as the answer lists them;
// without it the rows come in no set order.
std::optional<Gathered> gather(const Folder& folder, bool ordered) {
  Asking asking;
  const std::string dir = _where(folder);
  std::optional<std::vector<std::string>> names = journal_names(dir);
  if (!names) return std::nullopt;
  size_t journal_most;
  {
    std::lock_guard g(caches().mu);
    journal_most = caches().bounds.journal_most;
  }
  Gathered out;
  auto by_close = [](const Gathered::Ref& a, const Gathered::Ref& b) { return a.at < b.at; };
  for (const std::string& f : *names) {
    const std::string path = _join(dir, f);
    Got result = read_run(path, absolute(path), f, folder, stamp_of(path), _own_name(f, folder));
    if (!result.run) {
      ++out.skipped;
      continue;
    }
    ++out.sessions;
    const RunRows& rr = *result.rows;
    out.held.push_back(result.rows);
    for (const RunRows::Row& r : rr.rows) out.trades.push_back({r.at, rr.text.data() + r.from, r.size});
    if (out.trades.size() > 2 * journal_most) {
      std::stable_sort(out.trades.begin(), out.trades.end(), by_close);
      out.left += out.trades.size() - journal_most;
      out.trades.erase(out.trades.begin(), out.trades.end() - long(journal_most));
    }
  }
  if (ordered || out.trades.size() > journal_most) std::stable_sort(out.trades.begin(), out.trades.end(), by_close);
  if (out.trades.size() > journal_most) {
    out.left += out.trades.size() - journal_most;
    out.trades.erase(out.trades.begin(), out.trades.end() - long(journal_most));
  }
  return out;
}

}  // namespace

namespace {

// The bytes of the journal's text made of `g`, about: its rows and at most 96 around them.
size_t text_bytes(const std::optional<Gathered>& g) {
  size_t total = 96;
  if (g)
    for (const Gathered::Ref& r : g->trades) total += r.size + 2;
  return total;
}

std::string text_of(const std::optional<Gathered>& g) {
  if (!g) return R"({"trades": [], "sessions": 0, "unreadable": 0})";
  const size_t total = text_bytes(g);
  std::string out;
  out.reserve(total);
  out += R"({"trades": [)";
  for (size_t i = 0; i < g->trades.size(); ++i) {
    if (i) out += ", ";
    out.append(g->trades[i].text, g->trades[i].size);
  }
  out += R"(], "sessions": )" + std::to_string(g->sessions) + R"(, "unreadable": )" + std::to_string(g->skipped) +
         R"(, "left": )" + std::to_string(g->left) + "}";
  return out;
}

}  // namespace

std::string journal_text(const Folder& folder) { return text_of(gather(folder, true)); }

json::Object journal(const Folder& folder) { return json::parse(journal_text(folder)).as_object(); }

// Answers as the journal's rows would, without them: a key is held when a row that the journal
// answers has it. The journal answers the rows of the latest JOURNAL_MOST closes, at equal closes
// the later gathered, so the cut is found from the close times alone.
std::vector<bool> journal_holds(const std::vector<std::string>& keys, const Folder& folder) {
  std::vector<bool> out(keys.size(), false);
  if (keys.empty()) return out;
  Asking asking;
  const std::string dir = _where(folder);
  std::optional<std::vector<std::string>> names = journal_names(dir);
  if (!names) return out;
  Caches& c = caches();
  size_t journal_most;
  uint64_t since;
  {
    std::lock_guard g(c.mu);
    journal_most = c.bounds.journal_most;
    since = c.tick + 1;
  }
  if (journal_most == 0) return out;
  std::vector<Keys> held;
  size_t total = 0;
  for (const std::string& f : *names) {
    const std::string path = _join(dir, f);
    Got got = read_run(path, absolute(path), f, folder, stamp_of(path), _own_name(f, folder), true, since);
    if (!got.run) continue;
    total += got.keys->rows.size();
    held.push_back(std::move(got.keys));
  }

  // The cut: rows closed after `cut` are answered, rows closed at it only from the `tied_out`-th
  // (in gathering order) on.
  double cut = -HUGE_VAL;
  size_t tied_out = 0;
  if (total > journal_most) {
    std::vector<double> at;
    at.reserve(total);
    for (const Keys& k : held)
      for (const RunKeys::Row& r : k->rows) at.push_back(r.at);
    auto nth = at.begin() + long(total - journal_most);
    std::nth_element(at.begin(), nth, at.end());
    cut = *nth;
    const size_t below = size_t(std::count_if(at.begin(), at.end(), [&](double a) { return a < cut; }));
    tied_out = total - journal_most - below;
  }

  // The asked keys by hash: each bucket lists the places of the keys with that hash.
  std::unordered_multimap<uint64_t, size_t> asked;
  asked.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) asked.emplace(_key_hash(keys[i]), i);
  size_t tied = 0;
  for (const Keys& k : held)
    for (const RunKeys::Row& r : k->rows) {
      if (r.at < cut || (r.at == cut && tied++ < tied_out)) continue;
      auto [from, to] = asked.equal_range(r.hash);
      for (auto it = from; it != to; ++it)
        if (!out[it->second] && keys[it->second] == k->key(r)) out[it->second] = true;
    }
  return out;
}

namespace {

// What a journal's text was made from: the folder, the bounds, and every run file's name, time
// and size. The same signature makes the same text.
std::string journal_signature(const Folder& folder) {
  const std::string dir = _where(folder);
  std::string sig = dir;
  {
    Caches& c = caches();
    std::lock_guard g(c.mu);
    sig += '\n' + std::to_string(c.bounds.journal_most) + ' ' + std::to_string(c.bounds.journaled_rows) + ' ' +
           std::to_string(c.bounds.listed_most);
  }
  platform::PathInfo ds = platform::what_is(dir);
  if (ds.err || ds.kind != platform::Kind::Folder) return sig + "\nnone";
  platform::Listing l = platform::list_dir(dir);
  if (l.err) return sig + "\nunlisted";
  std::vector<std::string> names = _names_in(l);
  std::sort(names.begin(), names.end());
  for (const std::string& f : names) {
    if (!_ends_with_json(f)) continue;
    platform::PathInfo st = platform::what_is(_join(dir, f));
    sig += '\n' + f + '\t' + (st.err ? std::string("-") : std::to_string(st.mtime_ns) + ' ' + std::to_string(st.size));
  }
  return sig;
}

// The last journal text made, while any answer still sends it: readers of an unchanged journal
// share one text, and one reader makes it while the others wait for it.
struct SharedJournal {
  std::mutex making;
  std::string signature;
  std::weak_ptr<const std::string> text;
};
SharedJournal& shared_journal() {
  static SharedJournal& j = *new SharedJournal;
  return j;
}

}  // namespace

std::shared_ptr<const std::string> journal_shared(const Folder& folder, const RoomFor& room) {
  SharedJournal& j = shared_journal();
  for (;;) {
    size_t bytes = 0;
    {
      std::lock_guard g(j.making);
      std::string sig = journal_signature(folder);
      if (sig == j.signature)
        if (auto text = j.text.lock()) return text;
      std::optional<Gathered> rows = gather(folder, true);
      bytes = text_bytes(rows);
      if (!room || room(bytes, false)) {
        auto text = std::make_shared<const std::string>(text_of(rows));
        j.signature = std::move(sig);
        j.text = text;
        return text;
      }
    }
    // Waited for with nothing held: neither the lock nor the rows, which may be a run's text an
    // older save left behind. The runs may have changed meanwhile: they are gathered again.
    room(bytes, true);
  }
}

// ---- reading ahead ----

void warm(const Folder& folder) noexcept {
  try {
    const std::string dir = _where(folder);
    platform::PathInfo ds = platform::what_is(dir);
    if (ds.err || ds.kind != platform::Kind::Folder) return;
    platform::Listing l = platform::list_dir(dir);
    if (l.err) return;
    Caches& c = caches();
    for (const std::string& f : _names_in(l)) {
      if (!_ends_with_json(f) || !_own_name(f, folder)) continue;
      std::function<void(const std::string&)> hook;
      {
        std::unique_lock g(c.mu);
        c.quiet.wait(g, [&] { return c.asking == 0; });
        hook = c.warm_hook;
      }
      if (hook) hook(f);
      const std::string path = _join(dir, f);
      platform::PathInfo st = platform::what_is(path);
      if (st.err) continue;
      bool full = false;
      read_run(path, absolute(path), f, folder, Stamp{st.mtime_ns, uint64_t(st.size)}, true, false, UINT64_MAX, true,
               &full);
      if (full) return;
    }
  } catch (...) {
    // Reading ahead is only a head start: whatever stopped it, the requests read for themselves.
  }
}

}  // namespace pelorin::sessionfiles
