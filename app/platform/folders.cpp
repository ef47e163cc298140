/*
 * Works out the user's and the system's folders from the environment, with fallbacks when a
 * variable is unset or empty. The lookups with a Windows-style variable such as LOCALAPPDATA or
 * APPDATA ask it first, then the XDG setting, then a fixed default. Nothing is cached, so each
 * call follows the environment as it stands. The folders are neither created nor checked here, so
 * callers must expect a path that does not exist.
 */
#include "platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>

#include "platform/fs.hpp"

namespace pelorin::platform {
namespace {

std::string passwd_home() {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  // The entry's text lives in buf, so the home is copied out before returning. A failed lookup,
  // also one that needs more than 4096 bytes, gives "/".
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) return res->pw_dir;
  return "/";
}

std::string join(const std::string& a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (a.back() == '/') return a + std::string(b);
  return a + "/" + std::string(b);
}

// An XDG base variable counts only when absolute (as the XDG base-directory rules have it).
std::string xdg(const char* name) {
  std::string v = env(name);
  return !v.empty() && v.front() == '/' ? v : std::string();
}

// One entry of user-dirs.dirs: XDG_PICTURES_DIR="$HOME/Pictures". "" when absent.
std::string user_dir(const std::string& key) {
  std::string conf = xdg("XDG_CONFIG_HOME");
  if (conf.empty()) conf = join(account_home(), ".config");
  std::ifstream in(join(conf, "user-dirs.dirs"));
  std::string line, found;
  const std::string hm = account_home();
  while (std::getline(in, line)) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] == '#') continue;
    if (line.compare(i, key.size(), key) != 0) continue;
    size_t eq = i + key.size();
    // The "=" must follow the key directly, so a longer name that merely begins with the key does
    // not match.
    if (eq >= line.size() || line[eq] != '=') continue;
    // With a home of /home/u, the value "$HOME/Pictures/" loses its quotes, becomes
    // /home/u/Pictures/ and ends as /home/u/Pictures. A value of another form is skipped and
    // leaves an earlier match standing.
    std::string v = line.substr(eq + 1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.pop_back();
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // The format allows only $HOME at the start, or an absolute path.
    if (v.rfind("$HOME", 0) == 0) v = hm + v.substr(5);
    else if (v.rfind("${HOME}", 0) == 0) v = hm + v.substr(7);
    else if (v.empty() || v.front() != '/') continue;
    while (v.size() > 1 && v.back() == '/') v.pop_back();
    found = v;  // the last line of a key counts, as in xdg-user-dir
  }
  return found;
}

}  // namespace

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string account_home() {
  std::string h = env("HOME");
  return h.empty() ? passwd_home() : h;
}

// Only here does USERPROFILE come first; the XDG defaults and known_folder start from
// account_home().
std::string home() {
  std::string h = env("USERPROFILE");
  return h.empty() ? account_home() : h;
}

std::string local_appdata() {
  std::string v = env("LOCALAPPDATA");
  if (!v.empty()) return v;
  v = xdg("XDG_DATA_HOME");
  return v.empty() ? join(account_home(), ".local/share") : v;
}

std::string roaming_appdata() {
  std::string v = env("APPDATA");
  if (!v.empty()) return v;
  v = xdg("XDG_CONFIG_HOME");
  return v.empty() ? join(account_home(), ".config") : v;
}

std::string program_data() {
  std::string v = env("ProgramData");
  if (!v.empty()) return v;
  std::string dirs = env("XDG_CONFIG_DIRS");
  // Only the first entry counts: "/a:/b" gives /a. An empty or relative first entry gives
  // /etc/xdg, even if an absolute one follows.
  std::string first = dirs.substr(0, dirs.find(':'));
  return !first.empty() && first.front() == '/' ? first : std::string("/etc/xdg");
}

// An entry in user-dirs.dirs wins over the English default name. An unknown name, or an exception,
// gives an empty string.
std::string known_folder(const std::string& which) {
  try {
    if (which == "profile") return account_home();
    const char* key = which == "documents" ? "XDG_DOCUMENTS_DIR" : which == "pictures" ? "XDG_PICTURES_DIR"
                    : which == "downloads" ? "XDG_DOWNLOAD_DIR" : nullptr;
    if (!key) return {};
    std::string d = user_dir(key);
    if (!d.empty()) return d;
    return join(account_home(), which == "documents" ? "Documents" : which == "pictures" ? "Pictures" : "Downloads");
  } catch (...) {
    return {};
  }
}

// The user's own folder comes first. With ProgramData set, just one system folder follows;
// otherwise each absolute entry of XDG_CONFIG_DIRS does, in its order, and empty or relative ones
// are left out.
std::vector<std::string> autostart_dirs() {
  std::vector<std::string> out{join(roaming_appdata(), "autostart")};
  if (!env("ProgramData").empty()) {
    out.push_back(join(program_data(), "autostart"));
    return out;
  }
  std::string dirs = env("XDG_CONFIG_DIRS");
  if (dirs.empty()) dirs = "/etc/xdg";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    std::string d = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!d.empty() && d.front() == '/') out.push_back(join(d, "autostart"));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::string exe_dir() {
  std::string p;
  if (read_link("/proc/self/exe", p) != 0 || p.empty()) return {};
  size_t slash = p.rfind('/');
  // A program directly under the root has its slash at 0, where cutting before it would give an
  // empty string, so "/" is returned instead.
  return slash == 0 ? "/" : slash == std::string::npos ? std::string() : p.substr(0, slash);
}

}  // namespace pelorin::platform
