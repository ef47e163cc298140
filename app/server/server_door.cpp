// The door every request passes, the error answers, the Google return page, the heartbeat record
// and faults written down.
#include <unistd.h>

#include <openssl/crypto.h>

#include <chrono>
#include <cstdio>
#include <cxxabi.h>
#include <functional>
#include <map>
#include <typeinfo>

#include "account/account.hpp"
#include "core/errors.hpp"
#include "core/utf8.hpp"
#include "log/log.hpp"
#include "server/routes/api.hpp"
#include "server/server.hpp"
#include "server/server_internal.hpp"
#include "settings/paths.hpp"

namespace pelorin::server {

namespace {

constexpr std::string_view NOT_READABLE = "That was not readable.";
constexpr std::string_view NOT_FOR_YOU = "not for you";
constexpr std::string_view WINDOW_ONLY = "this program's window only";
constexpr std::string_view SOMETHING_WRONG =
    "Something went wrong inside Pelorin. It has been written down; try again.";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool is_local(std::string_view name) {
  for (auto n : Handler::LOCAL_NAMES)
    if (n == name) return true;
  return false;
}

std::string strip_brackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return http::ascii_lower(s);
}

// The Google return's reading of Host: untrimmed, cut before its last ":".
std::string google_host_name(std::string_view host) {
  size_t colon = host.rfind(':');
  return strip_brackets(colon == std::string_view::npos ? host : host.substr(0, colon));
}


std::string kind_of(const std::exception& e) { return core::kind_of(e); }

int errno_of(const std::exception& e) {
  if (auto os = dynamic_cast<const core::OsError*>(&e)) return os->err();
  if (auto sys = dynamic_cast<const std::system_error*>(&e))
    if (sys->code().category() == std::generic_category() || sys->code().category() == std::system_category())
      return sys->code().value();
  return 0;
}

bool same_key(const std::string& given, const std::string& key) {
  // Constant time over the key's length: a wrong key takes as long wherever it first differs.
  // The length itself is no secret (every key is 32 characters).
  if (given.size() != key.size()) {
    volatile int sink = CRYPTO_memcmp(key.data(), key.data(), key.size());
    (void)sink;
    return false;
  }
  return CRYPTO_memcmp(given.data(), key.data(), key.size()) == 0;
}

std::string quoted_or_none(const std::string* v) { return v ? "'" + *v + "'" : "None"; }

// ---- module records ----

struct Beat {
  std::mutex m;
  Heartbeat record;
};
Beat& beat() {
  static Beat& b = *new Beat();
  return b;
}

double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

struct Busy {
  std::mutex m;
  std::map<std::string, std::pair<double, std::string>> noted;  // path -> (when, mark)
  std::function<double()> clock;
};
Busy& busy() {
  static Busy& b = *new Busy();
  return b;
}

struct ApiSeam {
  std::mutex m;
  ApiHook hook;
};
ApiSeam& api_seam() {
  static ApiSeam& s = *new ApiSeam();
  return s;
}

}  // namespace

// ---- heartbeat --------------------------------------------------------------------------------

json::Object Heartbeat::to_json() const {
  return json::Object{{"last", last}, {"seen", seen}, {"closed", closed}, {"inflight", inflight}, {"closing_at", closing_at}};
}

json::Object note_heartbeat(bool closing) noexcept {
  double now = wall_now(), mono = mono_now();
  {
    auto& b = beat();
    std::lock_guard<std::mutex> lock(b.m);
    b.record.last = now;
    b.record.last_mono = mono;
    b.record.seen = true;
    if (closing) {
      b.record.closed = true;
      b.record.closing_at = now;
      b.record.closing_at_mono = mono;
    }
  }
  try {
    return json::Object{{"ok", true}};
  } catch (...) {
    return {};
  }
}

void enter_request() noexcept {
  double now = wall_now(), mono = mono_now();
  auto& b = beat();
  std::lock_guard<std::mutex> lock(b.m);
  b.record.last = now;
  b.record.last_mono = mono;
  b.record.seen = true;
  b.record.inflight += 1;
  b.record.closed = false;
  b.record.closing_at = 0.0;
  b.record.closing_at_mono = 0.0;
}

void leave_request() noexcept {
  double now = wall_now(), mono = mono_now();
  auto& b = beat();
  std::lock_guard<std::mutex> lock(b.m);
  b.record.inflight = std::max<int64_t>(0, b.record.inflight - 1);
  b.record.last = now;
  b.record.last_mono = mono;
}

