// The log writer: numbering, cleaning, scrubbing, rolling and appending one row at a time, and the
// rewrite of the liveness note. Nothing here may fail for its caller: logging must not break the
// thing it watches, so every failure loses the row (its number stays used) and returns.
#include <unistd.h>
#include <unicode/uchar.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <optional>

#include "core/utf8.hpp"
#include "log/log_internal.hpp"
#include "platform/fs.hpp"
#include "settings/paths.hpp"

namespace pelorin::log {

void _throw_hook_linked() noexcept;

namespace {

double real_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}
std::atomic<Clock> g_clock{nullptr};

struct State {
  std::mutex lock;  // one row at a time: numbering, cleaning, rolling, appending
  int64_t seq = 0;
  double started = 0;
  std::atomic<double> touched{0};
  // Invariant: once closing is set under note_lock and the note removed, no rewrite writes it again.
  std::mutex note_lock;
  bool closing = false;
  std::atomic<bool> own_note{false};
};
State& st() {
  static State& s = *[] {
    auto* p = new State;
    p->started = _now();
    return p;
  }();
  return s;
}
// Pulls the throw hook (log_throw.cpp) into every program that logs.
[[gnu::used]] void (*const g_keep_throw_hook)() noexcept = _throw_hook_linked;

// The log starts with the process: `up` counts from program load, not from the first row.
[[maybe_unused]] const bool g_started = (st(), true);

// Rounded as the decimal text of the exact binary value would round (ties to even), like the
// printed form a reader of the file expects; no locale is involved.
double round_to(double x, int decimals) {
  if (!std::isfinite(x)) return x;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
  double out = x;
  if (r.ec == std::errc()) std::from_chars(buf, r.ptr, out);
  return out;
}

std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
}

// The log cannot write its own trouble into itself: the first failure after a success goes to
// standard error, so a log that stopped is not silent and a failing disk does not flood.
void said_failure(const std::string& path, int err) noexcept {
  static std::atomic<bool> failing{false};
  if (err == 0) {
    failing.store(false);
    return;
  }
  if (failing.exchange(true)) return;
  char buf[256];
  std::string line = "log: cannot write " + path + ": " + strerror_r(err, buf, sizeof buf) + "\n";
  (void)!::write(2, line.data(), line.size());
}

// ---- UTF-8 ---------------------------------------------------------------------------------
// Decodes one code point at s[i]; invalid input gives U+FFFD and a length of one maximal subpart.
char32_t decode(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  int need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    // Surrogates encoded in UTF-8 (WTF-8, from lone \u escapes) are accepted as they are.
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else
    return 0xFFFD;
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0xFFFD;
    unsigned char x = b(i + k);
    if (x < (k == 1 ? lo : 0x80) || x > (k == 1 ? hi : 0xBF)) return 0xFFFD;
    cp = (cp << 6) | (x & 0x3F);
    len = size_t(k) + 1;
  }
  return cp;
}

// ---- scrubbing -----------------------------------------------------------------------------
// The text as code points with their byte offsets, so a rule can test characters and copy the
// untouched bytes through exactly.
struct Cps {
  std::string_view t;
  std::vector<char32_t> cp;
  std::vector<size_t> off;  // off[k] = byte offset of cp[k]; off[n] = t.size()
  explicit Cps(std::string_view s) : t(s) {
    cp.reserve(s.size());
    off.reserve(s.size() + 1);
    for (size_t i = 0; i < s.size();) {
      size_t len;
      off.push_back(i);
      cp.push_back(decode(s, i, len));
      i += len;
    }
    off.push_back(s.size());
  }
  size_t n() const { return cp.size(); }
  char32_t at(size_t k) const { return k < cp.size() ? cp[k] : 0; }
  std::string_view bytes(size_t a, size_t b) const { return t.substr(off[a], off[b] - off[a]); }
};

