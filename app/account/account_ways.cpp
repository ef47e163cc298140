// The ways into the account, the recovery keys and their sheet, the authenticator and the password.
#include <pwd.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <ctime>
#include <map>
#include <mutex>

#include "account/account.hpp"
#include "account/account_internal.hpp"
#include "core/unicode.hpp"
#include "log/log.hpp"
#include "platform/fs.hpp"
#include "settings/paths.hpp"

namespace pelorin::account {

namespace {

// Two-step tickets by folded name, in memory only; the empty name holds the Google one.
struct Halves {
  std::mutex lock;
  std::map<std::string, std::string> by_name;
};
// Allocated once and never deleted, so the map and its lock stay usable even while other static
// objects are being destroyed at exit.
Halves& halves() {
  static Halves& h = *new Halves;
  return h;
}
// A newer ticket replaces the one already held under the same key, so at most one per folded name
// can be answered.
void hold_half(const std::string& key, const std::string& ticket) {
  std::lock_guard g(halves().lock);
  halves().by_name[key] = ticket;
}
void drop_half(const std::string& key) {
  std::lock_guard g(halves().lock);
  halves().by_name.erase(key);
}

using json::truthy;

// An empty function means the system date is used. Read and replace it only with today_lock held.
std::function<std::string()>& today_fn() {
  static std::function<std::string()>& f = *new std::function<std::string()>;
  return f;
}
std::mutex& today_lock() {
  static std::mutex& m = *new std::mutex;
  return m;
}
std::string today() {
  {
    // The replacement function runs with today_lock held, so it must not call _set_today itself.
    std::lock_guard g(today_lock());
    if (today_fn()) return today_fn()();
  }
  // Local time rather than UTC, so the date on the sheet agrees with the calendar of the person
  // who saves it.
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

// The search resumes after the inserted text, so a `to` that contains `from` is not expanded
// again. `from` must not be empty, since an empty one is found at every position and the loop
// would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

}  // namespace

void _set_today(std::function<std::string()> f) {
  std::lock_guard g(today_lock());
  today_fn() = std::move(f);
}
void _hold_half(const std::string& folded, const std::string& ticket) { hold_half(folded, ticket); }
void _forget_halves() {
  std::lock_guard g(halves().lock);
  halves().by_name.clear();
}
// Returns a copy taken under the lock, so the ticket stays valid for the caller when another
// thread drops or replaces it.
std::optional<std::string> _half_held(const std::string& folded) {
  std::lock_guard g(halves().lock);
  auto it = halves().by_name.find(folded);
  if (it == halves().by_name.end()) return std::nullopt;
  return it->second;
}

// ---- ways in -------------------------------------------------------------------------------
std::string _name(const std::string& username) {
  // Lower-casing goes through ICU and not byte by byte, so letters beyond ASCII fold too. "Ada"
  // and "ADA" both give "ada" and so reach the same ticket. An empty result is the key of the
  // Google ticket.
  std::string s = _strip(username);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  u.toLower();
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Keeps the account from a reply as "seen". A reply without an account object changes nothing, so
// callers can pass on whatever came back and then read status().
void _signed(const json::Value& got) {
  if (!got.is_object()) return;
  const json::Value* acc = got.as_object().find("account");
  if (acc && acc->is_object()) _keep(json::Object{{"seen", *acc}});
}

json::Object sign_in(const std::string& username, const std::string& password, const std::string& code) {
  // A code without a password is the second step of an earlier attempt, so it is answered with the
  // held ticket instead of starting again.
  if (!code.empty() && password.empty()) return sign_in_code(code, username);
  const json::Value got = _call("/v1/account/in", json::Object{{"username", username},
                                                               {"password", password},
                                                               {"code", _strip(code)},
                                                               {"two_step", true}});
  const json::Object& a = got.as_object();
  const std::string key = _name(username);
  // The password step passed but a code is still due: the ticket is held for sign_in_code, and the
  // function returns before _signed, so nothing is recorded as signed in yet.
  if (truthy(a.find("code_needed"))) {
    const json::Value* t = a.find("ticket");
    // A string ticket is kept as it is and another JSON value as its text. A missing or null one
    // is held as an empty string, which sign_in_code treats like no ticket.
    hold_half(key, t && t->is_string() ? t->as_string() : t && !t->is_null() ? json::dump_line(*t) : std::string());
    const json::Value* minutes = a.find("minutes");
    // Five minutes is the fallback when the reply names no time limit.
    return json::Object{{"code_needed", true}, {"minutes", minutes && !minutes->is_null() ? *minutes : json::Value(5)}};
  }
  // The sign-in is complete, so a ticket left from an earlier attempt under this name has no
  // further use.
  drop_half(key);
  _signed(got);
  return status();
}

json::Object sign_in_code(const std::string& code, const std::string& username) {
  const std::string key = _name(username);
  const std::optional<std::string> ticket = _half_held(key);
  // Without a ticket there is nothing to attach the code to, so this refuses before any request is
  // made.
  if (!ticket || ticket->empty()) throw core::Refusal(std::string(HALF_GONE));
  json::Object body{{"ticket", *ticket}, {"code", _strip(code)}, {"two_step", true}};
  // The folded name is sent, not the typed one, because the ticket was filed under it. An empty
  // key means the ticket came from the Google sign-in, which has no username to send.
  if (!key.empty())
    body.set("username", key);
  else
    body.set("google", true);
  json::Value got;
  // Only the HALF_GONE refusal discards the ticket. After another refusal, such as one for a
  // mistyped code, it stays held and the person can try again without repeating the first step.
  try {
    got = _call("/v1/account/in", body);
  } catch (const core::Refusal& e) {
    if (e.what() == HALF_GONE) drop_half(key);  // the sales server no longer has the ticket
    throw;
  }
  drop_half(key);
  _signed(got);
  return status();
}

json::Object sign_up(const std::string& username, const std::string& password) {
  _signed(_call("/v1/account/new", json::Object{{"username", username}, {"password", password}}));
  return status();
}

// Shares its address with back_with_code; "way" tells the server which proof is being offered. The
// password is the new one, and the reply goes through _signed, so a successful recovery also
// updates the kept account.
json::Object back_with_key(const std::string& username, const std::string& key, const std::string& password) {
  _signed(_call("/v1/account/back",
                json::Object{{"way", "key"}, {"username", username}, {"key", key}, {"password", password}}));
  return status();
}

json::Object back_with_code(const std::string& username, const std::string& code, const std::string& password) {
  _signed(_call("/v1/account/back",
                json::Object{{"way", "totp"}, {"username", username}, {"code", code}, {"password", password}}));
  return status();
}

json::Value ways_back() { return _call("/v1/account/keys", nullptr, {}, false, LOOK_TIMEOUT); }

// ---- keys ----------------------------------------------------------------------------------
const KeyWord KEY_WORDS[9] = {
    {"title", "Pelorin recovery key"},
    {"head", "Getting back into your Pelorin account"},
    {"made", "Made {made}. Keep this, or a photograph of it."},
    {"user", "Username"},
    {"keyname", "Recovery key"},
    {"warn", "These two together set a new password, and nothing else does."},
    {"forgot", "Forgot the password"},
    {"how", "If you forget your password, open Pelorin, choose {where}, and give it the username and the key above. "
            "The square is the same two things, for photographing rather than typing."},
    {"gone", "The key is not stored anywhere we can read it. If both this and your password are lost, the account "
             "cannot be opened again, not by you and not by us."},
};

json::Value make_key(const std::string& label, const std::string& password) {
  return _call("/v1/account/keys/new", json::Object{{"label", label}, {"password", password}});
}

json::Value drop_key(int64_t key_id, const std::string& password) {
  return _call("/v1/account/keys/drop", json::Object{{"id", key_id}, {"password", password}});
}

// Works character by character on raw text, so it must be applied exactly once: "a<b" gives
// "a&lt;b", and a second pass would give "a&amp;lt;b". Bytes of multi-byte UTF-8 characters never
// equal these four and pass through.
std::string _escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// By hand: the one shape _QR_SHAPE describes, read left to right with no backtracking.
std::string plain_qr(const std::string& text) noexcept {
  if (text.size() > QR_MOST) return {};
  // `s` is the part still unread. The helpers below shorten it only when they match, so a failed
  // attempt leaves the position where it was.
  std::string_view s = text;
  auto lit = [&](std::string_view l) {
    if (s.substr(0, l.size()) != l) return false;
    s.remove_prefix(l.size());
    return true;
  };
  // Takes between lo and hi digits and fails if one more follows. With a limit of 3, "210" is
  // consumed, while "2100" stops at n = 3, sees another digit and is refused.
  auto digits = [&](size_t lo, size_t hi, bool hex) {
    size_t n = 0;
    while (n < s.size() && n < hi && (std::isdigit(static_cast<unsigned char>(s[n])) ||
                                      (hex && std::isxdigit(static_cast<unsigned char>(s[n])))))
      ++n;
    if (n < lo) return false;
    // More digits than allowed must not be read as the next literal either.
    if (n == hi && n < s.size() && (std::isdigit(static_cast<unsigned char>(s[n])) ||
                                    (hex && std::isxdigit(static_cast<unsigned char>(s[n])))))
      return false;
    s.remove_prefix(n);
    return true;
  };
  if (!lit(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 )") || !digits(1, 3, false) || !lit(" ") ||
      !digits(1, 3, false) || !lit(R"(" shape-rendering="crispEdges"><path fill=")"))
    return {};
  // A failed "currentColor" consumes nothing, so "#" is tried at the same place, followed by 3 to
  // 8 hex digits.
  if (!lit("currentColor") && !(lit("#") && digits(3, 8, true))) return {};
  if (!lit(R"(" d=")")) return {};
  // The path data may be empty. The run stops at the first character outside this small set, so a
  // quote or an angle bracket can't be taken as part of the drawing.
  size_t n = 0;
  while (n < s.size() && (s[n] == 'M' || s[n] == 'h' || s[n] == 'v' || s[n] == 'z' || s[n] == ' ' || s[n] == '-' ||
                          (s[n] >= '0' && s[n] <= '9')))
    ++n;
  s.remove_prefix(n);
  // The rest must equal the closing text exactly, so anything appended after the drawing makes the
  // whole text refused. This matters because key_sheet puts the result into the page unescaped.
  if (s != R"("/></svg>)") return {};
  return text;
}

namespace {
constexpr std::string_view KEY_PAGE_HEAD = R"(<!doctype html>
<html lang="{lang}" dir="{dir}">
<head>
<meta charset="utf-8">
<title>{title} - {username}</title>
<style>
body{font:16px/1.6 system-ui,"Segoe UI",Tahoma,sans-serif;color:#111;background:#fff;margin:0;padding:40px 24px}
.sheet{max-width:34rem;margin:0 auto}
h1{font-size:1.25rem;margin:0 0 .2rem}
.made{color:#666;font-size:.85rem;margin:0 0 1.6rem}
.pair{border:2px solid #111;border-radius:10px;padding:18px 20px;margin:0 0 1.4rem}
.lab{font-size:.8rem;letter-spacing:.08em;text-transform:uppercase;color:#666}
.val{font:700 26px/1.3 ui-monospace,"Cascadia Mono",Consolas,monospace;word-break:break-all;margin:2px 0 14px;direction:ltr;unicode-bidi:isolate;text-align:start}
.val:last-child{margin-bottom:0}
.qr{text-align:center;margin:1.4rem 0}
.qr svg{width:210px;height:210px;color:#111}
p{margin:0 0 .9rem}
.warn{font-weight:600}
@media print{body{padding:0}}
</style>
</head>
<body>
<div class="sheet">
<h1>{head}</h1>
<p class="made">{made}</p>
<div class="pair">
<div class="lab">{user}</div>
<div class="val">{username}</div>
<div class="lab">{keyname}</div>
<div class="val">{key}</div>
</div>
<div class="qr">{qr}</div>
<p class="warn">{warn}</p>
<p>{how}</p>
<p>{gone}</p>
</div>
</body>
</html>
)";

// Fills {name} fields in one pass, so braces inside the values are never read as fields.
std::string fill(std::string_view page, const std::map<std::string, std::string, std::less<>>& values) {
  std::string out;
  for (size_t i = 0; i < page.size();) {
    // A brace whose content is not a known name is copied as plain text and scanning goes on one
    // character later. The page's own style rules, such as "body{font:...}", survive that way.
    if (page[i] == '{') {
      const size_t end = page.find('}', i);
      if (end != std::string_view::npos) {
        auto it = values.find(page.substr(i + 1, end - i - 1));
        if (it != values.end()) {
          // The value goes straight to the output and is not scanned again, so a username of
          // "{key}" is printed as those five characters.
          out += it->second;
          i = end + 1;
          continue;
        }
      }
    }
    out += page[i++];
  }
  return out;
}

// True when at least one character is not Unicode white space. An empty or blank translation thus
// counts as missing, and the English text is used.
bool has_visible(const std::string& s) {
  for (char32_t c : core::unicode::code_points(s))
    if (!u_isUWhiteSpace(UChar32(c))) return true;
  return false;
}
}  // namespace

std::string key_sheet(const std::string& name, const std::string& key, const std::string& qr, const json::Value& words) {
  const json::Object none;
  const json::Object& given = words.is_object() ? words.as_object() : none;
  std::map<std::string, std::string, std::less<>> v;
  for (const KeyWord& w : KEY_WORDS) {
    // Translations are looked up by the English sentence itself, not by slot name, so changing a
    // sentence in KEY_WORDS also changes the key that `words` must supply.
    const json::Value* t = given.find(w.english);
    const std::string text = t && t->is_string() && has_visible(t->as_string()) ? t->as_string() : std::string(w.english);
    v[std::string(w.slot)] = _escape(text);
  }
  // fill doesn't look inside values, so the date has to be put into this sentence beforehand.
  v["made"] = replace_all(v["made"], "{made}", today());
  // Done after escaping, so the bold tags stay markup while the "forgot" text inside them is
  // already escaped. A translation without {where} is simply left as it is.
  v["how"] = replace_all(v["how"], "{where}", "<b>" + v["forgot"] + "</b>");
  v.erase("forgot");
  const bool persian = paths::language() == "fa";
  v["lang"] = persian ? "fa" : "en";
  v["dir"] = persian ? "rtl" : "ltr";
  v["username"] = _escape(name);
  v["key"] = _escape(key);
  // Goes in as markup, not escaped. When plain_qr refuses the text this is empty and the sheet is
  // made without a square.
  v["qr"] = plain_qr(qr);
  return fill(KEY_PAGE_HEAD, v);
}

// Picks the first folder that exists: the known documents folder, then Documents, Desktop and the
// profile folder itself. Variables that are set but empty count as unset, and the user database is
// asked only when neither gives a profile.
std::string _documents() {
  const std::string known = paths::known_folder("documents");
  if (!known.empty() && platform::is_folder(known)) return known;
  std::string profile;
  if (const char* up = std::getenv("USERPROFILE"); up && *up) profile = up;
  if (profile.empty()) {
    if (const char* home = std::getenv("HOME"); home && *home) {
      profile = home;
    } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
      profile = pw->pw_dir;
    }
  }
  for (const char* sub : {"/Documents", "/Desktop", ""})
    if (platform::is_folder(profile + sub)) return profile + sub;
  // Reached when none of the candidates is a folder. The path is returned anyway, and a failure to
  // write there surfaces in save_key.
  return profile;
}

json::Object save_key(const std::string& username, const std::string& key, const std::string& qr, const json::Value& words) {
  std::string name = _strip(username);
  if (name.empty()) name = "account";
  // Only the file name is reduced to letters, numbers, "-", "_" and ".", so a slash can't lead
  // into another folder: "Ada L/1" becomes "AdaL1". The sheet itself still shows the name with its
  // spaces and signs.
  std::vector<char32_t> kept;
  for (char32_t c : core::unicode::code_points(name))
    if (core::unicode::letter_or_number(c) || c == '-' || c == '_' || c == '.') kept.push_back(c);
  const std::string safe = kept.empty() ? "account" : core::unicode::to_utf8(kept);
  const std::string path = _documents() + "/Pelorin recovery - " + safe + ".html";
  const std::string page = key_sheet(name, key, qr, words);
  try {
    // Mode 0600: the sheet opens the account to whoever reads it.
    paths::write_aside_bytes(path, page, 0600);
  } catch (const std::exception& e) {
    log::warn("account", "the recovery key could not be written",
              json::Object{{"error", core::unicode::to_utf8([&] {
                 // Cut at 300 code points, not bytes, so a long message is never split inside a
                 // character.
                 std::vector<char32_t> cps = core::unicode::code_points(e.what());
                 if (cps.size() > 300) cps.resize(300);
                 return cps;
               }())}});
    // The caller gets one fixed refusal; the cause goes only to the log.
    throw core::Refusal(std::string(KEY_NOT_SAVED));
  }
  // The key may not be shown again, so success is reported only after reading the file back. An
  // unreadable file, or one with fewer bytes than the key has characters, counts as not saved.
  const platform::ReadResult back = platform::read_file(path);
  if (back.err || back.bytes.size() < core::unicode::code_points(key).size()) throw core::Refusal(std::string(KEY_NOT_SAVED));
  return json::Object{{"saved", true}, {"where", path}};
}

// ---- authenticator and password ------------------------------------------------------------
json::Value start_authenticator() { return _call("/v1/account/totp/start", json::Object{}); }

// The secret is sent back along with the code, because nothing here remembers it after
// start_authenticator. The caller has to hold it between the two steps.
json::Value confirm_authenticator(const std::string& secret, const std::string& code, const std::string& password) {
  return _call("/v1/account/totp/confirm", json::Object{{"secret", secret}, {"code", code}, {"password", password}});
}

json::Value drop_authenticator(const std::string& password) {
  return _call("/v1/account/totp/drop", json::Object{{"password", password}});
}

// The reply itself is not used. A refusal thrown by _call leaves before status(), so a returned
// status means the request went through.
json::Object change_password(const std::string& old, const std::string& password) {
  _call("/v1/account/password", json::Object{{"old", old}, {"password", password}});
  return status();
}

}  // namespace pelorin::account