Heartbeat heartbeat() noexcept {
  auto& b = beat();
  std::lock_guard<std::mutex> lock(b.m);
  return b.record;
}

void _reset_heartbeat() {
  auto& b = beat();
  std::lock_guard<std::mutex> lock(b.m);
  b.record = Heartbeat{};
}

// ---- faults -----------------------------------------------------------------------------------

void _set_fault_clock(std::function<double()> clock) {
  auto& b = busy();
  std::lock_guard<std::mutex> lock(b.m);
  b.clock = std::move(clock);
}

void _forget_busy() {
  auto& b = busy();
  std::lock_guard<std::mutex> lock(b.m);
  b.noted.clear();
}

std::string _written_down(std::exception_ptr e, const std::optional<std::string>& said, const std::string& method,
                          const std::string& path, const Query& q) {
  json::Array keys;
  for (const auto& kv : q.items()) keys.emplace_back(kv.first);
  const log::Fields fields{{"method", method}, {"path", path}, {"query", std::move(keys)}};
  if (!said || *said != paths::FILE_BUSY) return log::blew_up("api", e, fields);
  auto& b = busy();
  double now;
  {
    std::lock_guard<std::mutex> lock(b.m);
    now = b.clock ? b.clock() : mono_now();
    auto it = b.noted.find(path);
    if (it != b.noted.end() && now - it->second.first < 60.0) return it->second.second;
  }
  std::string mark = log::blew_up("api", e, fields);
  std::lock_guard<std::mutex> lock(b.m);
  b.noted[path] = {now, mark};
  return mark;
}

// ---- the door ---------------------------------------------------------------------------------

void _set_api_hook(ApiHook hook) {
  auto& s = api_seam();
  std::lock_guard<std::mutex> lock(s.m);
  s.hook = std::move(hook);
}

void Handler::_api(const std::string& method, const std::string& route, const Query& q) {
  ApiHook hook;
  {
    auto& s = api_seam();
    std::lock_guard<std::mutex> lock(s.m);
    hook = s.hook;
  }
  if (hook) hook(*this, method, route, q);
  else routes::api(*this, method, route, q);
}

bool _as_a_script(const http::RequestHead& head) {
  const std::string* dest = head.header("Sec-Fetch-Dest");
  if (!dest) return false;
  std::string d = http::ascii_lower(http::trim(*dest));
  for (auto s : _SCRIPT_DESTS)
    if (s == d) return true;
  return false;
}

bool Handler::_asked_from_here() const {
  // Host: a page served under another name (DNS rebinding) must not reach the API.
  std::string host(http::trim(header("Host")));
  if (!host.empty()) {
    size_t bracket = host.rfind(']');
    std::string_view name = host;
    if (bracket != std::string::npos) name = name.substr(0, bracket);
    else if (size_t colon = host.rfind(':'); colon != std::string::npos) name = name.substr(0, colon);
    if (!is_local(strip_brackets(name))) return false;
  }
  // Fetch metadata: the browser says whether another site started this request.
  std::string site = http::ascii_lower(http::trim(header("Sec-Fetch-Site")));
  if (!site.empty() && site != "same-origin" && site != "none") return false;
  // Origin: only our own page, on our own port, may send requests with one.
  std::string origin(http::trim(header("Origin")));
  if (origin.empty()) return true;
  if (http::ascii_lower(origin) == "null") return false;
  auto a = http::parse_origin(origin);
  if (!a || !is_local(a->host)) return false;
  return a->port && *a->port == server_address().second;
}

