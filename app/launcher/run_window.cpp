// Opening the window (the native one, else a browser in application mode on a profile of our own,
// else the default browser) and waiting until the page has gone.
//
// The request key never goes on a browser's command line where we can help it: any local user
// can read another process's arguments in /proc/<pid>/cmdline. The browser is opened instead on a
// small page of ours (0600, inside the 0700 profile folder, removed at exit) that forwards to the
// window address with the key in its fragment; the page then takes the key and drops it from its
// address. The browser marks the navigation that page starts as cross-site, so the door is asked
// first whether it opens the page for one; where it does not, where the page cannot be written,
// and on the default-browser road (xdg-open of a file may open an editor rather than a browser),
// the address itself travels.
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "core/errors.hpp"
#include "launcher/run_internal.hpp"
#include "platform/fs.hpp"
#include "platform/spawn.hpp"
#include "settings/paths.hpp"
#include "window/window.hpp"

namespace pelorin::run {
namespace {

constexpr double FORWARD_GRACE = 5.0;
constexpr const char* FORWARD_PREFIX = "open-";
constexpr const char* FORWARD_SUFFIX = ".html";
constexpr int FORWARD_STALE_SECONDS = 120;

struct Seams {
  std::mutex m;
  std::vector<std::string> fixed, names;  // empty: the built-in lists
  double forward_grace = FORWARD_GRACE;
  std::function<server::Heartbeat()> beat;
};
Seams& seams() {
  static Seams& s = *new Seams;
  return s;
}

struct Pages {
  std::mutex m;
  std::vector<std::string> written;
  bool hooked = false;
};
Pages& pages() {
  static Pages& p = *new Pages;
  return p;
}

void remove_pages_at_exit() { _remove_forwarding_pages(); }

bool regular_file(const std::string& path) { return platform::is_file(path); }

// Pages left by a copy that did not end cleanly.
void sweep(const std::string& folder) {
  const time_t now = ::time(nullptr);
  for (const auto& e : platform::list_dir(folder).entries) {
    const std::string& n = e.name;
    if (e.kind != platform::Kind::File || !n.starts_with(FORWARD_PREFIX) || !n.ends_with(FORWARD_SUFFIX)) continue;
    std::string path = folder + "/" + n;
    platform::PathInfo info = platform::what_is(path, false);
    if (info.kind == platform::Kind::File && now - info.mtime > FORWARD_STALE_SECONDS) platform::remove_file(path);
  }
}

server::Heartbeat beat_now() {
  std::function<server::Heartbeat()> source;
  {
    std::lock_guard g(seams().m);
    source = seams().beat;
  }
  return source ? source() : server::heartbeat();
}

}  // namespace

// ---- constants and seams ------------------------------------------------------------------
const json::Object& QUIET_PREFS() {
  static const json::Object& prefs = *new json::Object{
      {"credentials_enable_service", false},
      {"credentials_enable_autosignin", false},
      {"profile", json::Object{{"password_manager_enabled", false},
                               {"password_manager_leak_detection", false},
                               {"default_content_setting_values", json::Object{{"notifications", 2}}},
                               {"exit_type", "Normal"}}},
      {"autofill", json::Object{{"enabled", false}, {"profile_enabled", false}, {"credit_card_enabled", false}}},
      {"translate", json::Object{{"enabled", false}}},
      {"session", json::Object{{"restore_on_startup", 5}}},
      {"exited_cleanly", true},
  };
  return prefs;
}

void _set_browsers(std::vector<std::string> fixed, std::vector<std::string> names) {
  std::lock_guard g(seams().m);
  seams().fixed = std::move(fixed);
  seams().names = std::move(names);
}

void _set_forward_grace(double seconds) {
  std::lock_guard g(seams().m);
  seams().forward_grace = seconds < 0 ? FORWARD_GRACE : seconds;
}

void _set_heartbeat_source(std::function<server::Heartbeat()> source) {
  std::lock_guard g(seams().m);
  seams().beat = std::move(source);
}

// ---- the native window --------------------------------------------------------------------
bool open_native_window(const std::string& url) noexcept {
  try {
    if (paths::window_mode() == "browser") return false;
  } catch (...) {
    return false;
  }
  try {
    if (!window::available()) return false;
    return window::show(url, WINDOW_TITLE);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", _trace(std::current_exception()).c_str());
  } catch (...) {
  }
  return false;
}

// ---- finding a browser --------------------------------------------------------------------
std::optional<std::string> find_browser() {
  std::vector<std::string> fixed, names;
  {
    std::lock_guard g(seams().m);
    fixed = seams().fixed;
    names = seams().names;
  }
  if (fixed.empty() && names.empty()) {
    fixed.assign(BROWSERS.begin(), BROWSERS.end());
    names.assign(BROWSER_NAMES.begin(), BROWSER_NAMES.end());
  }
  for (const auto& p : fixed)
    if (regular_file(p)) return p;
  for (const auto& n : names) {
    std::string full = platform::which(n);
    if (!full.empty()) return full;
  }
  return std::nullopt;
}

bool _is_firefox(const std::string& exe) {
  std::string base = exe.substr(exe.rfind('/') + 1);
  for (char& c : base) c = char(std::tolower(static_cast<unsigned char>(c)));
  return base.starts_with("firefox");
}

std::vector<std::string> _command_line(const std::string& exe, const std::string& target, const std::string& profile,
                                       bool dark) {
  std::vector<std::string> argv{exe, "--app=" + target, "--user-data-dir=" + profile};
  if (dark) argv.push_back("--force-dark-mode");
  for (const char* s : {"--start-maximized", "--no-first-run", "--no-default-browser-check"}) argv.push_back(s);
  argv.push_back(std::string("--disable-features=") + QUIET_FEATURES);
  for (const char* s : {"--disable-save-password-bubble", "--disable-session-crashed-bubble", "--disable-infobars"})
    argv.push_back(s);
  for (const char* s : LIGHT_SWITCHES) argv.push_back(s);
  // Chromium refuses to start as root at all unless its sandbox is switched off.
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  return argv;
}

// ---- the profile --------------------------------------------------------------------------
json::Object& _merge(json::Object& into, const json::Object& extra) {
  for (const auto& [k, v] : extra) {
    json::Value* held = into.find(k);
    if (v.is_object() && held && held->is_object()) _merge(held->as_object(), v.as_object());
    else
      into.set(k, v);
  }
  return into;
}

void _quieten(const std::string& profile) noexcept {
  try {
    const std::string settings = profile + "/Default";
    const std::string path = settings + "/Preferences";
    if (platform::make_dirs(settings, 0700) != 0) return;
    json::Object held;
    if (regular_file(path)) {
      platform::ReadResult r = platform::read_file(path);
      if (r.err) return;
      // A byte-order mark or text that is not UTF-8 is not ours to rewrite: leave the file be.
      if (r.bytes.starts_with("\xEF\xBB\xBF") || _utf8(_u32(r.bytes)) != r.bytes) return;
      json::Value v = json::parse(r.bytes);
      if (v.is_object()) held = std::move(v.as_object());
    }
    std::string text = json::dump_line(json::Value(std::move(_merge(held, QUIET_PREFS()))));
    // Written aside and moved in, so a write that fails leaves the browser's own file whole.
    paths::write_aside(path, text, 0600);
  } catch (...) {
  }
}

// ---- the forwarding page ------------------------------------------------------------------
std::string _forwarding_page(const std::string& folder, const std::string& url) {
  try {
    sweep(folder);
    // The address as a script string; <, > and & escaped so nothing in it can close the script.
    std::string quoted;
    for (char c : json::dump_line(json::Value(url))) {
      if (c == '<') quoted += "\\u003c";
      else if (c == '>')
        quoted += "\\u003e";
      else if (c == '&')
        quoted += "\\u0026";
      else
        quoted.push_back(c);
    }
    const std::string page =
        "<!doctype html>\n<html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
        "<title>" + std::string(WINDOW_TITLE) + "</title></head>\n<body><script>location.replace(" + quoted +
        ");</script></body></html>\n";
    std::string path = folder + "/" + FORWARD_PREFIX + platform::random_hex(16) + FORWARD_SUFFIX;
    platform::File f;
    if (f.open(path, platform::Access::CreateNew, 0600) != 0) return {};
    int err = f.write_all(page);
    if (!err) err = f.close();
    if (err) {
      platform::remove_file(path);
      return {};
    }
    std::lock_guard g(pages().m);
    pages().written.push_back(path);
    if (!pages().hooked) {
      pages().hooked = true;
      std::atexit(remove_pages_at_exit);
    }
    return path;
  } catch (...) {
    return {};
  }
}

void _remove_forwarding_pages() noexcept {
  try {
    std::lock_guard g(pages().m);
    for (const auto& p : pages().written) platform::remove_file(p);
    pages().written.clear();
  } catch (...) {
  }
}

void _let_browser_read() {
  bool any;
  double grace;
  {
    std::lock_guard g(pages().m);
    any = !pages().written.empty();
  }
  {
    std::lock_guard g(seams().m);
    grace = seams().forward_grace;
  }
  // A browser that hands the address to one already running exits at once, and the running one
  // reads the page a moment later: give it that moment before our exit removes the page.
  if (any && grace > 0) _sleep(grace);
}

// ---- the browser window -------------------------------------------------------------------
int _port_of(const std::string& url) {
  static constexpr std::string_view HEAD = "http://127.0.0.1:";
  if (!url.starts_with(HEAD)) return 0;
  int port = 0;
  std::from_chars(url.data() + HEAD.size(), url.data() + url.size(), port);
  return port;
}

bool _door_takes_forwarding(int port) {
  // What the browser sends when a page of another origin sends it to ours. A door that refuses
  // such a navigation would leave the window on an error: then the address itself must travel.
  if (port <= 0) return false;
  Answer a = _get(port, "/", {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: document",
                              "Sec-Fetch-User: ?1", "Upgrade-Insecure-Requests: 1"},
                  0.5, 2.0);
  return a.status == 200;
}

Browser open_window(const std::string& url) {
  std::optional<std::string> exe = find_browser();
  if (!exe) {
    std::string opener = platform::which("xdg-open");
    if (!opener.empty()) platform::spawn_and_forget({opener, url}, {.quiet = true});
    return std::nullopt;
  }
  const std::string profile = paths::root() + "/window";
  if (int err = paths::make_folder(profile, 0700)) throw core::OsError::from_errno(err, profile);
  _quieten(profile);
  const bool dark = paths::theme() != "light";
  std::string target = url;
  if (url.find("#k=") != std::string::npos && _door_takes_forwarding(_port_of(url))) {
    std::string page = _forwarding_page(profile, url);
    if (!page.empty()) target = platform::file_url(page);
  }
  std::vector<std::string> argv =
      _is_firefox(*exe) ? std::vector<std::string>{*exe, "-new-window", target} : _command_line(*exe, target, profile, dark);
  return platform::spawn(argv, {.quiet = true});
}

// ---- the lifetime -------------------------------------------------------------------------
void _wait(const BrowserProbe* browser) {
  // 1. The first request, for up to 45 s. The browser's exit changes nothing here: one that hands
  // its window to a browser already running exits at once.
  const double deadline = _now() + FIRST_BEAT_TIMEOUT;
  while (_now() < deadline) {
    if (_interrupted()) return;
    if (beat_now().seen) break;
    if (browser) browser->exited();
    _sleep(0.25);
  }
  if (!beat_now().seen) {
    if (!browser) {
      // Nothing to watch: serve until stopped from outside.
      while (!_interrupted()) _sleep(1.0);
      return;
    }
    // 2. Our browser ends the run when it exits before any request came. A page that arrives
    // first is watched like any other: ending when only the process went would stop the server
    // under a window a browser already running took over.
    while (true) {
      if (_interrupted()) return;
      if (browser->exited()) return;
      if (beat_now().seen) break;
      _sleep(0.25);
    }
  }
  // 3. A browser that has already gone handed its window to another process: its exit says
  // nothing about the page from here on.
  const bool owned = browser && !browser->exited();
  // 4. Watch the page.
  while (true) {
    if (_interrupted()) return;
    server::Heartbeat h = beat_now();
    const double now = _now();
    if (h.closed && now - h.closing_at_mono > CLOSE_GRACE) return;
    // Silence counts only with nothing in flight: a long request proves the window alive.
    if (owned && browser->exited() && h.inflight == 0 && now - h.last_mono > CLOSE_GRACE + 2) return;
    if (h.inflight == 0 && now - h.last_mono > SILENCE_TIMEOUT) return;
    _sleep(0.5);
  }
}

void wait_for_window_to_close(Browser& window) {
  if (!window) return _wait(nullptr);
  BrowserProbe probe{[&window] { return window->exited(); }};
  _wait(&probe);
}

}  // namespace pelorin::run
