// The settings file config.json: reading in every encoding an editor may save, setting a broken
// file aside, writing it whole under the one lock.

#include <cerrno>
#include <ctime>
#include <mutex>
#include <set>

#include "core/utf8.hpp"
#include "core/errors.hpp"
#include "platform/fs.hpp"
#include "settings/paths_internal.hpp"

namespace pelorin::paths {
namespace {

struct Said {
  std::mutex mu;
  std::set<std::string, std::less<>> keys;
  WarnSink sink;
};
Said& said() {
  static Said& s = *new Said;
  return s;
}

bool ascii_blank(std::string_view raw) {
  for (char c : raw)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  return true;
}




const char* kind_name(const json::Value& v) {
  switch (v.type()) {
    case json::Type::Bool: return "boolean";
    case json::Type::Int: case json::Type::BigInt: case json::Type::Double: return "number";
    case json::Type::Array: return "array";
    case json::Type::Object: return "object";
    case json::Type::String: return "text";
    default: return "null";
  }
}

std::string base_name(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The file is not there at all: nothing to lose by writing.
bool absent(int err) { return err == ENOENT || err == ENOTDIR; }

// How long a held settings file is given before a change is refused.
constexpr double REREAD_PAUSE = 0.2;

// This thread's last read_config found the file there but could not read it, so the object it
// answered is empty for want of reading, not for want of settings. A write_config of that object
// on this thread would write over every other setting; it is refused instead.
thread_local bool t_read_failed = false;

}  // namespace

std::string config_file() { return _join(_profile_root(), "config.json"); }

std::recursive_mutex& _config_lock() {
  static std::recursive_mutex& m = *new std::recursive_mutex;
  return m;
}

void _set_warn_sink(WarnSink sink) {
  std::lock_guard g(said().mu);
  said().sink = std::move(sink);
}

void _warn(std::string_view msg, const log::Fields& fields) noexcept {
  try {
    log::warn("paths", msg, fields);
    WarnSink sink;
    {
      std::lock_guard g(said().mu);
      sink = said().sink;
    }
    if (sink) sink(std::string(msg), fields);
  } catch (...) {
  }
}

void _reset_odd_said() {
  std::lock_guard g(said().mu);
  said().keys.clear();
}

std::optional<Config> _decode_config(std::string_view raw) {
  if (ascii_blank(raw)) return Config{};
  std::optional<std::string> text;
  const auto b0 = raw.size() > 0 ? static_cast<unsigned char>(raw[0]) : 0xFFu;
  const auto b1 = raw.size() > 1 ? static_cast<unsigned char>(raw[1]) : 0xFFu;
  if (b0 == 0xFF && b1 == 0xFE) text = core::utf8::from_utf16(raw.substr(2), false);
  else if (b0 == 0xFE && b1 == 0xFF) text = core::utf8::from_utf16(raw.substr(2), true);
  else if (b1 == 0x00) text = core::utf8::from_utf16(raw, false);
  else if (b0 == 0x00) text = core::utf8::from_utf16(raw, true);
  else {
    std::string_view body = raw;
    if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
    if (core::utf8::valid(body)) text = std::string(body);
  }
  if (!text) return std::nullopt;
  try {
    json::Value v = json::parse(*text);
    if (!v.is_object()) return std::nullopt;
    return v.as_object();
  } catch (...) {
    return std::nullopt;
  }
}

namespace {
// The last file read, parsed: saves reading and parsing it for every getter. Any replace (a new
// file), an edit in place (change time, size) or another file under the name invalidates it.
struct Parsed {
  std::string path;
  uint64_t device = 0, inode = 0;
  int64_t mtime_ns = -1, size = -1;
  std::optional<Config> config;
};
Parsed& parsed() {
  static Parsed& p = *new Parsed;  // under _config_lock()
  return p;
}
}  // namespace

RawConfig _read_config_raw() {
  std::lock_guard g(_config_lock());
  const std::string path = config_file();
  const platform::PathInfo at = platform::what_is(path);
  if (at.err) return {Config{}, at.err};
  Parsed& p = parsed();
  if (p.path == path && p.device == at.device && p.inode == at.inode && p.mtime_ns == at.mtime_ns && p.size == at.size)
    return {p.config, 0};
  RawConfig out;
  if (at.kind == platform::Kind::File && at.size > MAX_CONFIG_BYTES) {
    out = {std::nullopt, 0};
  } else {
    platform::ReadResult r = platform::read_file(path);
    if (r.err) return {Config{}, r.err};
    out = {_decode_config(r.bytes), 0};
  }
  p = Parsed{path, at.device, at.inode, at.mtime_ns, at.size, out.config};
  return out;
}

Config read_config() noexcept {
  try {
    std::lock_guard g(_config_lock());
    RawConfig raw = _read_config_raw();
    t_read_failed = raw.err && !absent(raw.err);
    return raw.config ? std::move(*raw.config) : Config{};
  } catch (...) {
    return Config{};
  }
}

Config read_config_for_change() {
  std::lock_guard g(_config_lock());
  RawConfig raw = _read_config_raw();
  if (raw.err && !absent(raw.err)) {
    // Held by another program or an I/O error: starting from an empty object would write this
    // one change over every other setting. Give it a moment, then refuse the change.
    platform::pause(REREAD_PAUSE);
    raw = _read_config_raw();
    if (raw.err && !absent(raw.err)) {
      _warn("config.json could not be read for a change; the change was refused",
            {{"errno", raw.err}});
      throw core::Refusal(std::string(FILE_BUSY));
    }
  }
  t_read_failed = false;
  return raw.config ? std::move(*raw.config) : Config{};
}

std::string _text(std::string_view name, std::string_view dflt) noexcept {
  try {
    Config c = read_config();
    const json::Value* v = c.find(name);
    if (!v || v->is_null()) return std::string(dflt);
    if (v->is_string()) return v->as_string();
    bool first;
    {
      std::lock_guard g(said().mu);
      first = said().keys.emplace(name).second;
    }
    if (first)
      _warn("a setting in config.json is not text; the default is used",
            {{"setting", std::string(name)}, {"kind", kind_name(*v)}});
    return std::string(dflt);
  } catch (...) {
    return std::string(dflt);
  }
}

void _set_aside_unreadable() {
  std::lock_guard g(_config_lock());
  RawConfig raw = _read_config_raw();
  if (raw.err || raw.config) return;
  const std::string path = config_file();
  std::string aside = path + ".bad";
  // The first broken file is never written over; later ones get time-stamped names.
  if (platform::what_is(aside, false).kind != platform::Kind::None) aside = path + ".bad-" + std::to_string(static_cast<long long>(std::time(nullptr)));
  if (int err = platform::rename_noreplace(path, aside)) throw core::OsError::from_errno(err, path, aside);
  _warn("config.json could not be read; it was kept aside and a new one started", {{"kept", base_name(aside)}});
}

void write_config(const Config& config) {
  std::lock_guard g(_config_lock());
  if (t_read_failed) {
    t_read_failed = false;
    _warn("config.json could not be read before this change; the change was refused", {});
    throw core::Refusal(std::string(FILE_BUSY));
  }
  // Settings may hold a proxy's login; the folder also holds the account's session.
  ensure_profile();
  _set_aside_unreadable();
  write_aside(config_file(), json::dump_pretty(json::Value(config)), 0600);
}

void change_config(const std::function<void(Config&)>& change) {
  std::lock_guard g(_config_lock());
  Config c = read_config_for_change();
  change(c);
  write_config(c);
}

}  // namespace pelorin::paths