bool ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || ((c | 32) >= 'a' && (c | 32) <= 'z'); }
bool is_word(char32_t c) {
  if (c < 0x80) return ascii_alnum(c) || c == '_';
  return u_isalnum(UChar32(c));
}
bool is_space(char32_t c) {
  return c == ' ' || (c >= 9 && c <= 13) || (c >= 0x1C && c <= 0x1F) || (c > 0x7F && u_isUWhiteSpace(UChar32(c)));
}
// A word boundary before code point k: a word character on exactly one side.
bool boundary(const Cps& c, size_t k) {
  bool before = k > 0 && is_word(c.at(k - 1));
  bool after = k < c.n() && is_word(c.at(k));
  return before != after;
}
bool lit(const Cps& c, size_t k, std::string_view s, bool any_case = false) {
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t x = c.at(k + i);
    char32_t y = static_cast<unsigned char>(s[i]);
    if (any_case && x < 0x80) x = char32_t(std::tolower(int(x))), y = char32_t(std::tolower(int(y)));
    if (x != y) return false;
  }
  return true;
}

struct Hit {
  size_t end = 0;  // 0: no match here
  std::string repl;
};

// Applies one rule over the whole text, left to right, matches not overlapping. Untouched runs
// are copied in one piece; `maybe` is a cheap test of the whole text that every match needs, so
// a text without the rule's telltale skips the walk.
template <class Rule>
void pass(std::string& text, std::optional<Cps>& c, bool (*maybe)(std::string_view), Rule rule) {
  if (!maybe(text)) return;
  if (!c) c.emplace(text);
  std::string out;
  size_t k = 0, copied = 0;  // copied: the code point from which bytes are still to be copied
  bool changed = false;
  while (k < c->n()) {
    Hit h = rule(*c, k);
    if (h.end > k) {
      out += c->bytes(copied, k);
      out += h.repl;
      k = copied = h.end;
      changed = true;
    } else
      ++k;
  }
  if (!changed) return;
  out += c->bytes(copied, c->n());
  text = std::move(out);
  c.reset();  // it viewed the old text
}

bool has(std::string_view t, std::string_view s) { return t.find(s) != std::string_view::npos; }

bool key_char(char32_t x) { return (x >= 'A' && x <= 'Z') || (x >= '0' && x <= '9'); }
bool group_at(const Cps& c, size_t k) {
  for (size_t i = 0; i < 4; ++i)
    if (!key_char(c.at(k + i))) return false;
  return true;
}

// 1. Three to eight hyphen-joined groups of four capitals or digits: recovery and licence keys.
Hit rule_key(const Cps& c, size_t k) {
  if (!boundary(c, k) || !group_at(c, k)) return {};
  size_t q = k + 4, best = 0;
  for (int groups = 1; groups < 8 && c.at(q) == '-' && group_at(c, q + 1);) {
    q += 5;
    if (++groups >= 3 && boundary(c, q)) best = q;
  }
  return best ? Hit{best, "<key>"} : Hit{};
}

// 2. Bearer-style tokens: a JWT header, the code host's personal and OAuth tokens, API secret keys.
Hit rule_token(const Cps& c, size_t k) {
  if (!boundary(c, k)) return {};
  size_t q = 0;
  for (std::string_view p : {"eyJ", "ghp_", "gho_", "sk-"})
    if (lit(c, k, p)) q = k + p.size();
  if (!q) return {};
  size_t e = q;
  auto tok = [](char32_t x) {
    return ascii_alnum(x) || x == '_' || x == '-' || x == '.';
  };
  while (e < c.n() && tok(c.at(e))) ++e;
  return e - q >= 16 ? Hit{e, "<token>"} : Hit{};
}

// 3. A JSON member whose key names a secret keeps its key; its text value becomes "<hidden>".
Hit rule_member(const Cps& c, size_t k) {
  if (c.at(k) != '"') return {};
  size_t j = k + 1;
  while (j < c.n() && c.at(j) != '"') ++j;
  if (j >= c.n() || j - k - 1 > 8) return {};
  bool named = false;
  for (std::string_view name : {"pass", "password", "secret", "token", "key", "proof"})
    if (j - k - 1 == name.size() && lit(c, k + 1, name, true)) named = true;
  if (!named) return {};
  size_t q = j + 1;
  while (is_space(c.at(q))) ++q;
  if (c.at(q) != ':') return {};
  ++q;
  while (is_space(c.at(q))) ++q;
  if (c.at(q) != '"') return {};
  size_t e = q + 1;
  while (e < c.n() && c.at(e) != '"') ++e;
  if (e >= c.n()) return {};
  return Hit{e + 1, std::string(c.bytes(k, q + 1)) + "<hidden>\""};
}