void Handler::_route(const std::string& method) {
  // 1. The watchdog may already have given this connection up.
  if (!_unwatch(conn_)) {
    close_connection = true;
    return;
  }
  // 2. The target.
  auto target = http::split_target(head_.target);
  // An absolute-form target names the host the request is for, over any Host line (RFC 9112):
  // one naming another host is not for this server.
  const auto named = http::target_host(head_.target);
  if (!target || (named && !is_local(*named))) {
    try {
      _read_body(STATIC_BODY);
    } catch (...) {
    }
    close_connection = true;
    _json(json::Object{{"error", NOT_READABLE}}, 400);
    return;
  }
  // 3. The Google return arrives from another site in the person's own browser: no key, no door.
  if (method == "GET" && target->path == "/google-done" && is_local(google_host_name(header("Host")))) {
    try {
      path_ = target->path;
      q_ = Query(http::parse_query(target->query));
      _came_back_from_google();
    } catch (...) {
      close_connection = true;
    }
    return;
  }
  // 4. The door.
  if (!_asked_from_here()) {
    try {
      _read_body(STATIC_BODY);
    } catch (...) {
    }
    close_connection = true;
    std::string line = "refused " + method + " " + target->path + " from Host=" + quoted_or_none(head_.header("Host")) +
                       " Origin=" + quoted_or_none(head_.header("Origin")) + "\n";
    (void)!::write(2, line.data(), line.size());
    _json(json::Object{{"error", NOT_FOR_YOU}}, 403);
    return;
  }
  // 5. The path and the query.
  path_ = http::percent_decode(target->path);
  q_ = Query(http::parse_query(target->query));
  const bool guarded = starts_with(path_, "/api/") || starts_with(path_, "/custom/");
  // 6. Something fetched to be run: a page elsewhere may embed a script tag pointing here.
  if (guarded && _as_a_script(head_)) {
    close_connection = true;
    _json(json::Object{{"error", NOT_FOR_YOU}}, 403);
    return;
  }
  // 7. The key.
  const std::string& key = API_KEY();
  if (!key.empty() && guarded) {
    std::string given = header("X-Pelorin-Key");
    if (given.empty()) given = q_.get("k");
    if (!same_key(given, key)) {
      close_connection = true;
      _json(json::Object{{"error", WINDOW_ONLY}}, 401);
      return;
    }
    conn_->keyed = true;
  }
  // 8. The body, whole, before anything may answer.
  _read_body(guarded ? MAX_BODY : STATIC_BODY);
  if (_unreadable) {
    _json(json::Object{{"error", "send the body with a Content-Length"}}, 411);
    return;
  }
  if (_too_large) {
    _json(json::Object{{"error", "That is too large to send."}}, 413);
    _drain();
    return;
  }
  // A body parses into many times its length: one that could never be parsed within the bound on
  // bodies being parsed is too large, whatever its length.
  const uint64_t cost = _raw_body.empty() ? 0 : body_cost(_raw_body);
  if (cost > bodies_most()) {
    _json(json::Object{{"error", "That is too large to send."}}, 413);
    return;
  }
  // 9. to 11. Count, dispatch, answer what went wrong, uncount.
  enter_request();
  struct Leave {
    ~Leave() { leave_request(); }
  } leave;
  try {
    if (cost) _room_to_parse(cost);
    if (starts_with(path_, "/api/")) _api(method, path_.substr(5), q_);
    else _static(path_);
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    const bool writing = method == "POST";
    auto refused = [&](const std::string& text, const std::string& kind, json::Object answer) {
      log::warn("api", method + " " + path_ + " refused: " + text, {{"kind", kind}});
      _json(std::move(answer), 400);
    };
    auto fault = [&](const std::optional<std::string>& said, const std::string& trace) {
      std::string mark = _written_down(e, said, method, path_, q_);
      std::string line = "fault " + mark + " on " + method + " " + path_ + ": " + trace + "\n";
      (void)!::write(2, line.data(), line.size());
      _json(json::Object{{"error", said ? *said : std::string(SOMETHING_WRONG)}, {"mark", mark}}, 500);
    };
    try {
      std::rethrow_exception(e);
    } catch (const ConnectionEnded& c) {
      if (c.why() == ConnectionEnded::TimedOut || c.why() == ConnectionEnded::CutShort) {
        fault(std::nullopt, std::string(c.kind()) + ": " + c.what());
      } else {
        log::info("api", method + " " + path_ + ": the caller went away (" + c.kind() + ")");
        close_connection = true;
      }
    } catch (const TooBusy& b) {
      // Neither a fault nor a refusal of what was asked: the same request goes through later.
      log::info("api", method + " " + path_ + ": busy, asked to come back in " + std::to_string(b.retry_sec()) + " s");
      _send(503, json::dump_line(json::Value(json::Object{{"error", b.what()}}), true), mime_for(".json"), "no-store",
            {{"Retry-After", std::to_string(b.retry_sec())}});
    } catch (const core::MissingItem& m) {
      refused(m.what(), m.kind(), json::Object{{"error", "not found"}, {"what", core::utf8::first_chars(m.what(), 80)}});
    } catch (const core::Refusal& r) {
      // Only a missing item is "not found"; any other refusal's sentence is what the person reads,
      // whatever it was about. What it was about stays out of the log: a proxy address may hold
      // its password.
      refused(r.what(), r.kind(), json::Object{{"error", r.what()}});
    } catch (const std::exception& x) {
      int err = errno_of(x);
      if (err == ENOENT) {
        _json(json::Object{{"error", "not found"}}, 404);
      } else if (err == EACCES || err == EPERM) {
        auto said = paths::disk_said(e, writing);
        if (said) fault(said, kind_of(x) + ": " + x.what());
        else refused(x.what(), kind_of(x), json::Object{{"error", x.what()}});
      } else if (err == ECONNRESET || err == ECONNABORTED || err == EPIPE) {
        log::info("api", method + " " + path_ + ": the caller went away (" + kind_of(x) + ")");
        close_connection = true;
      } else {
        fault(paths::disk_said(e, writing), kind_of(x) + ": " + x.what());
      }
    } catch (...) {
      fault(paths::disk_said(e, writing), "an exception of no known kind");
    }
  }
}

