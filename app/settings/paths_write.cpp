// The kept-file replace.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <string>
#include <unordered_set>

#include "core/utf8.hpp"
#include "core/errors.hpp"
#include "platform/fs.hpp"
#include "platform/spawn.hpp"
#include "settings/paths_internal.hpp"

namespace pelorin::paths {
namespace {


// The refusals another program causes by holding one of the two files (a scanner, an indexer):
// worth waiting out. Anything else will not change by waiting.
bool held(int err) { return err == EACCES || err == EPERM || err == EBUSY || err == ETXTBSY; }

constexpr int MOVE_TRIES = 8;  // pauses of 0.05 s x try number between them: 1.4 s in all
constexpr size_t NAME_MOST = 255;  // bytes in one file name (ext4, btrfs, xfs, tmpfs)
constexpr size_t HEX_DIGITS = 12;

// The names of this process's temporaries while their Aside lives, so a sweep never takes one
// being written. Names alone: 48 random bits keep them apart whatever the folder is called.
struct InFlight {
  std::mutex m;
  std::unordered_set<std::string> names;
};
InFlight& in_flight() {
  static InFlight& f = *new InFlight;
  return f;
}

}  // namespace

Aside::Aside(const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  const std::string tail = "." + std::to_string(::getpid()) + "-" + platform::random_hex(int(HEX_DIGITS)) + ".tmp";
  if (name.size() + tail.size() > NAME_MOST) {
    size_t keep = NAME_MOST - tail.size();
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name.resize(keep);
  }
  name += tail;
  path_ = folder + name;
  std::lock_guard hold(in_flight().m);
  in_flight().names.insert(std::move(name));
}

Aside::~Aside() {
  const size_t slash = path_.rfind('/');
  std::lock_guard hold(in_flight().m);
  in_flight().names.erase(slash == std::string::npos ? path_ : path_.substr(slash + 1));
}

bool _is_aside(std::string_view name, int64_t* pid, std::string_view* target, bool* cut) noexcept {
  constexpr std::string_view end = ".tmp";
  // A target's name is cut only so far that the whole lies within three bytes of the limit.
  if (cut) *cut = name.size() + 3 >= NAME_MOST;
  if (!name.ends_with(end)) return false;
  name.remove_suffix(end.size());
  if (name.size() < HEX_DIGITS + 3) return false;
  for (char c : name.substr(name.size() - HEX_DIGITS))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  name.remove_suffix(HEX_DIGITS);
  if (name.back() != '-') return false;
  name.remove_suffix(1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
  const std::string_view digits = name.substr(dot + 1);
  int64_t id = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || p != digits.data() + digits.size() || digits[0] == '0' || id <= 0) return false;
  if (pid) *pid = id;
  if (target) *target = name.substr(0, dot);
  return true;
}

OursBeside only_names(std::vector<std::string> names) {
  return [names = std::move(names)](std::string_view target, bool) {
    return std::find(names.begin(), names.end(), target) != names.end();
  };
}

int sweep_asides(const std::string& dir, const OursBeside& ours) noexcept {
  try {
    const platform::Listing here = platform::list_dir(dir);
    const int64_t self = ::getpid();
    const int64_t most = platform::most_pid();
    int gone = 0;
    for (const auto& e : here.entries) {
      int64_t pid = 0;
      std::string_view target;
      bool cut = false;
      if (!_is_aside(e.name, &pid, &target, &cut)) continue;
      // No writer of ours had that id, or wrote a file of that name here: the person's own file
      // that only looks like one of ours ("my holiday.2024-abcdef123456.tmp").
      if (pid > most || !ours || !ours(target, cut)) continue;
      // An entry of a file system that gives no d_type comes back as None: ask the file itself.
      const platform::Kind kind = e.kind == platform::Kind::None ? platform::what_is(dir + "/" + e.name, false).kind : e.kind;
      if (kind != platform::Kind::File) continue;
      if (pid == self) {
        std::lock_guard hold(in_flight().m);
        if (in_flight().names.contains(e.name)) continue;
      } else if (platform::process_alive(pid)) {
        continue;  // perhaps another program of ours writing now
      }
      if (platform::remove_file(dir + "/" + e.name) == 0) ++gone;
    }
    return gone;
  } catch (...) {
    return 0;
  }
}

void write_aside(const std::string& path, const std::string& text, unsigned mode) {
  if (!core::utf8::valid(text)) throw core::Failure("the text for " + path + " holds characters UTF-8 cannot store");
  std::string bytes;
  bytes.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') bytes += '\r';
    bytes += c;
  }
  write_aside_bytes(path, bytes, mode);
}

void write_aside_bytes(const std::string& path, const std::string& bytes, unsigned mode) {
  const Aside aside(path);
  const std::string& tmp = aside.path();
  if (int err = platform::write_file_synced(tmp, bytes, mode)) {
    platform::remove_file(tmp);
    throw core::OsError::from_errno(err, tmp);
  }
  for (int attempt = 0;; ++attempt) {
    int err = platform::rename_replace(tmp, path);
    if (err == 0) break;
    if (held(err) && attempt < MOVE_TRIES - 1) {
      platform::pause(0.05 * (attempt + 1));
      continue;
    }
    platform::remove_file(tmp);
    throw core::OsError::from_errno(err, tmp, path);
  }
  // The rename is in the folder's entries: sync them, or a power cut could bring the old file back
  // beside newer files that depend on this one.
  const size_t slash = path.rfind('/');
  platform::sync_dir(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
}

}  // namespace pelorin::paths