// 4. Exactly 64 hexadecimal digits: a SHA-256 that may be a key or a proof.
Hit rule_hash(const Cps& c, size_t k) {
  if (!boundary(c, k)) return {};
  for (size_t i = 0; i < 64; ++i) {
    char32_t x = c.at(k + i);
    if (!(x < 0x80 && std::isxdigit(int(x)))) return {};
  }
  return boundary(c, k + 64) ? Hit{k + 64, "<hash>"} : Hit{};
}

// 5. Query values that carry the request key (k=) or a proof.
Hit rule_query(const Cps& c, size_t k) {
  if (!boundary(c, k)) return {};
  size_t q = 0;
  if (lit(c, k, "proof=")) q = k + 6;
  else if (lit(c, k, "k="))
    q = k + 2;
  if (!q) return {};
  size_t e = q;
  while (e < c.n()) {
    char32_t x = c.at(e);
    if (x == '&' || x == '"' || x == '\'' || is_space(x)) break;
    ++e;
  }
  return e > q ? Hit{e, std::string(c.bytes(k, q)) + "<hidden>"} : Hit{};
}

bool path_end(char32_t x) { return x == '\\' || x == '/' || x == '"' || x == '\'' || x == '\r' || x == '\n'; }
size_t element_end(const Cps& c, size_t q) {
  while (q < c.n() && !path_end(c.at(q))) ++q;
  return q;
}

// 6. The user's folder on a Windows drive, also with doubled backslashes (paths inside JSON).
Hit rule_user_folder(const Cps& c, size_t k) {
  char32_t d = c.at(k);
  if (!(ascii_alnum(d) && !(d >= '0' && d <= '9')) || !boundary(c, k) || c.at(k + 1) != ':') return {};
  auto seps = [&](size_t q) {  // lengths a separator may have at q, doubled backslash first
    std::vector<size_t> v;
    if (c.at(q) == '\\' && c.at(q + 1) == '\\') v.push_back(2);
    if (c.at(q) == '\\' || c.at(q) == '/') v.push_back(1);
    return v;
  };
  for (size_t s1 : seps(k + 2)) {
    size_t q = k + 2 + s1;
    for (std::string_view folder : {"Users", "Documents and Settings"}) {
      if (!lit(c, q, folder, true)) continue;
      size_t r = q + folder.size();
      for (size_t s2 : seps(r)) {
        size_t a = r + s2, e = element_end(c, a);
        if (e > a) return Hit{e, std::string(c.bytes(k, a)) + "<user>"};
      }
    }
  }
  return {};
}

// 7. Credentials inside a URL (scheme://user:password@host): only the host part stays.
Hit rule_url_credentials(const Cps& c, size_t k) {
  if (!lit(c, k, "://") || k == 0) return {};
  char32_t s = c.at(k - 1);
  if (!ascii_alnum(s)) return {};
  size_t a = k + 3, b = a, at = 0;
  bool colon = false;
  while (b < c.n()) {
    char32_t x = c.at(b);
    if (x == '/' || x == '?' || x == '#' || x == '"' || x == '\'' || x == '<' || x == '>' || is_space(x)) break;
    if (x == '@') at = b;
    ++b;
  }
  if (!at) return {};
  for (size_t i = a; i < at; ++i)
    if (c.at(i) == ':') colon = true;
  return colon ? Hit{at + 1, "://<hidden>@"} : Hit{};
}

// 8. The person's home folder on Linux (/home/<name>), the counterpart of rule 6.
Hit rule_home(const Cps& c, size_t k) {
  if (!lit(c, k, "/home/")) return {};
  if (k > 0) {
    char32_t p = c.at(k - 1);
    if (is_word(p) || p == '.' || p == '-' || p == '~' || p == '%' || p == '+') return {};
  }
  size_t a = k + 6, e = element_end(c, a);
  return e > a ? Hit{e, "/home/<user>"} : Hit{};
}

}  // namespace

// ---- clock and state seams ---------------------------------------------------------------------
void _set_clock(Clock c) noexcept { g_clock.store(c); }
double _now() noexcept {
  Clock c = g_clock.load();
  return c ? c() : real_clock();
}
void _reset_for_tests() noexcept {
  State& s = st();
  std::lock_guard g(s.lock);
  std::lock_guard n(s.note_lock);
  s.seq = 0;
  s.started = _now();
  s.touched = 0;
  s.closing = false;
}
void _own_note(bool on) noexcept { st().own_note = on; }

