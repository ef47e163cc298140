// The route table: every request under /api/ runs the first row whose route and method match.
// Rows of a family whose part of the program is not in this build answer one plain refusal in
// their place, so the page sees the whole table from the start.
#include "server/routes/api.hpp"

#include <charconv>

#include "core/errors.hpp"
#include "server/routes/download_routes.hpp"
#include "server/routes/payloads.hpp"
#include "server/routes/routes_internal.hpp"
#include "server/routes/update_routes.hpp"

namespace pelorin::server::routes {

// ---- shared readings ----------------------------------------------------------------------------

std::optional<int64_t> _whole_text(std::string_view s, bool* overflow) noexcept {
  // Cleared first, so after an empty result a set flag means only one thing: digits that read well
  // but do not fit in 64 bits. The pointer may be null when the caller does not care which it was.
  if (overflow) *overflow = false;
  // Blanks go from the two ends only. " 12 " reads as 12, while "1 2" and "+ 5" keep a blank
  // inside and fail the digit check below.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  bool negative = false;
  // One sign at most is taken off: "--5" leaves "-5", whose remaining minus is no digit.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Catches the empty text, blanks alone and a lone sign, which would otherwise come out as 0.
  if (s.empty()) return std::nullopt;
  // The whole text is checked before any sum is made, so a long run of digits ending in a letter
  // counts as unreadable, not as overflow.
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : s) {
    v = v * 10 + unsigned(c - '0');
    // Tested after every digit, so the sum never nears the end of 128 bits however long the text
    // is. The bound is one past INT64_MAX because a negative number may reach that far.
    if (v > (unsigned __int128)INT64_MAX + 1) {
      if (overflow) *overflow = true;
      return std::nullopt;
    }
  }
  // 9223372036854775808 passes the loop but is good only with a minus before it.
  if (!negative && v > (unsigned __int128)INT64_MAX) {
    if (overflow) *overflow = true;
    return std::nullopt;
  }
  // Negated while still 128 bits wide: the size of INT64_MIN has no positive int64_t form, so
  // narrowing first would lose it.
  return negative ? int64_t(-(__int128)v) : int64_t(v);
}

// The default stands in only for an absent name. A name given with an empty value is refused, and
// so is a number too large, with the same sentence.
int64_t _query_whole(const Query& q, std::string_view name, int64_t dflt) {
  const std::string* v = q.find(name);
  if (!v) return dflt;
  auto n = _whole_text(*v);
  if (!n) throw core::Refusal("'" + *v + "' is not a whole number.");
  return *n;
}

// Only absence is refused; an empty value is handed back as it is. The result is a reference, not
// a copy, so it must not outlive what the query holds.
const std::string& _need(const Query& q, std::string_view name) {
  const std::string* v = q.find(name);
  if (!v) throw core::MissingItem("'" + std::string(name) + "'");
  return *v;
}

bool _truthy(const json::Value& v) noexcept { return json::truthy(v); }

// A string comes back bare, without quotes, and anything else as its JSON text, so the number 5
// gives "5". The download routes test for null before they call this.
std::string _text_form(const json::Value& v) { return v.is_string() ? v.as_string() : json::dump_line(v, true); }

// Changes ASCII letters only, whatever the locale; other bytes pass untouched. Job keys and bar
// symbols go through here, so both spellings of a symbol meet in one record.
std::string _upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

// ---- small branches -----------------------------------------------------------------------------

void _not_yet(Handler&, const Query&) { throw core::Refusal(std::string(NOT_YET)); }

void _alive(Handler& h, const Query& q) {
  // Exactly "1" counts as closing; an absent name or any other value is an ordinary beat.
  const std::string* closing = q.find("closing");
  h._json(note_heartbeat(closing && *closing == "1"));
}

// ---- the table ----------------------------------------------------------------------------------

