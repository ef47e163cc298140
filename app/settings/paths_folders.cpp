// The person's folders, and the checks that keep the program off network and Startup folders.

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <mutex>
#include <unordered_map>

#include "core/errors.hpp"
#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/mounts.hpp"
#include "settings/paths_internal.hpp"

namespace fs = std::filesystem;

namespace pelorin::paths {
namespace {

bool is_dir(const std::string& p) { return !p.empty() && platform::is_folder(p); }

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The real path as far as the path exists, the rest joined on by text.
std::string real_as_far_as_exists(const std::string& path) {
  std::string abs = _absolute(path);
  std::string r = platform::resolved(abs);
  if (r.empty()) return abs;
  std::string s = fs::path(r).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// URL schemes of file shares a person may paste from a file manager.
bool network_url(std::string_view t) {
  size_t colon = t.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme = _lower(t.substr(0, colon));
  static const char* const schemes[] = {"smb", "cifs", "nfs", "sftp", "ssh", "ftp", "ftps", "dav", "davs",
                                        "webdav", "afp", "http", "https"};
  for (const char* s : schemes)
    if (scheme == s) return true;
  return false;
}

bool slash(char c) { return c == '/' || c == '\\'; }

// A share by its text alone: \\host\share or //host/share (and the long and device forms), or a
// URL of a file-sharing scheme.
bool network_text(std::string_view t) { return (t.size() >= 2 && slash(t[0]) && slash(t[1])) || network_url(t); }

// The least recently used answers of _saved_folder go first.
struct SavedCache {
  static constexpr size_t LIMIT = 64;
  std::mutex mu;
  std::list<std::pair<std::string, bool>> order;  // most recent first
  std::unordered_map<std::string, std::list<std::pair<std::string, bool>>::iterator> index;
};
SavedCache& saved_cache() {
  static SavedCache& c = *new SavedCache;
  return c;
}

std::string folder_from(const std::string& given, const std::function<std::string()>& fallback) {
  std::string p = _strip(given);
  return p.empty() ? fallback() : _normalise(p);
}

void save_folder(std::string_view key, const std::string& folder) {
  change_config([&](Config& c) { c.set(key, folder); });
}

// Copies the person's scripts into the new folder; never overwrites, never deletes.
void bring_scripts(const std::string& was, const std::string& now) {
  platform::Listing listing = platform::list_dir(was);
  if (listing.err) throw core::OsError::from_errno(listing.err, was);
  for (const auto& e : listing.entries) {
    const std::string& name = e.name;
    if (!ends_with(_lower(name), ".js")) continue;
    const std::string from = _join(was, name), to = _join(now, name);
    if (!platform::is_file(from)) continue;
    // The copy refuses an existing target, which is the rule: what is there stays.
    platform::copy_file(from, to);
  }
}

bool same_folder(const std::string& a, const std::string& b) {
  if (_absolute(a) == _absolute(b)) return true;
  return platform::same_file(a, b);
}

}  // namespace

// ---- normalising ----------------------------------------------------------------------------

std::string _expand_vars(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      size_t end = s.find('%', i + 1);
      if (end != std::string_view::npos && end > i + 1) {
        std::string name(s.substr(i + 1, end - i - 1));
        const char* v = std::getenv(name.c_str());
        if (v) {
          out += v;
          i = end + 1;
          continue;
        }
      }
    } else if (s[i] == '$' && i + 1 < s.size()) {
      size_t start = i + 1, end;
      bool braces = s[start] == '{';
      if (braces) {
        end = s.find('}', start + 1);
        if (end != std::string_view::npos && end > start + 1) {
          std::string name(s.substr(start + 1, end - start - 1));
          if (const char* v = std::getenv(name.c_str())) {
            out += v;
            i = end + 1;
            continue;
          }
        }
      } else {
        end = start;
        while (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '_')) ++end;
        if (end > start) {
          std::string name(s.substr(start, end - start));
          if (const char* v = std::getenv(name.c_str())) {
            out += v;
            i = end;
            continue;
          }
        }
      }
    }
    out += s[i++];
  }
  return out;
}

std::string _absolute(std::string_view path) {
  try {
    fs::path p = fs::absolute(fs::path(std::string(path))).lexically_normal();
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  } catch (...) {
    return std::string(path);
  }
}

std::string _normalise(std::string_view path) {
  std::string p = _strip(path);
  // Kept as written: made "absolute" here it would lose the mark that says it is on another
  // machine, and the check that refuses it would then pass.
  if (network_text(p)) return p;
  if (!p.empty() && p[0] == '~' && (p.size() == 1 || slash(p[1]))) p = platform::home() + p.substr(1);
  return _absolute(_expand_vars(p));
}

// ---- checks ---------------------------------------------------------------------------------

bool is_network(const std::string& path) {
  // A Windows share or its long and device forms, written with either slash; on Linux a leading
  // "//" is also a network name on some systems and never one of our folders.
  if (network_text(path)) return true;
  std::string abs = _absolute(path);
  if (abs.size() >= 2 && slash(abs[0]) && slash(abs[1])) return true;
  return platform::on_network_mount(abs);
}

std::vector<std::string> _autorun_dirs() { return platform::autostart_dirs(); }

