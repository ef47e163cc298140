// The base folders: profile, root and store.
#include "settings/paths.hpp"



#include "core/errors.hpp"
#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "settings/paths_internal.hpp"

namespace pelorin::paths {

std::string _join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

const std::string& APP_DIR() {
  static const std::string& dir = *new std::string(FROZEN ? platform::exe_dir() : std::string(build::SOURCE_DIR));
  return dir;
}

std::string _profile_root() {
  // The profile never follows CORVANE_DATA: the setting that says where the store is cannot
  // live inside the store it has to find.
  std::string base = platform::env("LOCALAPPDATA");
  if (base.empty()) base = platform::local_appdata();
  if (base.empty()) base = platform::home();
  return _join(base, PROFILE_NAME);
}

std::string ensure_profile() {
  const std::string profile = _profile_root();
  platform::PathInfo held = platform::what_is(profile);
  if (held.kind == platform::Kind::None) {
    const size_t slash = profile.rfind('/');
    if (slash != std::string::npos && slash > 0)
      if (int err = platform::make_dirs(profile.substr(0, slash), 0755)) throw core::OsError::from_errno(err, profile);
    if (int err = platform::make_dirs(profile, 0700)) throw core::OsError::from_errno(err, profile);
    held = platform::what_is(profile);
  }
  // Made by an earlier version, or by hand: the settings may hold a proxy's login.
  if (held.kind == platform::Kind::Folder && (held.mode & 0777) != 0700) platform::set_mode(profile, 0700);
  return profile;
}

int make_folder(const std::string& dir, unsigned mode) noexcept {
  try {
    const std::string profile = _profile_root();
    if (dir == profile || dir.starts_with(profile + "/")) ensure_profile();
  } catch (const core::OsError& e) {
    return e.err() ? e.err() : EIO;
  } catch (...) {
    return EIO;
  }
  return platform::make_dirs(dir, mode);
}

bool _has_content(const std::string& path) noexcept {
  try {
    platform::Listing l = platform::list_dir(path);
    return !l.err && !l.entries.empty();
  } catch (...) {
    return false;
  }
}

std::array<const char*, 2> _store_names() { return {STORE_DIR, _OLD_STORE_DIR}; }

// The root search, for either kind of build (tests ask for the packaged one).
std::string _root(bool frozen, const std::string& exe_dir) {
  std::string given = platform::env(ENV_VAR);
  if (!given.empty()) return given;
  const std::string profile = _profile_root();
  // Packaged, the profile comes first: the program's folder is read-only once installed, and a
  // portable copy or an earlier version's store beside the executable is still found after it.
  const std::array<std::string, 2> candidates =
      frozen ? std::array<std::string, 2>{profile, exe_dir} : std::array<std::string, 2>{exe_dir, profile};
  for (const auto& c : candidates)
    for (const char* name : _store_names())
      if (_has_content(_join(c, name))) return c;
  return frozen ? profile : exe_dir;
}

std::string root() noexcept {
  try {
    return _root(FROZEN, APP_DIR());
  } catch (...) {
    std::string given = platform::env(ENV_VAR);
    return !given.empty() ? given : FROZEN ? _profile_root() : std::string(build::SOURCE_DIR);
  }
}

std::string sessions_dir() { return _join(root(), "sessions"); }

void _migrate_store(const std::string& base) noexcept {
  try {
    const std::string fresh = _join(base, STORE_DIR), old = _join(base, _OLD_STORE_DIR);
    if (_has_content(fresh) || !_has_content(old)) return;
    // A same-volume folder rename: instant however much history it holds. It can only replace
    // an empty "cache" folder (rename(2) refuses a folder with entries), which loses nothing.
    // A failure is tried again at the next call, since the conditions above still hold.
    platform::rename_replace(old, fresh);
  } catch (...) {
  }
}

// The store folder is hidden on Windows so people do not tidy it away; a Linux folder has no
// hidden attribute (only a dot name would hide it, and the name is fixed), so this does nothing.
void _hide(const std::string&) noexcept {}

std::string data_dir() {
  try {
    std::string given = platform::env(ENV_VAR);
    if (!given.empty()) return given;
    std::string saved = _text("data_dir");
    if (_saved_folder(saved)) return saved;
    std::string base = root();
    _migrate_store(base);
    std::string store = _join(base, STORE_DIR);
    _hide(store);
    return store;
  } catch (...) {
    return _join(root(), STORE_DIR);
  }
}

std::string set_data_dir(const std::string& path) {
  std::string folder = _normalise(path);
  if (int err = make_folder(folder, 0700)) throw core::OsError::from_errno(err, folder);
  change_config([&](Config& c) { c.set("data_dir", folder); });
  return folder;
}

}  // namespace pelorin::paths
