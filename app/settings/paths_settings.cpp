// Window, language, theme and proxy settings, the theme watchers, the mirrored page preferences.
#include <algorithm>
#include <mutex>
#include <vector>

#include "core/errors.hpp"
#include "settings/paths_internal.hpp"
#include "sources/net.hpp"

namespace pelorin::paths {
namespace {

struct Watchers {
  std::mutex mu;
  std::vector<std::pair<WatcherId, std::shared_ptr<ThemeWatcher>>> list;
  WatcherId next = 1;
};
Watchers& watchers() {
  static Watchers& w = *new Watchers;
  return w;
}

// Trimmed and lower-cased, then one of `accepted`, or the refusal "unknown <what> '<value>'".
std::string named_value(const std::string& given, std::initializer_list<std::string_view> accepted,
                        const char* what) {
  std::string v = _lower(_strip(given));
  if (std::find(accepted.begin(), accepted.end(), v) == accepted.end())
    throw core::Refusal(std::string("unknown ") + what + " " + _quoted(v));
  return v;
}

void save(std::string_view key, json::Value value) {
  change_config([&](Config& c) { c.set(key, std::move(value)); });
}

}  // namespace

std::string language() noexcept { return _text("language"); }
std::string theme() noexcept { return _text("theme", "dark"); }

std::string window_mode() noexcept {
  std::string m = _text("window", "auto");
  for (auto w : WINDOW_MODES)
    if (m == w) return m;
  return "auto";
}

json::Object window_box() noexcept {
  try {
    Config c = read_config();
    const json::Value* v = c.find("window_box");
    return v && v->is_object() ? v->as_object() : json::Object{};
  } catch (...) {
    return {};
  }
}

std::string proxy() noexcept { return _text("proxy"); }

std::string set_language(const std::string& code) {
  std::string v = named_value(code, {"en", "fa"}, "language");
  save("language", v);
  return v;
}

std::string set_theme(const std::string& mode) {
  std::string v = named_value(mode, {"dark", "light"}, "theme");
  save("theme", v);
  // Outside the settings lock: a watcher may itself read or change settings. A copy of the list,
  // so a watcher that unregisters (itself or another) does not disturb this round.
  std::vector<std::shared_ptr<ThemeWatcher>> copy;
  {
    std::lock_guard g(watchers().mu);
    for (auto& [id, w] : watchers().list) copy.push_back(w);
  }
  for (auto& w : copy) {
    try {
      (*w)(v);
    } catch (...) {
    }
  }
  return v;
}

std::string set_window_mode(const std::string& mode) {
  std::string v = named_value(mode, {WINDOW_MODES[0], WINDOW_MODES[1], WINDOW_MODES[2]}, "window mode");
  save("window", v);
  return v;
}

void set_window_box(const json::Value& box) { save("window_box", box); }

std::string set_proxy(const std::string& url) {
  std::string address = _strip(url);
  save("proxy", address);
  // Saved first: a failure to put it in force still leaves it saved for the next start.
  sources::net::set_proxy(address);
  return address;
}

std::string apply_saved_proxy() {
  std::string address = proxy();
  sources::net::set_proxy(address);
  return address;
}

WatcherId on_theme_change(ThemeWatcher callback) {
  std::lock_guard g(watchers().mu);
  WatcherId id = watchers().next++;
  watchers().list.emplace_back(id, std::make_shared<ThemeWatcher>(std::move(callback)));
  return id;
}

void off_theme_change(WatcherId id) {
  std::lock_guard g(watchers().mu);
  auto& l = watchers().list;
  auto it = std::find_if(l.begin(), l.end(), [&](auto& e) { return e.first == id; });
  if (it != l.end()) l.erase(it);
}

json::Object prefs() noexcept {
  try {
    Config c = read_config();
    const json::Value* v = c.find("prefs");
    return v && v->is_object() ? v->as_object() : json::Object{};
  } catch (...) {
    return {};
  }
}

json::Object set_prefs(const json::Value& values) {
  auto refuse = [](const char* why) { return json::Object{{"ok", false}, {"why", why}}; };
  if (!values.is_object()) return refuse("not a set of settings");
  json::Object kept;
  // As the page's JSON.stringify would send it, measured with ", " and ": " and ASCII escapes.
  size_t measured = 2;
  for (const auto& [name, value] : values.as_object()) {
    if (!value.is_string()) continue;
    if (_code_points(name) > PREFS_NAME) return refuse("a setting's name is too long to mirror");
    measured += (kept.empty() ? 0 : 2) + _measured(name) + 2 + _measured(value.as_string());
    // Nothing past the limit can make the set fit: a huge body is refused without reading it all.
    if (measured > PREFS_LIMIT) return refuse("too big to mirror");
    kept.set(name, value);
  }
  const auto n = static_cast<long long>(kept.size());
  save("prefs", json::Value(std::move(kept)));
  return json::Object{{"ok", true}, {"kept", n}};
}

}  // namespace pelorin::paths