// ---- the program's own small pages -----------------------------------------------------------

namespace {

// One small page of the program's own, dark like the window. Each block is a language's
// (code, heading, sentence); the first block's language leads the page.
struct Said {
  std::string_view lang, heading, sentence;
};
std::string small_page(std::initializer_list<Said> blocks) {
  const Said& lead = *blocks.begin();
  const auto dir = [](std::string_view lang) { return lang == "fa" ? "rtl" : "ltr"; };
  std::string page = "<!doctype html><html lang=";
  page += lead.lang;
  page += " dir=";
  page += dir(lead.lang);
  page +=
      "><meta charset=utf-8><title>Pelorin</title><meta name=viewport "
      "content='width=device-width,initial-scale=1'><body "
      "style='background:#0e1116;color:#e6e6e6;font:16px/1.7 "
      "system-ui,sans-serif;display:grid;place-items:center;min-height:100vh;margin:0;padding:24px'><div "
      "style='max-width:26rem;text-align:center'><h1 style='font-size:1.3rem'>";
  page += lead.heading;
  page += "</h1>";
  for (const Said& b : blocks) {
    if (&b == &lead) page += "<p>";
    else page += std::string("<p lang=") + std::string(b.lang) + " dir=" + dir(b.lang) + ">";
    page += b.sentence;
    page += "</p>";
  }
  page += "</div>";
  return page;
}

constexpr std::string_view HEADING_FA = "پلورین";
constexpr std::string_view HEADING_EN = "Pelorin";

}  // namespace

std::string _busy_page() {
  // The page's own Persian for the sentence (fa_page.js), with its zero-width non-joiners.
  static constexpr std::string_view BUSY_FA =
      "برنامه الان داره به درخواست\u200cهای خیلی زیادی با هم جواب می\u200cده. یه لحظه دیگه دوباره امتحان کن.";
  const std::string lang = paths::language();
  if (lang == "en") return small_page({{"en", HEADING_EN, BUSY_CONNECTIONS}});
  if (lang == "fa") return small_page({{"fa", HEADING_FA, BUSY_FA}});
  return small_page({{"fa", HEADING_FA, BUSY_FA}, {"en", HEADING_EN, BUSY_CONNECTIONS}});
}

// ---- the Google return page -------------------------------------------------------------------

void Handler::_came_back_from_google() {
  const bool ok = account::google_came_back(q_.get("ref"), q_.get("proof"));
  std::string lang = paths::language();
  const bool fa = (lang.empty() ? std::string("fa") : lang) == "fa";
  // The Persian sentences keep their zero-width non-joiners (U+200C) after "می".
  const char* sentence =
      ok ? (fa ? "برگرد به پلورین؛ ورود داره تموم می\u200cشه. این صفحه رو می\u200cتونی ببندی."
               : "Go back to Pelorin: the sign-in is finishing. You can close this page.")
         : (fa ? "این ورود رو پلورینی که الان بازه شروع نکرده. اگه مال خودت بود، دوباره از پلورین شروع کن."
               : "This sign-in was not started by the Pelorin running now. If it was yours, start it again in Pelorin.");
  const std::string page = small_page({{fa ? "fa" : "en", fa ? HEADING_FA : HEADING_EN, sentence}});
  _send(200, page, "text/html; charset=utf-8", "no-store", {{"Content-Security-Policy", std::string(FRAME_POLICY)}});
}

}  // namespace pelorin::server
