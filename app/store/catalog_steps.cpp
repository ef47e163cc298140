// The remembered price steps: price-steps.json in the store folder and the in-process map.
//
// Invariants of the map: entries are only added, never removed; a symbol's non-zero step never
// changes; every step that came from the file is finite and above 0.

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include "core/utf8.hpp"
#include "core/json.hpp"
#include "log/log.hpp"
#include "platform/fs.hpp"
#include "settings/paths.hpp"
#include "store/catalog.hpp"
#include "store/catalog_internal.hpp"

namespace pelorin::catalog {
namespace {

constexpr const char* STEPS_NAME = "price-steps.json";

// The in-process map with its own short lock: each lookup, insertion and copy is atomic.
struct StepMap {
  std::mutex m;
  Steps order;
  std::unordered_map<std::string, size_t> at;
  std::string file;  // the path as last loaded
  StepsStat seen{{}, {}, {}, true};
  uint64_t version = 0;  // counts every change of the map
};

StepMap& steps() {
  static StepMap& s = *new StepMap;
  return s;
}

// Serialises settlements in this process, from the re-read of the file to the end of the write.
std::recursive_mutex& steps_lock() {
  static std::recursive_mutex& m = *new std::recursive_mutex;
  return m;
}

std::optional<double> map_get(const std::string& symbol) {
  auto& s = steps();
  std::lock_guard g(s.m);
  auto it = s.at.find(symbol);
  if (it == s.at.end()) return std::nullopt;
  return s.order[it->second].second;
}

void map_set(const std::string& symbol, double step, bool replace) {
  auto& s = steps();
  std::lock_guard g(s.m);
  auto it = s.at.find(symbol);
  if (it != s.at.end()) {
    // A settled non-zero step is never replaced.
    if (replace && s.order[it->second].second == 0 && step != 0) {
      s.order[it->second].second = step;
      ++s.version;
    }
    return;
  }
  s.at.emplace(symbol, s.order.size());
  s.order.emplace_back(symbol, step);
  ++s.version;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}


// A text that reads as a number by its characters: blanks around it, an optional sign, a decimal
// or exponent form, or inf / infinity / nan in any case.
std::optional<double> number_text(std::string_view t) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  bool neg = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    neg = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  std::string low;
  for (char c : t) low += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (low == "inf" || low == "infinity") return neg ? -INFINITY : INFINITY;
  if (low == "nan") return NAN;
  if (!(std::isdigit((unsigned char)t.front()) || t.front() == '.')) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (end != t.data() + t.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large reads as infinity and too small as zero, as a float conversion does.
    v = low.find("e-") != std::string::npos ? 0.0 : INFINITY;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

// One member's value as a double; nullopt for a value that does not convert (which discards the
// whole file).
std::optional<double> convert(const json::Value& v) {
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  if (v.is_number()) return v.as_double();
  if (v.is_string()) return number_text(v.as_string());
  return std::nullopt;
}

// Moves a file that did not load out of the way so the write after it keeps it for a person.
// Answers whether the way is clear.
bool set_aside(const std::string& path) {
  std::string aside = path + ".bad";
  if (platform::what_is(aside, false).kind != platform::Kind::None)
    aside.append("-").append(std::to_string(std::time(nullptr)));
  if (int err = platform::rename_replace(path, aside)) {
    log::warn("catalog", "the price steps file did not load and could not be set aside; nothing was written",
              {{"path", path}, {"error", std::string(std::strerror(err))}});
    return false;
  }
  log::warn("catalog", "the price steps file did not load; it was set aside", {{"path", path}, {"aside", aside}});
  return true;
}

// Cross-process exclusion of settlements: an open-file-description lock on byte 0 of a lock file
// beside price-steps.json, waited for. OFD locks belong to this descriptor alone, so another
// thread closing some other descriptor of the file cannot drop it (classic F_SETLK locks can).
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    if ((err_ = file_.open(path, platform::Access::Update))) return;
    if ((err_ = file_.wait_lock(0, 1))) file_.close();
  }
  // Closing the description releases its lock.
  bool held() const { return file_.is_open(); }
  int err() const { return err_; }

 private:
  platform::File file_;
  int err_ = 0;
};

}  // namespace

std::string _steps_path() {
  try {
    std::string dir = paths::data_dir();
    return dir.empty() || dir.back() == '/' ? dir + STEPS_NAME : dir + "/" + STEPS_NAME;
  } catch (...) {
    return STEPS_NAME;
  }
}