// ---- text helpers ------------------------------------------------------------------------------
std::string _cut(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    size_t len;
    decode(s, i, len);
    i += len;
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::optional<std::string> _read_file(const std::string& p) {
  platform::File f;
  if (f.open(p, platform::Access::Read) != 0) return std::nullopt;
  // A read that fails part-way keeps what came before it.
  std::string out;
  char buf[65536];
  for (;;) {
    size_t got = 0;
    if (f.read_at(buf, sizeof buf, int64_t(out.size()), got) != 0 || got == 0) break;
    out.append(buf, got);
  }
  return out;
}

std::string _valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t cp = decode(s, i, len);
    if (cp == 0xFFFD && !(len == 3 && s.substr(i, 3) == "\xEF\xBF\xBD")) out += "\xEF\xBF\xBD";
    else
      out += s.substr(i, len);
    i += len;
  }
  return out;
}

namespace {
struct Hidden {
  std::mutex m;
  std::vector<std::string> secrets;
};
Hidden& hidden() {
  static Hidden& h = *new Hidden;
  return h;
}
}  // namespace

void hide(std::string_view secret) noexcept {
  try {
    if (secret.size() < 8) return;
    auto& h = hidden();
    std::lock_guard g(h.m);
    if (std::find(h.secrets.begin(), h.secrets.end(), secret) == h.secrets.end()) h.secrets.emplace_back(secret);
  } catch (...) {
  }
}

std::string scrub(std::string_view text) {
  std::string t(text);
  {
    auto& h = hidden();
    std::lock_guard g(h.m);
    for (const std::string& secret : h.secrets)
      for (size_t at; (at = t.find(secret)) != std::string::npos;) t.replace(at, secret.size(), "<hidden>");
  }
  std::optional<Cps> c;  // the decoded text, kept while no rule changes it
  pass(t, c, [](std::string_view s) { return has(s, "-"); }, rule_key);
  pass(t, c, [](std::string_view s) { return has(s, "eyJ") || has(s, "ghp_") || has(s, "gho_") || has(s, "sk-"); },
       rule_token);
  pass(t, c, [](std::string_view s) { return has(s, "\"") && has(s, ":"); }, rule_member);
  pass(t, c, [](std::string_view s) { return s.size() >= 64; }, rule_hash);
  pass(t, c, [](std::string_view s) { return has(s, "k=") || has(s, "proof="); }, rule_query);
  pass(t, c, [](std::string_view s) { return has(s, ":\\") || has(s, ":/"); }, rule_user_folder);
  pass(t, c, [](std::string_view s) { return has(s, "://"); }, rule_url_credentials);
  pass(t, c, [](std::string_view s) { return has(s, "/home/"); }, rule_home);
  return t;
}

json::Value _clean(const json::Value& v) {
  switch (v.type()) {
    case json::Type::String:
      return scrub(_cut(v.as_string(), MAX_FIELD));
    case json::Type::Object: {
      json::Object o;
      size_t i = 0;
      for (const auto& [k, x] : v.as_object()) {
        if (i++ == 40) break;
        o.set(k, _clean(x));
      }
      return o;
    }
    case json::Type::Array: {
      json::Array a;
      for (const auto& x : v.as_array()) {
        if (a.size() == 40) break;
        a.push_back(_clean(x));
      }
      return a;
    }
    case json::Type::Double:
      return std::isfinite(v.as_double()) ? v : json::Value();
    default:
      return v;
  }
}