bool is_autorun(const std::string& path) {
  const std::string full = real_as_far_as_exists(path);
  const std::string probe = full + "/";
  // By name: a Startup folder the environment does not point at (another account's, a moved
  // profile, a Wine prefix's), at any depth, as whole components.
  if (_lower(probe).find("/start menu/programs/startup/") != std::string::npos) return true;
  if (probe.find("/.config/autostart/") != std::string::npos) return true;
  if (probe.find("/xdg/autostart/") != std::string::npos) return true;
  // By place, comparing real paths, so a link elsewhere that points into one is caught.
  for (const auto& dir : _autorun_dirs()) {
    std::string d = real_as_far_as_exists(dir);
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    if (full == d || full.rfind(d + "/", 0) == 0) return true;
  }
  return false;
}

std::string usable(const std::string& path) {
  // Asked before anything touches the path: looking at a network path already talks to it.
  if (is_network(path)) throw core::OsError(EACCES, "a network location is not a folder this program writes to", path);
  // Whatever lands in a Startup folder runs at the next sign-in.
  if (is_autorun(path)) throw core::OsError(EACCES, "a Startup folder is not a folder this program writes to", path);
  if (int err = platform::make_dirs(path, 0777)) throw core::OsError::from_errno(err, path);
  const std::string probe = _join(path, ".pelorin-can-write");
  int err = platform::write_file_synced(probe, "", 0600);
  platform::remove_file(probe);
  if (err) throw core::OsError::from_errno(err, probe);
  return path;
}

bool _saved_folder(const std::string& saved) {
  auto& c = saved_cache();
  {
    std::lock_guard g(c.mu);
    auto it = c.index.find(saved);
    if (it != c.index.end()) {
      c.order.splice(c.order.begin(), c.order, it->second);
      return it->second->second;
    }
  }
  // Computed outside the lock: the Startup test reads the disk. Two threads may both compute.
  bool ok = !saved.empty() && !is_network(saved) && !is_autorun(saved);
  std::lock_guard g(c.mu);
  if (c.index.count(saved)) return ok;
  c.order.emplace_front(saved, ok);
  c.index[saved] = c.order.begin();
  if (c.order.size() > SavedCache::LIMIT) {
    c.index.erase(c.order.back().first);
    c.order.pop_back();
  }
  return ok;
}

void _reset_saved_folder_cache() {
  auto& c = saved_cache();
  std::lock_guard g(c.mu);
  c.order.clear();
  c.index.clear();
}

// ---- the folders ----------------------------------------------------------------------------

std::string known_folder(const std::string& which) {
  try {
    return platform::known_folder(which);
  } catch (...) {
    return {};
  }
}

std::string user_folder(const std::string& which, const std::string& name) {
  const std::string home = platform::home();
  const std::string asked = known_folder(which), own = known_folder("profile");
  // The system answers for the account; when the home folder was pointed elsewhere by hand,
  // writing into the account's real folders would surprise the person.
  if (!asked.empty() && !own.empty() && is_dir(asked) && _absolute(own) == _absolute(home)) return asked;
  return _join(home, name);
}

std::string default_shot_dir() {
  const std::string home = platform::home();
  const std::string pictures = user_folder("pictures", "Pictures");
  const std::string now = _join(pictures, "Pelorin");
  if (is_dir(now)) return now;
  // A machine that already has pictures under an older folder keeps it, so they do not seem lost.
  for (const std::string& before : {_join(_join(home, "Pictures"), "Pelorin"), _join(pictures, "Corvane"),
                                    _join(_join(home, "Pictures"), "Corvane")})
    if (is_dir(before)) return before;
  return now;
}

std::string default_indicators_dir() { return _join(_profile_root(), "indicators"); }

std::string default_export_dir() {
  const std::string now = _join(user_folder("documents", "Documents"), "Pelorin MT5 Export");
  const std::string before = _join(_join(platform::home(), "Documents"), "Pelorin MT5 Export");
  return !is_dir(now) && is_dir(before) ? before : now;
}

std::string shot_dir() {
  std::string saved = _text("shot_dir");
  return _saved_folder(saved) ? saved : default_shot_dir();
}

std::string indicators_dir() {
  std::string saved = _text("indicators_dir");
  return _saved_folder(saved) ? saved : default_indicators_dir();
}

std::string export_dir() {
  std::string saved = _text("export_dir");
  return _saved_folder(saved) ? saved : default_export_dir();
}

std::string set_shot_dir(const std::string& path) {
  std::string folder = folder_from(path, default_shot_dir);
  usable(folder);
  save_folder("shot_dir", folder);
  return folder;
}

std::string set_indicators_dir(const std::string& path, bool bring) {
  const std::string was = indicators_dir();
  std::string folder = folder_from(path, default_indicators_dir);
  usable(folder);
  // Offered, not always done: moving into one's own synchronised folder wants the scripts along,
  // pointing at a folder of scripts one already keeps wants it left alone.
  if (bring && is_dir(was) && !same_folder(was, folder)) bring_scripts(was, folder);
  save_folder("indicators_dir", folder);
  return folder;
}

std::string set_export_dir(const std::string& path) {
  std::string folder = folder_from(path, default_export_dir);
  usable(folder);
  save_folder("export_dir", folder);
  return folder;
}

std::string share_dir() { return _join(_profile_root(), "share"); }
std::string web_dir() { return _join(APP_DIR(), "web"); }

}  // namespace pelorin::paths
