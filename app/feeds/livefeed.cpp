/*
 * Asks the host over HTTP for the watch list, live minutes, bars, rates and funding, and turns its
 * JSON into checked values. Each request goes through _ask(), which joins the address from web(),
 * the session token and the timeout. Texts from the caller are normalised before they reach a
 * query. The watch list is kept with the token it was fetched under, and which() refreshes it
 * while remote() and watches_any() read only what is kept. The calls that ask the host are
 * noexcept, so failures come back as empty results or error statuses.
 */
#include "feeds/livefeed.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "account/account.hpp"
#include "build_config.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "settings/version.hpp"
#include "sources/net.hpp"

namespace pelorin::livefeed {
namespace {

// Guards web_cached and timeout_seconds. It is not recursive, so web() must not be called while it
// is held.
std::mutex web_lock;
std::optional<std::string> web_cached;
double timeout_seconds = TIMEOUT;  // guarded by web_lock

std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Builds a query string from UTF-8 bytes: "a b/c" becomes "a+b%2Fc", because '/' is 0x2F and gives
// hex[2] and hex[15].
std::string form(const std::vector<std::pair<std::string, std::string>>& items) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const auto& [k, v] : items) {
    if (!out.empty()) out += '&';
    for (const std::string* part : {&k, &v}) {
      // The byte has to be unsigned: with a negative char, c >> 4 would index outside hex for
      // non-ASCII text.
      for (unsigned char c : *part) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
          out += char(c);
        else if (c == ' ')
          out += '+';
        else {
          out += '%';
          out += hex[c >> 4];
          out += hex[c & 15];
        }
      }
      // Compares addresses, not text, so '=' follows the key alone even when key and value are
      // equal.
      if (part == &k) out += '=';
    }
  }
  return out;
}

