// Run files: names, locks, the strict reading, saving, opening and deleting.
#include "runs/sessionfiles.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>

#include "core/errors.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "log/log.hpp"
#include "platform/fs.hpp"
#include "runs/sessionfiles_internal.hpp"
#include "settings/paths.hpp"

namespace pelorin::sessionfiles {
namespace {

constexpr size_t STEM_BYTES_MOST = 245;
constexpr uint64_t LEAST_COUNTED = 4096;  // a run's least share of a room limit
constexpr int INT_DIGITS_MOST = 16;

std::string absolute(const std::string& p) {
  std::error_code ec;
  std::filesystem::path a = std::filesystem::absolute(p, ec);
  return (ec ? std::filesystem::path(p) : a).lexically_normal().string();
}

std::string base_name(const std::string& path) {
  size_t s = path.rfind('/');
  return s == std::string::npos ? path : path.substr(s + 1);
}

std::string text_of(const json::Value* v) {
  if (!v || v->is_null()) return {};
  if (v->is_string()) return v->as_string();
  return json::dump_line(*v, true);
}

// The 30 device names: CON PRN AUX NUL, COM and LPT with 0-9 or a superscript one to three.
bool device(const std::vector<char32_t>& stem) {
  std::u32string up;
  for (char32_t c : stem) up += core::unicode::upper_one(c);
  for (const char32_t* d : {U"CON", U"PRN", U"AUX", U"NUL"})
    if (up == d) return true;
  if (up.size() != 4) return false;
  std::u32string head = up.substr(0, 3);
  if (head != U"COM" && head != U"LPT") return false;
  char32_t last = up[3];
  return (last >= '0' && last <= '9') || last == 0xB9 || last == 0xB2 || last == 0xB3;
}

size_t code_point_count(std::string_view s) { return core::unicode::code_points(s).size(); }

}  // namespace

// ---- where runs live and what they are called ----

std::string _where(const Folder& folder) { return folder ? *folder : paths::sessions_dir(); }

namespace {
// The cleaned stem of a name, or the refusal; the folder plays no part.
std::string stem_of(const std::string& name) {
  std::vector<char32_t> kept;
  for (char32_t c : core::unicode::code_points(name))
    if (c == ' ' || c == '_' || c == '-' || core::unicode::letter_or_number(c)) kept.push_back(c);
  size_t a = 0, b = kept.size();
  while (a < b && kept[a] == ' ') ++a;
  while (b > a && kept[b - 1] == ' ') --b;
  std::vector<char32_t> stem(kept.begin() + long(a), kept.begin() + long(b));
  if (stem.empty()) throw core::Refusal(std::string(NO_NAME));
  std::string text = core::unicode::to_utf8(stem);
  if (stem.size() > NAME_MOST || text.size() > STEM_BYTES_MOST) throw core::Refusal(std::string(TOO_LONG));
  if (device(stem)) throw core::Refusal(std::string(DEVICE_NAME));
  return text;
}
}  // namespace

std::string _session_file(const std::string& name, const Folder& folder) {
  return _join(_where(folder), stem_of(name) + ".json");
}

// Asked once per listed file: the stem alone decides, so the folder is not looked up each time.
bool _own_name(const std::string& f, const Folder& folder) {
  (void)folder;
  if (!_ends_with_json(f)) return false;
  try {
    return stem_of(f.substr(0, f.size() - 5)) + ".json" == f;
  } catch (const core::Refusal&) {
    return false;
  }
}

std::string _fold(std::string_view name) {
  std::vector<char32_t> cps = core::unicode::code_points(name);
  for (char32_t& c : cps) c = core::unicode::upper_one(c);
  return core::unicode::to_utf8(cps);
}

std::string _same_run(const std::string& path, const Folder& folder) {
  const std::string f = base_name(path);
  platform::Listing l = platform::list_dir(_where(folder));
  if (l.err) return path;
  std::vector<std::string> names = _names_in(l);
  if (std::find(names.begin(), names.end(), f) != names.end()) return path;
  // Byte order of UTF-8 is code-point order.
  std::sort(names.begin(), names.end());
  const std::string want = _fold(f);
  for (const std::string& n : names)
    if (_ends_with_json(n) && _fold(n) == want && _own_name(n, folder)) return _join(_where(folder), n);
  return path;
}

std::mutex& _lock_for(const std::string& path) {
  // Invariant: one lock per absolute path for the life of the process; never destroyed, since
  // request threads may still hold one at exit.
  static std::mutex& registry_lock = *new std::mutex;
  static auto& registry = *new std::map<std::string, std::unique_ptr<std::mutex>>;
  const std::string key = absolute(path);
  std::lock_guard g(registry_lock);
  auto& slot = registry[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// ---- strict numbers and the run's shape ----

bool _strict(const json::Value& root) noexcept {
  std::vector<const json::Value*> stack{&root};
  while (!stack.empty()) {
    const json::Value* v = stack.back();
    stack.pop_back();
    switch (v->type()) {
      case json::Type::Double:
        if (!std::isfinite(v->as_double())) return false;
        break;
      case json::Type::BigInt: return false;  // beyond 64 bits: far past 16 digits
      case json::Type::Int: {
        int64_t i = v->as_int();
        uint64_t m = i < 0 ? uint64_t(0) - uint64_t(i) : uint64_t(i);
        if (m >= 10000000000000000ULL) return false;  // 17 digits or more
        break;
      }
      case json::Type::Array:
        for (const auto& e : v->as_array()) stack.push_back(&e);
        break;
      case json::Type::Object:
        for (const auto& [k, e] : v->as_object()) stack.push_back(&e);
        break;
      default: break;
    }
  }
  return true;
}
static_assert(INT_DIGITS_MOST == 16);

namespace {
bool empty_like(const json::Value& v) {
  switch (v.type()) {
    case json::Type::Null: return true;
    case json::Type::Bool: return !v.as_bool();
    case json::Type::Int: return v.as_int() == 0;
    case json::Type::Double: return v.as_double() == 0.0;
    case json::Type::String: return v.as_string().empty();
    case json::Type::Array: return v.as_array().empty();
    case json::Type::Object: return v.as_object().empty();
    default: return false;
  }
}
}  // namespace

bool _run_shape(const json::Value& data) noexcept {
  if (!data.is_object()) return false;
  const json::Value* sym = data.get("symbol");
  if (!sym || !sym->is_string() || sym->as_string().empty()) return false;
  const json::Value* acc = data.get("account");
  if (!acc || acc->is_null()) return true;
  if (!acc->is_object()) return false;
  const json::Value* closed = acc->get("closed");
  if (closed && !empty_like(*closed)) {
    if (!closed->is_array()) return false;
    for (const auto& r : closed->as_array())
      if (!r.is_object()) return false;
  }
  const json::Value* settings = acc->get("settings");
  if (settings && !empty_like(*settings) && !settings->is_object()) return false;
  return true;
}

std::mutex& _parsing() {
  static std::mutex& m = *new std::mutex;
  return m;
}

std::optional<json::Value> _read(const std::string& path) {
  std::optional<json::Value> run;
  try {
    // Read as what it is: a FIFO, a device or a link put at the name is refused, never waited on.
    std::lock_guard g(_parsing());
    platform::ReadResult r = platform::read_regular(path, READ_MOST);
    if (!r.err && core::utf8::valid(r.bytes)) {
      json::Value v = json::parse(r.bytes);
      r.bytes = std::string();
      if (_strict(v)) run = std::move(v);
    }
  } catch (...) {
    run.reset();  // not JSON, too deep, out of memory: no run
  }
  if (run && _run_shape(*run)) return run;
  log::warn("sessions", "a saved run could not be read; it was skipped", {{"file", base_name(path)}});
  return std::nullopt;
}

// ---- saving, opening, deleting ----

void _write_run(const std::string& path, const std::string& run_text) {
  std::lock_guard g(_lock_for(path));
  try {
    paths::write_aside(path, run_text);
  } catch (const core::OsError& e) {
    // The move over the run file stayed refused: another program holds it.
    if (e.permission() && !e.filename2().empty()) std::throw_with_nested(core::Refusal(std::string(BUSY)));
    throw;
  }
}

json::Object save_session(const json::Object& body, const Folder& folder, std::optional<uint64_t> room) {
  const std::string dir = _where(folder);
  if (int err = paths::make_folder(dir, 0700)) throw core::OsError::from_errno(err, dir);
  // A save killed between its write and its move left its temporary here, counted against the room.
  // A run file's name may pass the name limit with the temporary's tail added, and was cut.
  paths::sweep_asides(dir, [](std::string_view target, bool cut) { return cut || target.ends_with(".json"); });
  const std::string name = text_of(body.find("name"));
  if (code_point_count(name) > NAME_MOST) throw core::Refusal(std::string(TOO_LONG));
  std::string path = _session_file(name, folder);

  static const json::Value& no_data = *new json::Value(json::Object{});
  const json::Value* data = body.find("data");
  if (!data) data = &no_data;
  if (!data->is_object()) throw core::Refusal(std::string(NOT_READABLE));
  std::string text;
  try {
    text = json::dump_line(*data);
    json::Value back = json::parse(text);
    if (!_strict(back) || !_run_shape(back)) throw core::Refusal(std::string(NOT_READABLE));
  } catch (const core::Refusal&) {
    throw;
  } catch (...) {
    throw core::Refusal(std::string(NOT_READABLE));
  }
  if (text.size() > READ_MOST) throw core::Refusal(std::string(TOO_LARGE));

  std::lock_guard g(_lock_for(dir));
  path = _same_run(path, folder);
  const std::string target = absolute(path);
  auto scan = [&](bool sizes) {
    platform::Listing l = platform::list_dir(dir);
    if (l.err) throw core::OsError::from_errno(l.err, dir);
    std::vector<std::string> names = _names_in(l);
    uint64_t held = 0;
    size_t count = 0;
    for (const std::string& n : names) {
      if (!_ends_with_json(n)) continue;
      const std::string p = _join(dir, n);
      platform::PathInfo st = platform::what_is(p);
      if (st.err || st.kind != platform::Kind::File) continue;
      ++count;
      if (sizes && absolute(p) != target) held += std::max<uint64_t>(uint64_t(st.size), LEAST_COUNTED);
    }
    return std::pair{held, count};
  };
  const size_t most = room && folder ? MOST_SESSIONS : MOST_DESKTOP_SESSIONS;
  auto is_new = [&] {
    platform::PathInfo st = platform::what_is(path);
    return st.err || st.kind != platform::Kind::File;
  };
  if (room) {
    auto [held, count] = scan(true);
    if (held + std::max<uint64_t>(text.size(), LEAST_COUNTED) > *room) throw core::Refusal(std::string(FULL));
    if (is_new() && count >= most) throw core::Refusal(std::string(FULL));
  } else if (is_new()) {
    if (scan(false).second >= most) throw core::Refusal(std::string(FULL));
  }
  _write_run(path, text);
  std::string stem = base_name(path);
  stem.resize(stem.size() - 5);
  return json::Object{{"ok", true}, {"name", stem}};
}

json::Value load_session(const std::string& name, const Folder& folder) {
  // Linux names are case-sensitive: find the run the way a save finds the file it replaces.
  const std::string path = _same_run(_session_file(name, folder), folder);
  platform::PathInfo st = platform::what_is(path);
  if (st.err || st.kind != platform::Kind::File) throw core::FileMissing(path);
  std::optional<json::Value> run = _read(path);
  if (!run) throw core::Refusal(std::string(UNREADABLE_RUN));
  return std::move(*run);
}

uint64_t run_bytes(const std::string& name, const Folder& folder) {
  const std::string path = _same_run(_session_file(name, folder), folder);
  platform::PathInfo st = platform::what_is(path);
  if (st.err || st.kind != platform::Kind::File || st.size < 0) return 0;
  return uint64_t(st.size);
}

json::Object delete_session(const std::string& name, const Folder& folder) {
  const std::string path = _same_run(_session_file(name, folder), folder);
  return json::Object{{"ok", platform::remove_file(path) == 0}};
}

std::vector<std::string> _names_in(const platform::Listing& l) {
  std::vector<std::string> out;
  out.reserve(l.entries.size());
  for (const auto& e : l.entries) out.push_back(e.name);
  return out;
}

bool _ends_with_json(std::string_view f) { return f.size() >= 5 && f.substr(f.size() - 5) == ".json"; }

std::string _join(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace pelorin::sessionfiles
