#include "platform/mounts.hpp"

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace pelorin::platform {
namespace {

struct Config {
  std::mutex mu;
  std::string mountinfo = "/proc/self/mountinfo";
  std::vector<std::string> single{"/mnt"};
  std::vector<std::string> per_user{"/media", "/run/media"};
};
Config& config() {
  static Config& c = *new Config;
  return c;
}

// mountinfo writes space, tab, newline and backslash as octal escapes (\040).
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
        s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// `dir` equals `path` or is one of its ancestors, by whole components.
bool encloses(const std::string& dir, const std::string& path) {
  if (dir == "/") return true;
  if (path.compare(0, dir.size(), dir) != 0) return false;
  return path.size() == dir.size() || path[dir.size()] == '/';
}

}  // namespace

bool is_network_fstype(const std::string& t) {
  static const char* const kinds[] = {
      "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "ceph", "9p", "lustre", "glusterfs",
      "gfs2", "ocfs2", "davfs", "coda", "fuse.sshfs", "sshfs", "fuse.rclone", "fuse.s3fs", "fuse.davfs2",
      "fuse.glusterfs", "fuse.cephfs", "fuse.curlftpfs", "fuse.gvfsd-fuse", "fuse.smbnetfs", "fuse.juicefs"};
  for (const char* k : kinds)
    if (t == k) return true;
  return false;
}

bool on_network_mount(const std::string& abs_path) {
  std::string table;
  {
    std::lock_guard g(config().mu);
    table = config().mountinfo;
  }
  std::ifstream in(table);
  if (!in) return false;
  std::string line, best_dir, best_type;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    std::istringstream fields(line);
    std::string id, parent, dev, root, point, opts, f;
    if (!(fields >> id >> parent >> dev >> root >> point >> opts)) continue;
    while (fields >> f && f != "-") {}
    std::string fstype;
    if (!(fields >> fstype)) continue;
    point = unescape(point);
    // The deepest enclosing mount point wins; a later equal one is mounted over the earlier.
    if (encloses(point, abs_path) && point.size() >= best_dir.size()) {
      best_dir = point;
      best_type = fstype;
    }
  }
  return !best_dir.empty() && is_network_fstype(best_type);
}

bool drive_gone(const std::string& abs_path) {
  std::vector<std::string> single, per_user;
  {
    std::lock_guard g(config().mu);
    single = config().single;
    per_user = config().per_user;
  }
  // The path's first component below `parent` (and the one below that), when it has them.
  auto level = [&](const std::string& parent, int depth) -> std::optional<std::string> {
    if (!encloses(parent, abs_path)) return std::nullopt;
    size_t pos = parent == "/" ? 0 : parent.size();
    for (int i = 0; i < depth; ++i) {
      if (pos >= abs_path.size() || abs_path[pos] != '/') return std::nullopt;
      size_t next = abs_path.find('/', pos + 1);
      if (next == pos + 1) return std::nullopt;
      pos = next == std::string::npos ? abs_path.size() : next;
    }
    return abs_path.substr(0, pos);
  };
  auto exists = [](const std::string& p, struct stat* st) { return ::stat(p.c_str(), st) == 0; };
  struct stat st, up;
  for (const auto& p : per_user) {
    auto first = level(p, 1);
    if (!first) continue;
    if (!exists(*first, &st)) return true;
    // /media/<label> mounted directly is itself the disk; otherwise it is the user's folder.
    if (exists(p, &up) && st.st_dev != up.st_dev) return false;
    auto second = level(p, 2);
    return second && !exists(*second, &st);
  }
  for (const auto& p : single)
    if (auto first = level(p, 1)) return !exists(*first, &st);
  return false;
}

void set_mountinfo_path(std::string path) {
  std::lock_guard g(config().mu);
  config().mountinfo = path.empty() ? "/proc/self/mountinfo" : std::move(path);
}

void set_drive_parents(std::vector<std::string> single, std::vector<std::string> per_user) {
  std::lock_guard g(config().mu);
  config().single = single.empty() ? std::vector<std::string>{"/mnt"} : std::move(single);
  config().per_user = per_user.empty() ? std::vector<std::string>{"/media", "/run/media"} : std::move(per_user);
}

}  // namespace pelorin::platform