const std::vector<Row>& _table() {
  using M = Method;
  // Built once, on the first request, then only read, so threads share it without a lock. It is
  // never freed, so a thread still answering at exit can use it. Order matters where a route has a
  // Post row and an Any row, as "diary" does: with Any first, the POST would never reach its own
  // branch.
  static const std::vector<Row>& rows = *new std::vector<Row>{
      {"log", M::Post, _log_post},                   // 1
      {"log", M::Get, _log_get},                     // 2
      {"log/report", M::Post, _log_report},          // 3
      {"faults/setting", M::Post, _faults_post},     // 4
      {"faults/setting", M::Get, _faults_get},       // 5
      {"log/wipe", M::Post, _log_wipe},              // 6
      {"instruments", M::Any, _instruments},         // 7
      {"funding", M::Any, _funding},                 // 8
      {"bars", M::Any, _bars_route},                 // 9
      {"meta", M::Any, _meta},                       // 10
      {"rate", M::Any, _rate_route},                 // 11
      {"ticks", M::Any, _ticks},                     // 12
      {"download", M::Post, _download_post},         // 13
      {"download", M::Get, _download_get},           // 14
      {"download/cancel", M::Post, _download_cancel}, // 15
      {"alive", M::Any, _alive},                     // 16
      {"live/which", M::Any, _live_which},           // 17
      {"live", M::Any, _live},                       // 18
      {"mirror", M::Post, _mirror_post},             // 19
      {"mirror", M::Get, _mirror_listing},           // 20
      {"mirror/get", M::Post, _mirror_get},          // 21
      {"indicators", M::Post, _indicators_post},     // 22
      {"indicators", M::Get, _indicators_get},       // 23
      {"diagnose", M::Post, _diagnose_post},         // 24
      {"diagnose", M::Get, _diagnose_get},           // 25
      {"props", M::Any, _props},                     // 26
      {"account", M::Get, _account_get},             // 27
      {"account", M::Post, _account_post},           // 28
      {"update", M::Post, _update_post},             // 29
      {"update", M::Get, _update_get},               // 30
      {"config", M::Post, _config_post},             // 31
      {"config", M::Get, _config_get},               // 32
      {"shot", M::Post, _shot},                      // 33
      {"card", M::Post, _card},                      // 34
      {"cardclip", M::Post, _cardclip},              // 35
      {"diary", M::Post, _diary_post},               // 36
      {"diary", M::Any, _diary_get},                 // 37
      {"drawings", M::Post, _drawings_post},         // 38
      {"drawings", M::Any, _drawings_get},           // 39
      {"shots", M::Post, _shots_post},               // 40
      {"shots", M::Any, _shots_get},                 // 41
      {"reviews", M::Post, _reviews_post},           // 42
      {"reviews", M::Any, _reviews_get},             // 43
      {"prefs", M::Post, _prefs_post},               // 44
      {"prefs", M::Get, _prefs_get},                 // 45
      {"shotdir", M::Post, _shotdir_post},           // 46
      {"shotdir", M::Get, _shotdir_get},             // 47
      {"reveal", M::Post, _reveal},                  // 48
      {"shotremove", M::Post, _shotremove},          // 49
      {"folders", M::Any, _folders_route},           // 50
      {"setfolder", M::Post, _setfolder},            // 51
      {"openfolder", M::Post, _openfolder},          // 52
      {"pickfolder", M::Post, _pickfolder},          // 53
      {"shotfile", M::Any, _shotfile},               // 54
      {"mt5export", M::Post, _mt5export},            // 55
      {"mt5send", M::Post, _mt5send},                // 56
      {"apps", M::Any, _apps},                       // 57
      {"openapp", M::Post, _openapp},                // 58
      {"mt5open", M::Post, _mt5open},                // 59
      {"mt5diag", M::Any, _mt5diag},                 // 60
      {"sessions", M::Post, _sessions_post},         // 61
      {"challenge", M::Post, _challenge},            // 62
      {"challenge/code", M::Post, _challenge_code},  // 63
      {"journal", M::Any, _journal},                 // 64
      {"sessions", M::Get, _sessions_list},          // 65
      {"sessions/", M::Post, _session_delete, true}, // 66
      {"sessions/", M::Get, _session_open, true},    // 67
      {"savefile", M::Post, _savefile},              // 68
  };
  return rows;
}

// Gives null both for an unknown route and for a known one asked with a method it has no row for.
Branch _branch_for(const std::string& method, const std::string& route) {
  for (const Row& r : _table()) {
    // A prefix row takes whatever begins with its text: "sessions/abc" and "sessions/" itself
    // match, while "sessions" without the slash is left to the exact rows.
    const bool same = r.prefix ? route.compare(0, r.route.size(), r.route) == 0 && route.size() >= r.route.size()
                               : route == r.route;
    if (!same) continue;
    // Any method other than "POST" counts as Get. A row of the wrong method does not end the
    // search: a GET of "log" passes over the first row and takes the second.
    if (r.method == Method::Any || (r.method == Method::Post) == (method == "POST")) return r.branch;
  }
  return nullptr;
}

void api(Handler& h, const std::string& method, const std::string& route, const Query& q) {
  Branch b = _branch_for(method, route);
  if (!b) throw core::FileMissing(route);
  // Nothing is caught here, so what a branch throws goes on to the caller.
  b(h, q);
}

// Brings the bars answer, which lives in the enclosing namespace, in among the table's other
// branches.
void _bars_route(Handler& h, const Query& q) { _bars(h, q); }

}  // namespace pelorin::server::routes
