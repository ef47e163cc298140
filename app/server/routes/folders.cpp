// The three folders the person can move, and the fence of what the reveal action may open.
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/errors.hpp"
#include "desktop/shots.hpp"
#include "platform/fs.hpp"
#include "server/routes/payloads.hpp"
#include "settings/paths.hpp"
#include "window/window.hpp"

namespace pelorin::server {
namespace fs = std::filesystem;
namespace {

const Folder& folder_of(std::string_view id) {
  for (const auto& f : FOLDERS())
    if (f.id == id) return f;
  throw core::Refusal("no such folder");
}

bool is_folder(const std::string& p) noexcept { return !p.empty() && platform::is_folder(p); }

// A leading "~" (alone or before a separator) as the home folder.
std::string expand_home(const std::string& p) {
  if (p.empty() || p[0] != '~' || (p.size() > 1 && p[1] != '/')) return p;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/") + p.substr(1);
}

// Absolute and lexically normal, without a trailing separator; links untouched.
fs::path absolute_normal(const std::string& p) {
  fs::path a = fs::absolute(fs::path(p)).lexically_normal();
  std::string s = a.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// Links resolved as far as the path exists (the rest kept as written), normal, no trailing "/".
fs::path real_of(const fs::path& p) {
  std::string r = platform::resolved(p.string());
  return absolute_normal(r.empty() ? p.string() : r);
}

[[noreturn]] void outside() { throw core::Refusal("outside the screenshots folder"); }

}  // namespace

const std::vector<Folder>& FOLDERS() {
  static const std::vector<Folder>& table = *new std::vector<Folder>{
      {"shots", paths::shot_dir, paths::default_shot_dir,
       [](const std::string& where, bool) { return paths::set_shot_dir(where); }},
      {"export", paths::export_dir, paths::default_export_dir,
       [](const std::string& where, bool) { return paths::set_export_dir(where); }},
      {"indicators", paths::indicators_dir, paths::default_indicators_dir,
       [](const std::string& where, bool bring) { return paths::set_indicators_dir(where, bring); }},
  };
  return table;
}

json::Array _folders() {
  json::Array rows;
  for (const auto& f : FOLDERS()) {
    std::string dir = f.now(), dflt = f.dflt();
    // This system's normal case and separator form is the path as written.
    const bool moved = dir != dflt;
    const bool there = is_folder(dir);
    rows.emplace_back(json::Object{{"id", std::string(f.id)},
                                   {"dir", std::move(dir)},
                                   {"default", std::move(dflt)},
                                   {"moved", moved},
                                   {"there", there}});
  }
  return rows;
}

std::string _folder_now(std::string_view id) { return folder_of(id).now(); }

std::string _move_folder(std::string_view id, const std::string& where, bool bring) {
  return folder_of(id).move(where, bring);
}

std::string folder_to_open(std::string_view id) {
  std::string dir = folder_of(id).now();
  if (!is_folder(dir)) {
    if (int e = platform::make_dirs(dir, 0777)) throw core::OsError::from_errno(e, dir);
  }
  return dir;
}

std::string _revealable(const std::string& path) {
  const std::string folder = paths::shot_dir();
  // Decided on the text alone: merely looking at a network path makes the system contact that
  // host (and, on Windows, hand it the person's login handshake).
  if (paths::is_network(folder) || (!path.empty() && paths::is_network(path))) outside();
  if (path.empty()) return {};
  const fs::path full = absolute_normal(expand_home(path));
  const fs::path real = real_of(full), home = real_of(folder);
  // A link inside the folder that leads elsewhere resolves outside it.
  const std::string r = real.string(), h = home.string();
  const bool inside = h == "/" || r == h || (r.size() > h.size() && r.compare(0, h.size(), h) == 0 && r[h.size()] == '/');
  if (!inside) outside();
  if (r == h) return {};
  if (full.string().find(':') != std::string::npos) throw core::Refusal("not a screenshot");
  std::string ext = real.extension().string();
  for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  // The opener starts a file with its own default action: nothing but a picture may pass.
  if (!shots::_servable(ext)) throw core::Refusal("not a screenshot");
  if (!platform::is_file(r)) throw core::Refusal("no such screenshot");
  return full.string();
}

int64_t window_handle() noexcept {
  try {
    return window::_our_window();
  } catch (...) {
    return 0;
  }
}

}  // namespace pelorin::server