std::string trimmed(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Drops the fraction towards zero and limits the result to int64_t; NaN and the infinities give 0.
int64_t clamp_double(double d) {
  if (!std::isfinite(d)) return 0;
  d = std::trunc(d);
  // The literal rounds up to 2^63, which int64_t cannot hold, so the test is >=. Casting a value
  // beyond the range would be undefined behaviour.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return int64_t(d);
}

// A text of decimal digits with an optional sign and white space around; clamped when huge.
std::optional<int64_t> whole_text(std::string_view text) {
  std::string s = trimmed(text);
  if (s.empty()) return std::nullopt;
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  // Must come before from_chars: the clamp below returns without looking at where parsing stopped,
  // so an overflowing number followed by other characters would otherwise be accepted.
  for (std::size_t j = i; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  int64_t v = 0;
  // from_chars reads '-' but not '+', so a leading plus is stepped over: "+42" gives 42.
  const char* b = s.data() + (s[0] == '+' ? 1 : 0);
  auto r = std::from_chars(b, s.data() + s.size(), v);
  if (r.ec == std::errc::result_out_of_range)
    return s[0] == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// A finite number from a JSON number or a text holding one.
std::optional<double> real_of(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_number()) return v->as_double();
  if (!v->is_string()) return std::nullopt;
  std::string s = trimmed(v->as_string());
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // The whole trimmed text must have been used, so "1.5x" is refused rather than read as 1.5.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return d;
}

// Only a JSON true counts; 1, "true" and a missing value are all false.
bool exactly_true(const json::Value* v) { return v && v->is_bool() && v->as_bool(); }

// Passes on the host's own "error" text if it has fewer than 300 code points; otherwise, or when
// the body is no JSON object, gives NOT_NOW.
std::string error_of(std::string_view body) {
  json::Object said = _said(body);
  const json::Value* e = said.find("error");
  if (e && e->is_string() && core::unicode::code_points(e->as_string()).size() < 300) return e->as_string();
  return std::string(NOT_NOW);
}

// ---- the kept watch list ----

struct Kept {
  // Reading of mono() taken before the request, so the age includes the time the request took.
  double at = 0;
  // nullopt means nothing is kept, which differs from the empty token of an anonymous visitor.
  std::optional<std::string> token;
  // nullopt makes which() ask the host; an empty list is a valid answer and is kept like any
  // other.
  std::optional<std::vector<std::string>> symbols;
  std::map<std::string, Remote> rows;
  bool all = false;
};
// Guards _which and clock_seam. It is released during requests, so a slow host does not block
// readers of the kept list.
std::mutex _which_lock;
Kept _which;
std::function<double()> clock_seam;

// Takes _which_lock itself, so call it before locking. A clock set through _set_clock() runs under
// that lock and must not call back into the watch list functions.
double mono() {
  {
    std::lock_guard g(_which_lock);
    if (clock_seam) return clock_seam();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Values that are not strings are written as JSON first, so a numeric symbol 7 becomes "7"; null
// and missing give an empty text.
std::string upper_text(const json::Value* v) {
  if (!v || v->is_null()) return {};
  std::string s = v->is_string() ? v->as_string() : json::dump_line(*v);
  return core::unicode::upper(s);
}

json::Object remote_json(const Remote& r) {
  json::Object counts;
  for (const auto& [k, n] : r.counts) counts.set(k, n);
  return json::Object{{"first", r.first}, {"last", r.last}, {"bars", r.bars}, {"counts", std::move(counts)}};
}

}  // namespace

// ---- the host client ---------------------------------------------------------------------------

std::string web() {
  // The address is worked out once and then kept, so a later change of CORVANE_WEB takes effect
  // only after _reset_web(). An empty variable counts as unset.
  std::lock_guard g(web_lock);
  if (!web_cached) {
    const char* env = std::getenv("CORVANE_WEB");
    web_cached = trim_slashes(env && *env ? std::string(env) : std::string(build::WEB_URL));
  }
  return *web_cached;
}

void _reset_web() {
  std::lock_guard g(web_lock);
  web_cached.reset();
}

void _set_timeout(double seconds) {
  std::lock_guard g(web_lock);
  // A negative value restores the default; zero is stored as given.
  timeout_seconds = seconds < 0 ? TIMEOUT : seconds;
}

std::string _token() noexcept {
  try {
    json::Object held = account::_held();
    const json::Value* t = held.find("token");
    return t && t->is_string() ? t->as_string() : std::string();
  } catch (...) {  // no readable session: asked as an anonymous visitor
    return {};
  }
}

std::string _version() noexcept {
  try {
    return std::string(version::VERSION);
  } catch (...) {
    return {};
  }
}

// The path must begin with '/', since web() has removed the trailing slashes. An empty token sends
// no Cookie header.
Asked _ask(std::string_view path, const std::string& token) noexcept {
  try {
    const std::string base = web();
    if (base.empty()) return {};
    const std::string v = _version();
    sources::net::AskOptions o;
    o.user_agent = "corvane-app/" + (v.empty() ? std::string("1") : v);
    o.headers = {{"X-Pelorin-From", "desktop"}, {"Accept", "application/json"}};
    if (!token.empty()) o.headers.emplace_back("Cookie", "cv_session=" + token);
    o.first_only = {"Cookie"};
    {
      // The timeout is copied in its own scope so that web_lock is free again before the network
      // call.
      std::lock_guard g(web_lock);
      o.timeout = timeout_seconds;
    }
    o.most = MOST;
    sources::net::AskAnswer a = sources::net::ask(base + std::string(path), o);
    return Asked{a.status, std::move(a.body)};
  } catch (...) {  // nothing usable came back
    return {};
  }
}

// Gives an empty object for an empty body, invalid UTF-8, broken JSON or JSON that is no object,
// so callers can look up fields without further checks.
json::Object _said(std::string_view body) noexcept {
  try {
    if (body.empty() || !core::utf8::valid(body)) return {};
    json::Value v = json::parse(body);
    if (!v.is_object()) return {};
    return std::move(v.as_object());
  } catch (...) {  // not JSON: nothing the host said
    return {};
  }
}

// Tells a genuine "{}" from an unusable body, which _said() cannot do because both give an empty
// object there.
bool _object(std::string_view body) noexcept {
  try {
    return !body.empty() && core::utf8::valid(body) && json::parse(body).is_object();
  } catch (...) {  // not JSON
    return false;
  }
}

// Reads a loosely typed field: 3.9 gives 3, "12" gives 12 and true gives 1, while "3.9", null and
// a missing field give 0.
int64_t _int(const json::Value* v) noexcept {
  try {
    if (!v || v->is_null()) return 0;
    if (v->is_bool()) return v->as_bool() ? 1 : 0;
    if (v->is_int()) return v->as_int();
    if (v->is_number()) return clamp_double(v->as_double());
    if (v->is_string()) return whole_text(v->as_string()).value_or(0);
    return 0;
  } catch (...) {
    return 0;
  }
}

std::string _symbol(std::string_view text) {
  std::vector<char32_t> cps = core::unicode::code_points(core::unicode::upper(text));
  // Cut after upper-casing, so the limit of 32 code points applies to the text that is sent.
  if (cps.size() > 32) cps.resize(32);
  std::string s = core::unicode::to_utf8(cps);
  std::string bare;
  // Dots and underscores are allowed but left out of the letter check, so "btc_usdt.p" passes as
  // "BTC_USDT.P". Going byte by byte is sound because neither byte occurs inside a longer UTF-8
  // sequence.
  for (char c : s)
    if (c != '.' && c != '_') bare += c;
  if (s.empty() || !core::unicode::letters_and_numbers(bare)) return {};
  return s;
}

// ---- the watch list ----------------------------------------------------------------------------

std::vector<std::string> which(bool fresh) noexcept {
  try {
    const std::string token = _token();
    const double now = mono();
    {
      std::lock_guard g(_which_lock);
      // The kept list serves only the token it was fetched with, so a change of session leads to a
      // new request even within WHICH_KEEP.
      if (!fresh && _which.symbols && _which.token == token && now - _which.at < WHICH_KEEP) return *_which.symbols;
    }
    Asked a = _ask("/api/instruments", token);
    json::Object said = a.status == 200 ? _said(a.body) : json::Object{};
    const json::Value* rows = said.find("instruments");
    if (!rows || !rows->is_array()) {
      std::lock_guard g(_which_lock);
      // A failed request under the same token leaves the kept rows for remote() and watches_any();
      // under another token they are dropped. Nothing is stored, so the failure itself is not
      // kept.
      if (_which.token != token) _which = Kept{};
      return {};
    }
    std::set<std::string> symbols;
    std::map<std::string, Remote> remote_rows;
    for (const json::Value& row : rows->as_array()) {
      if (!row.is_object()) continue;
      const json::Object& r = row.as_object();
      const std::string sym = upper_text(r.find("symbol"));
      if (sym.empty()) continue;
      // The two flags are read independently: a row may be in the symbols, in the remote rows, in
      // both or in neither.
      if (exactly_true(r.find("live"))) symbols.insert(sym);
      if (exactly_true(r.find("live_only"))) {
        Remote e{_int(r.find("first")), _int(r.find("last")), _int(r.find("bars")), {}};
        const json::Value* counts = r.find("counts");
        if (counts && counts->is_object())
          for (const auto& [k, n] : counts->as_object()) e.counts.emplace_back(k, _int(&n));
        // When a symbol repeats, the last live_only row wins.
        remote_rows[sym] = std::move(e);
      }
    }
    // Coming from a set, the list is sorted and has no duplicates.
    std::vector<std::string> out(symbols.begin(), symbols.end());
    std::lock_guard g(_which_lock);
    _which = Kept{now, token, out, std::move(remote_rows), exactly_true(said.find("live_all"))};
    return out;
  } catch (...) {  // the host's list could not be had: Live is not offered
    return {};
  }
}

json::Object which_all(bool fresh) noexcept {
  try {
    // which() locks for itself, so it has to finish before the lock below is taken.
    std::vector<std::string> symbols = which(fresh);
    const std::string token = _token();
    json::Array list;
    json::Object rem;
    bool all = false;
    {
      std::lock_guard g(_which_lock);
      // If the session or the kept list changed in between, the tokens differ and the answer stays
      // empty instead of mixing two sessions.
      if (_which.token == token) {
        for (const std::string& s : symbols) list.emplace_back(s);
        for (const auto& [k, r] : _which.rows) rem.set(k, remote_json(r));
        all = _which.all;
      }
    }
    return json::Object{{"symbols", std::move(list)}, {"remote", std::move(rem)}, {"live_all", all}};
  } catch (...) {
    return {};
  }
}

// Sends no request: it is false until which() has stored a list for the current token. The
// upper-casing matches the keys made there.
bool remote(std::string_view symbol) noexcept {
  try {
    if (symbol.empty()) return false;
    const std::string token = _token();
    const std::string sym = core::unicode::upper(symbol);
    std::lock_guard g(_which_lock);
    return _which.token == token && _which.rows.count(sym) > 0;
  } catch (...) {
    return false;
  }
}

bool watches_any() noexcept {
  try {
    const std::string token = _token();
    std::lock_guard g(_which_lock);
    return _which.token == token && (!_which.rows.empty() || _which.all);
  } catch (...) {
    return false;
  }
}

void forget() noexcept {
  std::lock_guard g(_which_lock);
  _which = Kept{};
}

void _set_clock(std::function<double()> clock) {
  std::lock_guard g(_which_lock);
  clock_seam = std::move(clock);
}

// ---- live minutes and markets read from the host -----------------------------------------------

std::pair<int, json::Object> live(std::string_view symbol_text, std::string_view since_text) noexcept {
  try {
    const json::Object not_now{{"error", std::string(NOT_NOW)}};
    const std::string symbol = _symbol(symbol_text);
    // Unreadable and negative texts both become 0, so "abc" and "-5" ask the same as "0".
    int64_t since = whole_text(since_text).value_or(0);
    if (since < 0) since = 0;
    if (symbol.empty()) return {404, not_now};
    Asked a = _ask("/api/live?" + form({{"symbol", symbol}, {"since", std::to_string(since)}}), _token());
    // Status 0 is how _ask() reports that no answer came; it is given to the caller as 503.
    if (a.status == 0) return {503, not_now};
    if (a.status == 200) {
      if (!_object(a.body)) return {503, not_now};
      return {200, _said(a.body)};
    }
    return {a.status, json::Object{{"error", error_of(a.body)}}};
  } catch (...) {
    // Building the error object can itself throw, and an exception leaving a noexcept function
    // would end the program, so the last resort is an empty object.
    try {
      return {503, json::Object{{"error", std::string(NOT_NOW)}}};
    } catch (...) {
      return {503, {}};
    }
  }
}

BarsAnswer bars(const std::vector<std::pair<std::string, std::string>>& q) noexcept {
  try {
    // Returns the first match, so a repeated key counts once.
    auto get = [&](std::string_view key) -> const std::string* {
      for (const auto& [k, v] : q)
        if (k == key) return &v;
      return nullptr;
    };
    const std::string* asked = get("symbol");
    const std::string symbol = _symbol(asked ? *asked : std::string());
    if (symbol.empty()) return BarsAnswer{404, {}, std::string(NOT_NOW)};
    std::vector<std::pair<std::string, std::string>> query{{"symbol", symbol}};
    // Only these keys are forwarded, and their values go on unchecked apart from the encoding in
    // form().
    for (const char* key : {"tf", "from", "to", "limit", "cut"})
      if (const std::string* v = get(key)) query.emplace_back(key, *v);
    Asked a = _ask("/api/bars?" + form(query), _token());
    if (a.status == 0) return BarsAnswer{503, {}, std::string(NOT_NOW)};
    // The body is handed over unparsed, so the caller must be ready for content that is not JSON.
    if (a.status == 200) return BarsAnswer{200, std::move(a.body), {}};
    return BarsAnswer{a.status, {}, error_of(a.body)};
  } catch (...) {
    return BarsAnswer{503, {}, {}};
  }
}

std::optional<json::Object> rate(std::string_view quote_text, std::string_view at_text) noexcept {
  try {
    std::vector<char32_t> cps = core::unicode::code_points(core::unicode::upper(quote_text));
    if (cps.size() > 8) cps.resize(8);
    // ASCII digits are refused although other letters and numbers beyond ASCII pass: "usd" becomes
    // "USD", while "USD1" gives nullopt.
    for (char32_t c : cps)
      if (!((c >= 'A' && c <= 'Z') || (c > 127 && core::unicode::letter_or_number(c))))
        return std::nullopt;
    const std::string quote = core::unicode::to_utf8(cps);
    if (quote.empty()) return std::nullopt;
    std::optional<int64_t> at = whole_text(at_text);
    // Unlike in live(), an unreadable time ends the call instead of turning into 0; only a
    // negative one is raised to 0.
    if (!at) return std::nullopt;
    if (*at < 0) at = 0;
    Asked a = _ask("/api/rate?" + form({{"quote", quote}, {"at", std::to_string(*at)}}), _token());
    json::Object said = a.status == 200 ? _said(a.body) : json::Object{};
    std::optional<double> value = real_of(said.find("rate"));
    // strtod also reads texts such as "inf" and "nan", hence the finite check. A rate the host
    // does not mark as exact is refused.
    if (!value || !exactly_true(said.find("exact")) || !std::isfinite(*value) || *value <= 0) return std::nullopt;
    const json::Value* via = said.find("via");
    std::vector<char32_t> via_cps = core::unicode::code_points(via && via->is_string() ? via->as_string() : "");
    if (via_cps.size() > 32) via_cps.resize(32);
    return json::Object{{"quote", quote},         {"rate", *value},
                        {"exact", true},          {"via", core::unicode::to_utf8(via_cps)},
                        {"at", _int(said.find("at"))}, {"host", true}};
  } catch (...) {
    return std::nullopt;
  }
}

// nullopt means the host gave no usable list; an empty array means the list had no readable
// entries.
std::optional<json::Array> funding(std::string_view symbol_text) noexcept {
  try {
    const std::string symbol = _symbol(symbol_text);
    if (symbol.empty()) return std::nullopt;
    Asked a = _ask("/api/funding?" + form({{"symbol", symbol}}), _token());
    if (a.status != 200) return std::nullopt;
    json::Object said = _said(a.body);
    const json::Value* stamps = said.find("stamps");
    if (!stamps || !stamps->is_array()) return std::nullopt;
    json::Array out;
    for (const json::Value& s : stamps->as_array()) {
      if (!s.is_array() || s.as_array().size() < 2) continue;
      const json::Value& tv = s.as_array()[0];
      std::optional<int64_t> t;
      // Integers are taken directly because a double loses exactness above 2^53. _int() would not
      // do here: it turns unreadable values into 0, whereas such an entry must be skipped.
      if (tv.is_int())
        t = tv.as_int();
      else if (tv.is_number() && std::isfinite(tv.as_double()))
        t = clamp_double(tv.as_double());
      else if (tv.is_string())
        t = whole_text(tv.as_string());
      std::optional<double> r = real_of(&s.as_array()[1]);
      if (!t || !r) continue;
      out.emplace_back(json::Array{json::Value(*t), json::Value(*r)});
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace pelorin::livefeed
