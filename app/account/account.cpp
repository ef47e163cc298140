// The session file, the one request, status and the support contact. The ways in, the keys and
// the security actions are in account_ways.cpp.
#include "account/account.hpp"

#include <curl/curl.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>

#include "account/account_internal.hpp"
#include "build_config.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "log/report_internal.hpp"
#include "platform/fs.hpp"
#include "settings/paths.hpp"
#include "settings/version.hpp"
#include "sources/net.hpp"

namespace pelorin::account {

namespace {

struct Clocks {
  std::mutex lock;
  std::function<double()> wall, mono;
  std::optional<std::string> home;
};
Clocks& clocks() {
  static Clocks& c = *new Clocks;
  return c;
}

double wall_now() {
  {
    std::lock_guard g(clocks().lock);
    if (clocks().wall) return clocks().wall();
  }
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
double mono_now() {
  {
    std::lock_guard g(clocks().lock);
    if (clocks().mono) return clocks().mono();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const std::string& home_at_load() {
  static const std::string& h = *new std::string(_home());
  return h;
}
[[maybe_unused]] const bool g_home_fixed = (home_at_load(), true);

std::atomic<double>& unreachable_at() {
  static std::atomic<double>& a = *new std::atomic<double>(0.0);
  return a;
}


// The support memo: `lock` guards reads and writes of the memo and is never held across a
// request; `ask` is the one-asker-at-a-time lock held across it.
struct Support {
  std::mutex lock, ask;  // `ask` is the one-asker-at-a-time _support_lock
  SupportMemo memo;
};
Support& support_state() {
  static Support& s = *new Support;
  return s;
}

std::string token_of(const json::Object& held) {
  const json::Value* t = held.find("token");
  return t && t->is_string() ? t->as_string() : std::string();
}

using json::truthy;

bool is_2xx(long s) { return s >= 200 && s <= 299; }

std::string error_sentence(const std::string& body) {
  try {
    json::Value v = json::parse(body);
    if (!v.is_object()) return {};
    const json::Value* e = v.as_object().find("error");
    if (!e || e->is_null()) return {};
    return e->is_string() ? e->as_string() : json::dump_line(*e);
  } catch (...) {  // an error body that is not JSON carries no sentence
    return {};
  }
}

void renew(const std::vector<std::string>& cookies) {
  for (const std::string& header : cookies) {
    const size_t eq = header.find('=');
    if (eq == std::string::npos) continue;
    if (_strip(std::string_view(header).substr(0, eq)) != "cv_session") continue;
    std::string value = header.substr(eq + 1);
    const size_t semi = value.find(';');
    if (semi != std::string::npos) value.resize(semi);
    if (value.empty()) continue;
    std::lock_guard g(_keep_lock());
    if (value != token_of(_held()))
      _keep(json::Object{{"token", value}, {"seen", nullptr}});
    else
      _keep(json::Object{{"token", value}});
  }
}

// `now` as a whole number: a number loses its fraction; the text of a whole number is read;
// anything else, and anything out of range, is 0 (status must not fail on the server's clock).
json::Value whole_now(const json::Value* v) {
  if (!v) return 0;
  if (v->is_int() || v->is_bigint()) return *v;
  if (v->is_bool()) return v->as_bool() ? 1 : 0;
  if (v->is_double()) {
    const double d = std::trunc(v->as_double());
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return 0;
    return int64_t(d);
  }
  if (v->is_string()) {
    std::string s = _strip(v->as_string());
    size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    if (i == s.size() || s.size() > 18) return 0;
    for (size_t k = i; k < s.size(); ++k)
      if (s[k] < '0' || s[k] > '9') return 0;
    return int64_t(std::stoll(s));
  }
  return 0;
}

json::Object signed_out() { return json::Object{{"signed_in", false}, {"home", HOME()}}; }

}  // namespace

// ---- seams --------------------------------------------------------------------------------
std::string _home_for(bool frozen, const char* env) { return report::_home_from(frozen, env); }
void _set_home(const std::string& url) {
  std::lock_guard g(clocks().lock);
  clocks().home = url;
}
void _set_clocks(std::function<double()> wall, std::function<double()> mono) {
  std::lock_guard g(clocks().lock);
  clocks().wall = std::move(wall);
  clocks().mono = std::move(mono);
}
void _reset_for_tests() {
  unreachable_at() = 0.0;
  {
    std::lock_guard g(support_state().lock);
    support_state().memo = SupportMemo{};
  }
  _forget_halves();
}
SupportMemo _support_memo_copy() {
  std::lock_guard g(support_state().lock);
  return support_state().memo;
}

std::string _strip(std::string_view text) {
  std::vector<char32_t> cps = core::unicode::code_points(text);
  size_t a = 0, b = cps.size();
  while (a < b && u_isUWhiteSpace(UChar32(cps[a]))) ++a;
  while (b > a && u_isUWhiteSpace(UChar32(cps[b - 1]))) --b;
  if (a == 0 && b == cps.size()) return std::string(text);
  return core::unicode::to_utf8(std::vector<char32_t>(cps.begin() + long(a), cps.begin() + long(b)));
}

// ---- values -------------------------------------------------------------------------------
std::string HOME() {
  std::lock_guard g(clocks().lock);
  return clocks().home ? *clocks().home : home_at_load();
}

const std::vector<std::string>& GOOGLE_HOSTS() {
  static const std::vector<std::string>& hosts = *new std::vector<std::string>([] {
    std::vector<std::string> out;
    std::string_view all = build::GOOGLE_HOSTS;
    while (!all.empty()) {
      const size_t semi = all.find(';');
      std::string_view one = all.substr(0, semi);
      if (!one.empty()) out.emplace_back(one);
      all = semi == std::string_view::npos ? std::string_view() : all.substr(semi + 1);
    }
    return out;
  }());
  return hosts;
}

const std::string& SUPPORT_TELEGRAM() {
  static const std::string& name = *new std::string([] {
    std::string s = build::SUPPORT_TELEGRAM;
    if (!s.empty() && s[0] == '@') s.erase(0, 1);
    return s;
  }());
  return name;
}
const std::string& ALERT_BOT() { return SUPPORT_TELEGRAM(); }

// ---- the session file ------------------------------------------------------------------------
std::recursive_mutex& _keep_lock() {
  static std::recursive_mutex& m = *new std::recursive_mutex;
  return m;
}

std::string _token_path() {
  std::string root = paths::_profile_root();
  if (!root.empty() && root.back() != '/') root += '/';
  return root + "account.json";
}

json::Object _held() noexcept {
  try {
    platform::ReadResult got = platform::read_file(_token_path());
    if (got.err || got.bytes.rfind("\xEF\xBB\xBF", 0) == 0 || !core::utf8::valid(got.bytes)) return {};
    json::Value v = json::parse(got.bytes);
    if (!v.is_object()) return {};
    return std::move(v.as_object());
  } catch (...) {  // a session file that cannot be read is no session
    return {};
  }
}

void _keep(const json::Object& fields) {
  std::lock_guard g(_keep_lock());
  json::Object held = _held();
  for (const auto& [k, v] : fields) held.set(k, v);
  const std::string path = _token_path();
  const std::string folder = path.substr(0, path.rfind('/'));
  if (int err = platform::make_dirs(folder, 0700)) throw core::OsError::from_errno(err, folder);
  paths::write_aside_bytes(path, json::dump_compact(json::Value(std::move(held))), 0600);
}

void _remember(const json::Object& fields) {
  try {
    _keep(fields);
  } catch (const core::OsError&) {  // a memo the disk refuses is lost; the next answer tries again
  } catch (const std::system_error&) {
  }
}

void forget() noexcept {
  try {
    std::lock_guard g(_keep_lock());
    platform::remove_file(_token_path());  // a file already gone, or a refused removal, is no error
  } catch (...) {  // forgetting never fails its caller
  }
}

// ---- the request ---------------------------------------------------------------------------
std::string _home() { return _home_for(paths::FROZEN, std::getenv("CORVANE_HOME")); }

std::string _version() noexcept {
  try {
    return std::string(version::VERSION);
  } catch (...) {
    return {};
  }
}

void _reachable() noexcept { unreachable_at() = 0.0; }
void _unreachable() noexcept { unreachable_at() = wall_now(); }
double _unreachable_at() noexcept { return unreachable_at(); }

json::Value _call(const std::string& path, const json::Value& body, const std::string& method, bool raw,
                  double timeout, bool home_only) {
  std::string base = HOME();
  while (!base.empty() && base.back() == '/') base.pop_back();
  sources::net::Call call;
  call.url = base + path;
  if (!body.is_null()) call.body = json::dump_compact(body);
  call.method = method;
  call.user_agent = "corvane-app/1";
  call.headers = {{"X-Pelorin-Version", _version()}};
  if (call.body) call.headers.emplace_back("Content-Type", "application/json");
  const std::string token = token_of(_held());
  // The session goes as a header of the first request alone, never through a cookie engine
  // that would send it on to wherever a redirect points.
  if (!token.empty()) call.headers.emplace_back("Cookie", "cv_session=" + token);
  call.first_only = {"Cookie"};
  call.secret = !token.empty();
  // One budget for the whole request, its redirects included.
  call.deadline = timeout > 0 ? timeout : TIMEOUT;
  call.most = ANSWER_MOST;
  call.fresh = true;  // never sent twice by the client

  sources::net::Reply got;
  try {
    got = sources::net::request(call);
  } catch (const sources::net::RedirectRefused&) {
    _reachable();  // the server answered, with a redirect that is not followed
    throw core::Refusal(std::string(SENT_ELSEWHERE));
  } catch (const sources::net::TooLarge&) {
    _reachable();
    throw core::Refusal(std::string(TOO_LARGE));
  } catch (...) {  // no answer, or one that broke off: nothing usable came back
    if (sources::net::answer_began(std::current_exception())) _reachable();
    throw Offline(std::string(CANNOT_REACH));
  }
  _reachable();
  const bool at_home = sources::net::origin_of(got.url) == sources::net::origin_of(call.url);
  // What the program shows as the sales server's own word (the support contact) must come from
  // it: a request without a session follows any redirect, and the host it reaches may be anyone.
  if (home_only && !at_home) throw core::Refusal(std::string(SENT_ELSEWHERE));
  if (!is_2xx(got.status)) {
    const std::string said = error_sentence(got.body);
    if ((got.status == 401 || got.status == 403) && !said.empty()) throw Unauthorised(said);
    if (got.status == 404) throw NoSuchRoute(said.empty() ? std::string(NO_ROUTE) : said);
    throw core::Refusal(said.empty() ? "the server refused that (" + std::to_string(got.status) + ")" : said);
  }
  // A session is taken only from the sales server's own answers: a host a redirect reached
  // must not sign this copy in as somebody else.
  if (at_home) renew(got.cookies);
  if (raw) return json::Value(std::move(got.body));
  if (got.body.empty()) return json::Object{};
  try {
    json::Value v = json::parse(got.body);
    if (v.is_object()) return v;
  } catch (const json::ParseError&) {  // an answer that is not JSON is refused below
  }
  throw core::Refusal(std::string(UNREADABLE));
}

bool _google_address(const std::string& url) noexcept {
  try {
    if (url.find('\\') != std::string::npos) return false;
    struct Parts {
      std::string scheme, host;
      bool userinfo = false;
      std::string path;
      bool ok = false;
    };
    auto split = [](const std::string& u) {
      Parts p;
      std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
      if (!h || curl_url_set(h.get(), CURLUPART_URL, u.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return p;
      auto part = [&](CURLUPart which, std::string& into) {
        char* v = nullptr;
        if (curl_url_get(h.get(), which, &v, 0) == CURLUE_OK && v) {
          into = v;
          curl_free(v);
          return true;
        }
        return false;
      };
      if (!part(CURLUPART_SCHEME, p.scheme)) return p;
      part(CURLUPART_HOST, p.host);
      std::string user, pass;
      p.userinfo = part(CURLUPART_USER, user) || part(CURLUPART_PASSWORD, pass);
      part(CURLUPART_PATH, p.path);
      for (char& c : p.host) c = char(std::tolower(static_cast<unsigned char>(c)));
      for (char& c : p.scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
      p.ok = true;
      return p;
    };
    const Parts link = split(url), home = split(HOME());
    if (!link.ok || !home.ok) return false;
    if (link.scheme != "https" && !(link.scheme == home.scheme && link.host == home.host)) return false;
    if (link.userinfo) return false;
    bool host_ok = link.host == home.host;
    for (const std::string& h : GOOGLE_HOSTS()) host_ok = host_ok || link.host == h;
    return host_ok && link.path.rfind("/v1/account/google", 0) == 0;
  } catch (...) {
    return false;
  }
}

// ---- status --------------------------------------------------------------------------------
json::Object _unchecked(const json::Object& held, const std::string& why) {
  const json::Value* seen = held.find("seen");
  if (seen && seen->is_object() && !seen->as_object().empty())
    return json::Object{{"signed_in", true}, {"unchecked", true}, {"home", HOME()}, {"account", *seen}, {"problem", why}};
  return json::Object{{"signed_in", false}, {"home", HOME()}, {"problem", why}};
}

json::Object status() noexcept {
  json::Object held;
  try {
    held = _held();
    if (token_of(held).empty()) return signed_out();
    if (wall_now() - _unreachable_at() < UNREACHABLE_FOR) return _unchecked(held, std::string(CANNOT_REACH));
    json::Value got;
    try {
      got = _call("/v1/account/me", nullptr, {}, false, LOOK_TIMEOUT);
    } catch (const Unauthorised& e) {
      forget();
      json::Object out = signed_out();
      out.set("problem", std::string(e.what()));
      return out;
    } catch (const Offline&) {
      _unreachable();
      return _unchecked(held, std::string(CANNOT_REACH));
    } catch (const core::Refusal& e) {
      return _unchecked(held, e.what());
    } catch (const core::OsError& e) {
      return _unchecked(held, paths::disk_said(e).value_or(std::string(paths::CANNOT_SAVE)));
    } catch (const std::system_error& e) {
      return _unchecked(held, paths::disk_said(e).value_or(std::string(paths::CANNOT_SAVE)));
    }
    const json::Object& answer = got.as_object();
    const json::Value* acc = answer.find("account");
    if (acc && acc->is_object() && !acc->as_object().empty()) {
      // The memo is written only when it changes: most looks find the account as it was, and a
      // rewrite is a synced file replace.
      const json::Value* seen = held.find("seen");
      if (!seen || json::dump_compact(*seen) != json::dump_compact(*acc)) _remember(json::Object{{"seen", *acc}});
      return json::Object{{"signed_in", true}, {"home", HOME()}, {"account", *acc}, {"now", whole_now(answer.find("now"))}};
    }
    _remember(json::Object{{"seen", nullptr}});
    const json::Value* elsewhere = answer.find("elsewhere");
    if (elsewhere && elsewhere->is_bool() && elsewhere->as_bool()) {
      forget();
      return json::Object{{"signed_in", false}, {"home", HOME()}, {"elsewhere", true}, {"problem", std::string(ELSEWHERE)}};
    }
    json::Object out = signed_out();
    out.set("problem", std::string(NOT_RECOGNISED));
    return out;
  } catch (...) {  // status never fails: whatever is left is the unchecked answer
    try {
      return _unchecked(held, std::string(UNREADABLE));
    } catch (...) {
      return {};
    }
  }
}

bool is_early() noexcept {
  try {
    const json::Object held = _held();
    if (token_of(held).empty()) return false;
    const json::Value* seen = held.find("seen");
    if (!seen || !seen->is_object()) return false;
    return truthy(seen->as_object().find("early"));
  } catch (...) {
    return false;
  }
}

// ---- support -------------------------------------------------------------------------------
namespace {
std::string public_link(const std::string& name) { return "https://t.me/" + name; }
json::Object built_in_contact() {
  return json::Object{{"telegram", SUPPORT_TELEGRAM()}, {"url", public_link(SUPPORT_TELEGRAM())}, {"qr", ""}, {"reached", false}};
}
std::string text_member(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (!v || v->is_null()) return {};
  return v->is_string() ? v->as_string() : json::dump_line(*v);
}
}  // namespace

json::Object _ask_support(SupportMemo& memo, double now) noexcept {
  try {
    std::optional<json::Object> contact;
    try {
      json::Value got = _call("/v1/support", nullptr, {}, false, LOOK_TIMEOUT, true);
      const json::Object& a = got.as_object();
      std::string telegram = text_member(a, "telegram");
      if (telegram.empty()) telegram = SUPPORT_TELEGRAM();
      std::string url = text_member(a, "url");
      if (url.empty()) url = public_link(telegram);
      contact = json::Object{{"telegram", telegram}, {"url", url}, {"qr", text_member(a, "qr")}, {"reached", true}};
    } catch (...) {  // any miss: the kept contact, or the built-in one, for five minutes
    }
    std::lock_guard g(support_state().lock);
    if (contact) {
      memo.at = now;
      memo.got = *contact;
      return *contact;
    }
    json::Object kept = memo.got ? *memo.got : built_in_contact();
    kept.set("reached", false);
    memo.at = now - SUPPORT_FRESH + SUPPORT_RETRY;
    memo.got = kept;
    return kept;
  } catch (...) {
    return built_in_contact();
  }
}

json::Object support() noexcept {
  try {
    Support& s = support_state();
    auto fresh = [&](double now) -> std::optional<json::Object> {
      std::lock_guard g(s.lock);
      if (s.memo.got && now - s.memo.at < SUPPORT_FRESH) return *s.memo.got;
      return std::nullopt;
    };
    if (auto got = fresh(mono_now())) return *got;
    std::lock_guard ask(s.ask);
    // Another asker may have filled the memo while this one waited.
    if (auto got = fresh(mono_now())) return *got;
    return _ask_support(s.memo, mono_now());
  } catch (...) {
    return built_in_contact();
  }
}

std::string support_name_now() noexcept {
  try {
    std::lock_guard g(support_state().lock);
    const auto& got = support_state().memo.got;
    if (got) {
      std::string t = text_member(*got, "telegram");
      if (!t.empty()) return t;
    }
    return SUPPORT_TELEGRAM();
  } catch (...) {
    return {};
  }
}

json::Object sign_out() {
  try {
    _call("/v1/account/out", json::Object{});
  } catch (const Unauthorised&) {  // the sales server says the session is already over
  }
  forget();
  return signed_out();
}

json::Object sign_out_everywhere() {
  try {
    _call("/v1/account/out-all", json::Object{});
  } catch (const Unauthorised&) {
  }
  forget();
  return signed_out();
}

}  // namespace pelorin::account