// The JSON writer escapes everything outside ASCII; the log keeps such characters as themselves
// (Persian stays readable in a text search), so \u escapes of them are turned back into UTF-8.
// Escapes below 0x80 (control characters, the quotation mark) and lone surrogates stay escaped.
std::string _line(const json::Value& v) {
  std::string a = json::dump_line(v, true);
  std::string out;
  out.reserve(a.size());
  auto hex4 = [&](size_t i, char32_t& cp) {
    if (i + 6 > a.size() || a[i] != '\\' || a[i + 1] != 'u') return false;
    cp = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
      char h = a[k];
      int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
      if (d < 0) return false;
      cp = cp * 16 + char32_t(d);
    }
    return true;
  };
  for (size_t i = 0; i < a.size();) {
    if (a[i] != '\\') {
      out += a[i++];
      continue;
    }
    char32_t cp;
    if (!hex4(i, cp) || cp < 0x80) {  // another escape: copy it with its escaped character
      out.append(a, i, 2);
      i += 2;
      continue;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      char32_t lo;
      if (hex4(i + 6, lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
        core::utf8::append(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
        i += 12;
        continue;
      }
      out.append(a, i, 6);
      i += 6;
      continue;
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      out.append(a, i, 6);
      i += 6;
      continue;
    }
    core::utf8::append(out, cp);
    i += 6;
  }
  return out;
}

// ---- folders -----------------------------------------------------------------------------------
std::string folder() { return join(paths::root(), "logs"); }
std::string path() { return join(folder(), "app.log"); }
std::string _running_path() { return join(folder(), "running.json"); }

// ---- the writer --------------------------------------------------------------------------------
void _roll_if_needed() {
  std::string base = path();
  platform::PathInfo now = platform::what_is(base);
  if (now.kind == platform::Kind::None || now.size < MAX_BYTES) return;
  for (int i = KEEP - 1; i >= 1; --i) {
    std::string from = base + "." + std::to_string(i);
    if (platform::exists(from)) platform::rename_replace(from, base + "." + std::to_string(i + 1));
  }
  platform::rename_replace(base, base + ".1");
}

void _touch_running() noexcept {
  State& s = st();
  try {
    std::lock_guard g(s.note_lock);
    if (s.closing) return;
    paths::make_folder(folder(), 0700);
    double now = _now();
    json::Object note{{"pid", json::Value(int64_t(::getpid()))},
                      {"began", round_to(s.started, 1)},
                      {"up", round_to(now - s.started, 1)},
                      {"seen", round_to(now, 1)}};
    std::string text = _line(note);
    platform::write_file(_running_path(), text, 0600);
  } catch (...) {
  }
}

void record(std::string_view src, std::string_view lvl, std::string_view area, std::string_view msg,
            const Fields& d) noexcept {
  State& s = st();
  bool written = false;
  try {
    std::lock_guard g(s.lock);
    int64_t n = ++s.seq;
    double now = _now();
    json::Object row;
    row.set("n", json::Value(n));
    row.set("t", round_to(now, 3));
    row.set("up", round_to(now - s.started, 1));
    // src, lvl and area come from the page for its rows: they get the message's treatment.
    row.set("src", _cut(scrub(src), MAX_FIELD));
    row.set("lvl", _cut(scrub(lvl), MAX_FIELD));
    row.set("area", _cut(scrub(area), MAX_FIELD));
    row.set("msg", _cut(scrub(msg), MAX_FIELD));
    if (!d.empty()) {
      // Only the first fields are kept: the rest are neither copied nor cleaned.
      json::Object kept;
      size_t i = 0;
      for (const auto& [k, x] : d) {
        if (i++ == 40) break;
        kept.set(k, _clean(x));
      }
      row.set("d", std::move(kept));
    }
    std::string line = _line(row);
    line += '\n';
    const std::string file = path();
    paths::make_folder(folder(), 0700);
    _roll_if_needed();
    platform::File f;
    int err = f.open(file, platform::Access::Append, 0600);
    if (!err) err = f.write_all(line);
    if (!err) err = f.close();
    written = err == 0;
    said_failure(file, err);
  } catch (...) {
    written = false;
  }
  if (!written || !s.own_note.load()) return;
  try {
    double now = _now();
    if (now - s.touched.load() > 20.0) {
      s.touched = now;
      _touch_running();
    }
  } catch (...) {
  }
}

void info(std::string_view area, std::string_view msg, const Fields& d) noexcept { record("app", "info", area, msg, d); }
void warn(std::string_view area, std::string_view msg, const Fields& d) noexcept { record("app", "warn", area, msg, d); }
void error(std::string_view area, std::string_view msg, const Fields& d) noexcept { record("app", "error", area, msg, d); }

// ---- the goodbye -------------------------------------------------------------------------------
void mark_closed() noexcept {
  record("app", "info", "stop", "the application closed");
  State& s = st();
  try {
    std::lock_guard g(s.note_lock);
    s.closing = true;
    platform::remove_file(_running_path());
  } catch (...) {
  }
}

void _mark_running() noexcept { _touch_running(); }

}  // namespace pelorin::log