ReadSteps _read_steps(const std::string& path) noexcept {
  ReadSteps out;
  try {
    platform::File f;
    if (int e = f.open(path, platform::Access::Read)) {
      out.exists = e != ENOENT && e != ENOTDIR;
      out.ok = !out.exists;
      return out;
    }
    out.exists = true;
    std::string text;
    if (f.read_all(text) != 0) {
      out.ok = false;
      return out;
    }
    f.close();
    out.ok = false;
    if (!core::utf8::valid(text)) return out;
    json::Value doc = json::parse(text);
    if (!doc.is_object()) return out;
    Steps got;
    std::unordered_map<std::string, size_t> at;
    for (const auto& [key, value] : doc.as_object()) {
      auto v = convert(value);
      if (!v) return out;  // one value that does not convert discards the whole file
      if (!std::isfinite(*v) || *v <= 0) continue;
      std::string sym = upper(key);
      auto it = at.find(sym);
      if (it != at.end()) {
        got[it->second].second = *v;  // the later of two equal keys wins
      } else {
        at.emplace(sym, got.size());
        got.emplace_back(std::move(sym), *v);
      }
    }
    out.steps = std::move(got);
    out.ok = true;
  } catch (...) {
    out.steps.clear();
    out.ok = false;
  }
  return out;
}

Steps _read_steps_file(const std::string& path) noexcept {
  auto r = _read_steps(path);
  if (!r.ok) return {};
  return std::move(r.steps);
}

StepsStat _stat_steps(const std::string& path) noexcept {
  StepsStat s;
  try {
    s.path = path;
    platform::PathInfo info = platform::what_is(path);
    if (info.kind != platform::Kind::None) {
      s.mtime_ns = info.mtime_ns;
      s.size = uint64_t(info.size);
    }
  } catch (...) {
  }
  return s;
}

std::string _steps_text(const Steps& list) {
  json::Object o;
  o.reserve(list.size());
  for (const auto& [sym, step] : list) o.set(sym, json::Value(step));
  return json::dump_line(json::Value(std::move(o)));
}

Steps _steps_snapshot() {
  auto& s = steps();
  std::lock_guard g(s.m);
  return s.order;
}

void _reset_steps_for_test() {
  auto& s = steps();
  std::lock_guard g(s.m);
  s.order.clear();
  s.at.clear();
  s.file.clear();
  s.seen = StepsStat{{}, {}, {}, true};
  ++s.version;
}

uint64_t steps_version() noexcept {
  auto& s = steps();
  std::lock_guard g(s.m);
  return s.version;
}

std::optional<double> remembered_step(std::string_view symbol) { return map_get(upper(symbol)); }

void load_steps() noexcept {
  try {
    std::string path = _steps_path();
    // The stat comes before the read: a write landing in between counts as a change next time.
    StepsStat seen = _stat_steps(path);
    {
      auto& s = steps();
      std::lock_guard g(s.m);
      s.file = path;
      s.seen = seen;
    }
    for (const auto& [sym, step] : _read_steps_file(path)) map_set(sym, step, false);
  } catch (...) {
  }
}

bool refresh_steps() noexcept {
  try {
    StepsStat now = _stat_steps(_steps_path());
    {
      auto& s = steps();
      std::lock_guard g(s.m);
      if (now == s.seen) return false;
    }
    load_steps();
    return true;
  } catch (...) {
    return false;
  }
}

void remember_step(std::string_view symbol_in, double point) {
  std::string symbol = upper(symbol_in);
  std::lock_guard hold(steps_lock());
  std::string path;
  {
    auto& s = steps();
    std::lock_guard g(s.m);
    path = s.file;
  }
  if (path.empty()) path = _steps_path();

  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
  const int folder_err = folder.empty() ? 0 : paths::make_folder(folder, 0700);
  FileLock across(path + ".lock");

  ReadSteps disk = _read_steps(path);
  std::optional<double> in_map = map_get(symbol);
  std::optional<double> in_file;
  for (const auto& [sym, step] : disk.steps)
    if (sym == symbol) in_file = step;

  std::optional<double> held = (in_map && *in_map != 0) ? in_map : in_file;
  if (held && *held != point) {
    log::warn("catalog", "a different price step was offered and refused",
              {{"symbol", symbol}, {"kept", *held}, {"offered", point}});
    map_set(symbol, *held, true);
    return;
  }
  if (in_map && in_file && *in_map == point && *in_file == point) return;

  // A file that is there but did not load is never written over: its steps would be lost and a
  // later download could settle a different step beside bars already stored in the old one.
  if (disk.exists && !disk.ok) {
    map_set(symbol, point, true);
    if (!set_aside(path)) return;
  } else {
    map_set(symbol, point, true);
  }
  for (const auto& [sym, step] : disk.steps) map_set(sym, step, false);

  // The step stays settled in this process for the rest of the run; the next settlement writes
  // the whole map again. Without the lock another process's settlement could be written over.
  auto unwritten = [&](const std::string& why) {
    log::warn("catalog", "the price steps file could not be written; the step holds for this run only",
              {{"path", path}, {"error", why}});
  };
  try {
    if (folder_err) throw core::OsError::from_errno(folder_err, folder);
    if (!across.held()) throw core::OsError::from_errno(across.err(), path + ".lock");
    paths::write_aside(path, _steps_text(_steps_snapshot()), 0644);
  } catch (const core::OsError& e) {
    unwritten(e.what());
  } catch (const std::system_error& e) {
    unwritten(e.what());
  }
}

}  // namespace pelorin::catalog
