// The web-view runtime errand: the policy (wanted, due, one try, the tidy) and the mechanics (the
// record, the addresses, the verified download and the silent install).
#include "update/runtime.hpp"

#include <signal.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "build_config.hpp"
#include "core/errors.hpp"
#include "core/thread.hpp"
#include "platform/fs.hpp"
#include "platform/spawn.hpp"
#include "settings/paths.hpp"
#include "sources/net.hpp"
#include "update/runtime_internal.hpp"
#include "update/update.hpp"
#include "window/window.hpp"

namespace pelorin::runtime {

namespace {

// Allocated once and never deleted, like the other statics here, so an errand thread still running
// while the process exits can't meet a destroyed lock.
std::mutex& machine_lock() {
  static std::mutex& m = *new std::mutex;
  return m;
}
Machine& machine_seam() {
  static Machine& m = *new Machine;
  return m;
}
// Hands out a copy, so callers run its functions after the lock is released and a slow one holds
// nobody up.
Machine machine() {
  std::lock_guard g(machine_lock());
  return machine_seam();
}
std::mutex& record_lock() {
  static std::mutex& m = *new std::mutex;
  return m;
}
std::atomic<bool>& thread_started() {
  static auto& b = *new std::atomic<bool>(false);
  return b;
}

std::string runtime_version() {
  Machine m = machine();
  return m.runtime_version ? m.runtime_version() : window::runtime_version();
}
bool has_dotnet() {
  Machine m = machine();
  return m.has_dotnet ? m.has_dotnet() : window::has_dotnet();
}
double now() {
  Machine m = machine();
  if (m.now) return m.now();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string root_file(std::string_view name) { return paths::root() + "/" + std::string(name); }

// A count or a time of the record; an unreadable one reads as 0 rather than stopping the errand
// for good.
double number_of(const json::Object& r, std::string_view key) {
  const json::Value* v = r.find(key);
  // A missing key, true or false, text and null all end up as 0, which due() treats as no tries
  // yet and a last try long ago.
  if (!v || v->is_bool()) return 0;
  if (v->is_number()) return v->as_double();
  return 0;
}

bool switched_off() {
  json::Object c = paths::read_config();
  const json::Value* v = c.find("runtime_fetch");
  // Only a literal false switches the errand off; a missing key or a value of another type leaves
  // it on.
  return v && v->is_bool() && !v->as_bool();
}

int64_t size_of(const std::string& path) {
  platform::PathInfo i = platform::what_is(path);
  // A file that isn't there counts as empty, and so does a folder; any other failure throws.
  if (i.err == ENOENT) return 0;
  if (i.err) throw core::OsError::from_errno(i.err, path);
  return i.kind == platform::Kind::File ? i.size : 0;
}

void move_into_place(const std::string& from, const std::string& to) {
  if (int err = platform::rename_replace(from, to)) throw core::OsError::from_errno(err, from, to);
}

}  // namespace

void _set_machine(Machine m) {
  std::lock_guard g(machine_lock());
  machine_seam() = std::move(m);
}
bool _thread_started() noexcept { return thread_started().load(); }

int64_t SIZE() noexcept {
  Machine m = machine();
  if (m.size) return *m.size;
  std::string_view s = build::RUNTIME_SIZE;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be one positive number. Something like "12a" gives 0, and fetch() then
  // stops before touching the disk.
  return ec == std::errc() && p == s.data() + s.size() && n > 0 ? n : 0;
}

std::string SHA256() {
  Machine m = machine();
  return m.sha256 ? *m.sha256 : std::string(build::RUNTIME_SHA256);
}

// ---- the record ---------------------------------------------------------------------------------

std::string _record_path() { return root_file(RECORD); }

// A missing file, broken JSON and a value that is no object all read as an empty record, which
// makes the errand due.
json::Object _record() noexcept {
  try {
    platform::ReadResult r = platform::read_file(_record_path());
    if (r.err) return {};
    json::Value v = json::parse(r.bytes);
    return v.is_object() ? std::move(v.as_object()) : json::Object{};
  } catch (...) {
    return {};
  }
}

void _remember(const json::Object& fields) {
  // Held across the read, the merge and the write; otherwise two callers could start from the same
  // old record and one would lose the other's fields. _record() takes no lock itself, so calling
  // it here can't deadlock.
  std::lock_guard g(record_lock());
  json::Object r = _record();
  for (const auto& [k, v] : fields) r.set(k, v);
  try {
    if (paths::make_folder(paths::root(), 0700) != 0) return;
    // What a write killed before its move left here; the root's other files are no business of this.
    paths::sweep_asides(paths::root(), paths::only_names({std::string(RECORD)}));
    paths::write_aside(_record_path(), json::dump_pretty(r, true));
  } catch (const std::system_error&) {
  } catch (const core::OsError&) {
    // A record that cannot be written leaves the try uncounted; the next run is due again.
  }
}

// ---- policy -------------------------------------------------------------------------------------

bool wanted() {
  if (switched_off()) return false;
  if (!runtime_version().empty()) return false;
  return has_dotnet();
}

bool due() {
  json::Object r = _record();
  if (const json::Value* d = r.find("done"); d && d->is_bool() && d->as_bool()) return false;
  if (number_of(r, "tries") >= GIVE_UP_AFTER) return false;
  double last = number_of(r, "last"), t = now();
  // A last try in the future means the clock was set back, and counts as due rather than blocking
  // until the clock catches up. Otherwise more than a day must have passed: with last 1000000, a
  // now of 1086400 is too early and 1086401 is due.
  return last > t || t - last > RETRY_AFTER;
}

void tidy() {
  json::Object r = _record();
  const json::Value* d = r.find("done");
  // Merely waiting for the next day is not over: ensure() also calls this between tries, and the
  // files must then stay so a later try can continue or reuse them.
  bool over = (d && d->is_bool() && d->as_bool()) || number_of(r, "tries") >= GIVE_UP_AFTER || switched_off() ||
              !runtime_version().empty();
  if (!over) return;
  _scrap(root_file(std::string(NAME) + ".part"));
  _scrap(root_file(NAME));
}

void ensure_later(int delay) {
  if (!wanted()) {
    try {
      tidy();
    } catch (...) {
    }
    return;
  }
  // The exchange tests and sets in one step, and nothing resets the flag, so of several calls just
  // one gets to start the thread.
  if (thread_started().exchange(true)) return;
  core::start_thread("runtime-errand", [delay] {
    std::this_thread::sleep_for(std::chrono::seconds(delay));
    try {
      ensure();
    } catch (...) {
      // Nothing of the errand is ever reported: the record is its only account.
    }
  });
}

bool ensure() {
  // Asked again here because the runtime or the setting may have changed during the delay.
  if (!(wanted() && due())) {
    tidy();
    return false;
  }
  // Counted before anything is fetched, so a try counts whatever becomes of it.
  int64_t tries = static_cast<int64_t>(number_of(_record(), "tries"));
  // With 7 tries recorded this writes 8, and due() refuses from then on unless the record is lost.
  _remember({{"last", now()}, {"tries", tries + 1}});
  try {
    std::string installer = fetch();
    if (installer.empty()) return false;
    if (!install(installer)) return false;
    // From here due() stays false even if the runtime is later removed. The merge only sets
    // fields, so a why from an earlier try remains.
    _remember({{"done", true}, {"version", runtime_version()}});
    return true;
  } catch (const std::exception& e) {
    std::string why = core::kind_of(e) + ": " + e.what();
    if (auto* f = dynamic_cast<const core::Failure*>(&e))
      why += " (at " + std::string(f->where().file_name()) + ":" + std::to_string(f->where().line()) + ")";
    // The tail is kept because the source position stands at the end. Of 1000 bytes, the last 800
    // remain; the cut may fall inside a UTF-8 character, so the loop below drops leading
    // continuation bytes.
    auto cps = why.size() > 800 ? why.substr(why.size() - 800) : why;
    while (!cps.empty() && (static_cast<unsigned char>(cps[0]) & 0xC0) == 0x80) cps.erase(0, 1);
    _remember({{"why", cps}});
    return false;
  }
}

// ---- mechanics ----------------------------------------------------------------------------------

std::vector<std::string> sources() {
  Machine m = machine();
  if (m.sources) return *m.sources;
  std::vector<std::string> out;
  constexpr std::string_view MARK = "/releases/download/";
  // The order here is the order fetch() tries. A base ending in /releases/download/v5/ loses its
  // slash, has v5 replaced by the release tag, and then gets the installer's name.
  for (const auto& e : paths::baked_mirrors()) {
    std::string base = e.url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // A code-hosting release keeps the installer on a release of its own.
    if (auto at = base.find(MARK); at != std::string::npos) base = base.substr(0, at + MARK.size()) + std::string(RELEASE_TAG);
    out.push_back(base + "/" + std::string(NAME));
  }
  return out;
}

void _scrap(const std::string& path) noexcept {
  try {
    platform::remove_file(path);
  } catch (...) {
  }
}

std::string fetch(const std::string& where_in) {
  const int64_t size = SIZE();
  const std::string sha = SHA256();
  // A build that pins no installer never downloads one: an unpinned file would be run unchecked.
  if (size <= 0 || sha.size() != 64) return "";
  std::string where = where_in.empty() ? root_file(std::string(NAME) + ".part") : where_in;
  std::string folder = where.substr(0, where.rfind('/'));
  if (int err = platform::make_dirs(folder, 0700)) throw core::OsError::from_errno(err, folder);
  // The last 5 characters are ".part". A path without that ending is both the download target and
  // the final name.
  std::string final_path = where.ends_with(".part") ? where.substr(0, where.size() - 5) : where;

  int64_t held = 0;
  try {
    held = size_of(where);
  } catch (...) {
    held = 0;
  }
  if (held >= size) {
    // A full-length part can be left by a run that stopped before the move, so it is checked and
    // used without a download. One that is too long or has the wrong digest can't be continued and
    // goes.
    if (held == size && update::_digest(where) == sha) {
      move_into_place(where, final_path);
      return final_path;
    }
    _scrap(where);
    held = 0;
  } else if (held == 0 && final_path != where && platform::is_file(final_path)) {
    // An installer kept from a try whose install failed is used again, but only after its size and
    // digest are checked anew.
    if (size_of(final_path) == size && update::_digest(final_path) == sha) return final_path;
    _scrap(final_path);
  }

  Machine m = machine();
  int64_t free = 0;
  bool known = m.free_space ? m.free_space(folder, free) : platform::free_space(folder, free) == 0;
  // Only the missing bytes need room: with 150 MB of 200 MB held, that is 50 MB plus the spare. If
  // free space can't be read, the download goes ahead.
  if (known && free < size - held + ROOM_TO_SPARE) {
    _remember({{"why", std::string(NO_ROOM_SAID)}});
    return "";
  }
  for (const std::string& url : sources()) {
    try {
      sources::net::DownloadOptions o;
      o.timeout = 180;
      o.resume = true;
      o.most = static_cast<uint64_t>(size);
      sources::net::download(url, where, o);
    } catch (...) {
      continue;  // the part stays, so the next source continues it
    }
    // A bad file is deleted before moving on, since the next source would otherwise resume on top
    // of wrong bytes.
    if (size_of(where) != size || update::_digest(where) != sha) {
      _scrap(where);
      continue;
    }
    move_into_place(where, final_path);
    return final_path;
  }
  return "";
}

bool install(const std::string& installer) noexcept {
  try {
    Machine m = machine();
    // Verified against the pinned digest; this platform runs only files marked so.
    if (platform::set_mode(installer, 0700)) return false;
    platform::SpawnOptions o;
    o.quiet = true;
    platform::Process p = platform::spawn({installer, "/silent", "/install"}, o);
    // A steady clock keeps the limit true when the system time is changed meanwhile.
    auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(m.install_limit);
    while (!p.exited()) {
      if (std::chrono::steady_clock::now() >= limit) {
        ::kill(p.pid(), SIGKILL);
        // Collects the killed child so it doesn't linger as a zombie.
        p.wait();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The exit code is not looked at: only the runtime's presence afterwards tells.
    if (runtime_version().empty()) return false;
    _scrap(installer);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace pelorin::runtime
