// Asking the servers: one question under a deadline for its whole answer, the choice between the
// manifests that answer, the keep rule of the remembered manifest, the update check and the
// manifest a download follows.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <sstream>

#include "account/account.hpp"
#include "core/errors.hpp"
#include "core/thread.hpp"
#include "core/unicode.hpp"
#include "log/log.hpp"
#include "settings/version.hpp"
#include "sources/net.hpp"
#include "update/update.hpp"
#include "update/update_internal.hpp"

namespace pelorin::update {

namespace {

// Asks the servers for their manifests and turns the answers into a stored result or a manifest to
// download. A check first tries to answer from the state file; otherwise it walks the own servers,
// then the release host's as a fallback, keeps the best verified manifest and remembers the
// outcome. The download road asks afresh, ignores the stored state and accepts nothing but a newer
// version. Each question runs on its own thread under a deadline, so a stalled server delays the
// walk by a bounded time. The replaceable sources of servers, channel, clock and deadline share
// one mutex.
struct Seams {
  std::mutex m;
  double deadline = 0;
  std::function<Servers()> servers;
  std::function<bool()> early;
  std::function<std::int64_t()> now;
};
Seams& seams() {
  static Seams& s = *new Seams;
  return s;
}
std::atomic<int>& running_questions() {
  static auto& n = *new std::atomic<int>(0);
  return n;
}

// Zero or a negative setting means the default of LOOK_TIMEOUT seconds.
double look_deadline() {
  std::lock_guard g(seams().m);
  return seams().deadline > 0 ? seams().deadline : LOOK_TIMEOUT;
}

Servers servers_now() {
  std::function<Servers()> f;
  {
    std::lock_guard g(seams().m);
    // Copied under the lock and called after it is released, so a slow function, or one that uses
    // a setter here, cannot block or deadlock the others.
    f = seams().servers;
  }
  return f ? f() : paths::mirror_order();
}

std::int64_t now_seconds() {
  std::function<std::int64_t()> f;
  {
    std::lock_guard g(seams().m);
    f = seams().now;
  }
  return f ? f() : static_cast<std::int64_t>(std::time(nullptr));
}

std::string version_of(const json::Object& m) { return _text_at(m, "version"); }

// The fallback is a plain word rather than the address, since these texts end up in the answer of
// a check.
std::string server_name(const paths::MirrorEntry& e) { return e.id.empty() ? "mirror" : e.id; }

// The box one question shares with its thread: written once by the thread, read by the asker
// only after the thread said it was done within the deadline.
struct Box {
  std::mutex m;
  std::condition_variable cv;
  // Guarded by `m` like the two results. The wait tests it as its predicate, so a spurious
  // wake-up, or a thread that finished before the wait began, is handled.
  bool done = false;
  std::string raw;
  std::exception_ptr error;
};

}  // namespace

void _set_look_deadline(double seconds) {
  std::lock_guard g(seams().m);
  seams().deadline = seconds;
}
void _set_servers(std::function<Servers()> servers) {
  std::lock_guard g(seams().m);
  seams().servers = std::move(servers);
}
void _set_early(std::function<bool()> early) {
  std::lock_guard g(seams().m);
  seams().early = std::move(early);
}
void _set_now(std::function<std::int64_t()> now) {
  std::lock_guard g(seams().m);
  seams().now = std::move(now);
}
// Counts fetches in progress, including those whose asker gave up; such a question leaves the
// count only when its fetch ends.
int _questions_running() noexcept { return running_questions().load(); }

// ---- one question -------------------------------------------------------------------------------

std::string _ask(const std::string& url) {
  auto box = std::make_shared<Box>();
  double deadline = look_deadline();
  // Raised before the thread starts, so the thread's own decrement can never come first. If the
  // start fails, the catch below takes it back.
  ++running_questions();
  try {
    // The box is captured as a shared pointer and the address by value, because after a timeout
    // this thread outlives the call and still writes its result.
    core::start_thread("update-manifest", [box, url] {
      std::string raw;
      std::exception_ptr error;
      try {
        sources::net::FetchOptions o;
        o.timeout = LOOK_TIMEOUT;
        o.attempts = 1;
        // Both ends of a byte range are included, so the last wanted byte is 262144 - 1 = 262143.
        // A server may ignore the header, hence the limit in `most` as well.
        o.headers = {{"Range", "bytes=0-" + std::to_string(MANIFEST_MOST - 1)}};
        o.most = MANIFEST_MOST;
        raw = sources::net::fetch(url, o);
      } catch (...) {
        // Kept and carried to the asker: an exception that escaped a thread would end the process.
        error = std::current_exception();
      }
      {
        std::lock_guard g(box->m);
        box->raw = std::move(raw);
        box->error = error;
        box->done = true;
      }
      box->cv.notify_all();
      --running_questions();
    });
  } catch (...) {
    --running_questions();
    throw;
  }
  std::unique_lock hold(box->m);
  // The steady clock is used so that a change of the system time neither shortens nor stretches
  // the wait.
  auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(deadline);
  if (!box->cv.wait_until(hold, limit, [&] { return box->done; })) {
    std::ostringstream whole;
    whole << deadline;
    try {
      throw core::Failure("no whole answer in " + whole.str() + " s");
    } catch (...) {
      // Thrown as Offline so that _unreachable treats a slow server like a dead one and its other
      // file is not tried. The seconds waited stay in the nested failure.
      std::throw_with_nested(sources::net::Offline("the mirror did not finish answering in time"));
    }
  }
  if (box->error) std::rethrow_exception(box->error);
  if (box->raw.size() > MANIFEST_MOST) throw core::Refusal("that is far too large to be an update manifest");
  return std::move(box->raw);
}

// ---- choosing -----------------------------------------------------------------------------------

std::int64_t _released(const json::Object& manifest) noexcept {
  try {
    const json::Value* v = manifest.find("released");
    if (!json::truthy(v)) return 0;
    if (v->is_int()) return v->as_int();
    if (v->is_double()) {
      double d = v->as_double();
      if (!(d == d) || d > 9.2e18 || d < -9.2e18) return 0;
      return static_cast<std::int64_t>(d);
    }
    if (v->is_string()) {
      const std::string& s = v->as_string();
      size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
      if (i == s.size()) return 0;
      for (size_t j = i; j < s.size(); ++j)
        if (s[j] < '0' || s[j] > '9') return 0;
      return std::stoll(s);
    }
  } catch (...) {
  }
  return 0;
}

// The higher version wins. At equal versions the general file beats the early one, and within the
// same file the later release time wins. A full tie keeps the current best, so the server asked
// first stays the source.
bool _better(const json::Object& manifest, std::string_view name,
             const std::optional<std::pair<json::Object, std::string>>& best) noexcept {
  try {
    if (!best) return true;
    std::string mine = version_of(manifest), theirs = version_of(best->first);
    if (version::newer(mine, theirs.empty() ? "0.0.0" : theirs)) return true;
    if (mine != theirs) return false;
    if (name != best->second) return name == MANIFEST;
    return _released(manifest) > _released(best->first);
  } catch (...) {
    return false;
  }
}

// True when the remembered manifest must stay: it has a higher version, or the same version with a
// later release time. With both equal it stays if it withdraws this copy and the fresh one does
// not, so a server that lags behind cannot undo a withdrawal. For example, held 2.0.0 survives a
// fresh 1.9.0.
bool _keeps(const json::Value* held, const json::Object& fresh) noexcept {
  try {
    if (!held || !held->is_object()) return false;
    const json::Object& h = held->as_object();
    std::string hv = version_of(h), fv = version_of(fresh);
    if (hv.empty()) return false;
    if (version::newer(hv, fv.empty() ? "0.0.0" : fv)) return true;
    if (hv != fv) return false;
    std::int64_t hr = _released(h), fr = _released(fresh);
    if (hr != fr) return hr > fr;
    return _is_blocked(h) && !_is_blocked(fresh);
  } catch (...) {
    return false;
  }
}

json::Object& _remember_manifest(json::Object& fields, const json::Object& held, const json::Object& manifest,
                                 const std::string& base) {
  if (!_keeps(held.find("manifest"), manifest)) {
    // The two are set together or not at all, because standing builds an address from both and a
    // manifest paired with another server's address could point to nothing. When the old one is
    // kept, `fields` leaves both out and the merge preserves them.
    fields.set("manifest", manifest);
    fields.set("manifest_from", base);
  }
  return fields;
}

// Gives the last good answer for use when the servers fail, or {} if there is none or it was asked
// for the other channel. What depends on the running version is computed again, as this copy may
// have been updated since.
json::Object _known_offer(const json::Object& held, bool early) {
  const json::Value* last = held.find("last");
  if (!last || !last->is_object()) return {};
  json::Object known = last->as_object();
  const json::Value* ok = known.find("ok");
  std::string v = _text_at(known, "version");
  if (!ok || !ok->is_bool() || !ok->as_bool() || v.empty()) return {};
  if (json::truthy(held.find("asked_early")) != early) return {};
  known.set("newer", version::newer(v));
  known.set("current", std::string(version::VERSION));
  return known;
}

bool on_early_channel() noexcept {
  try {
    std::function<bool()> f;
    {
      std::lock_guard g(seams().m);
      f = seams().early;
    }
    return f ? f() : account::is_early();
  } catch (...) {
    // When the channel cannot be determined, the copy follows the one for everyone.
    return false;
  }
}

// ---- the check ----------------------------------------------------------------------------------

namespace {

struct Best {
  json::Object manifest;
  paths::MirrorEntry from;
  std::string file;
};

std::optional<std::pair<json::Object, std::string>> as_pair(const std::optional<Best>& b) {
  if (!b) return std::nullopt;
  return std::make_pair(b->manifest, b->file);
}

// Asks the files of one server; `problems` gains the texts of what failed.
void ask_server(const paths::MirrorEntry& e, bool early, bool release_road, std::optional<Best>& best,
                std::vector<std::string>& problems) {
  std::string base = _without_slashes(e.url);
  for (const std::string& file : manifests_for(early)) {
    try {
      json::Object m = open_manifest(_ask(base + "/" + file));
      // `m` is moved only after _better has compared it; the old best is passed as a copy.
      if (_better(m, file, as_pair(best))) best = Best{std::move(m), e, file};
    } catch (...) {
      std::exception_ptr f = std::current_exception();
      if (_unreachable(f)) {
        problems.push_back(server_name(e) + ": did not answer");
        // Asking the second file could cost another full deadline, so the server is given up after
        // the first.
        return;  // a server out of reach costs one file
      }
      if (file != MANIFEST && _missing(f)) continue;  // not publishing the early file is no problem
      std::string words = _said(f, base, file);
      if (release_road)
        problems.push_back(server_name(e) + (file == EARLY_MANIFEST ? " " + file : std::string()) + ": " + words);
      else
        problems.push_back(server_name(e) + " " + file + ": " + words);
    }
  }
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

}  // namespace

// Returns an object in every case; `ok` tells whether an answer exists, `cached` whether it came
// from memory, and `not_now` marks an older answer given because this attempt failed.
json::Object check(bool force, bool at_startup) noexcept {
  const std::string current(version::VERSION);
  try {
    std::int64_t now = now_seconds();
    json::Object held = _state();
    json::Object remembered;
    if (const json::Value* l = held.find("last"); l && l->is_object()) remembered = l->as_object();
    // Zero turns memory off and forces a question. The tests that follow can only set it to zero,
    // never lengthen it.
    std::int64_t window = force ? 0 : at_startup ? STARTUP_MINUTES * 60 : CHECK_HOURS * 3600;
    // The stored answer was made by another version of this program. It still serves if its offer
    // is newer than the running version; otherwise it is out of date and the servers are asked.
    if (const json::Value* c = remembered.find("current"); c && !c->is_null() && _text_form(*c) != current) {
      std::string v = _text_at(remembered, "version");
      if (!version::newer(v.empty() ? "0.0.0" : v)) window = 0;
    }
    bool early = on_early_channel();
    // An answer obtained on the other channel does not fit this one, even if it is only minutes
    // old.
    if (!remembered.empty() && json::truthy(held.find("asked_early")) != early) window = 0;
    if (!_text_at(remembered, "version").empty() && _text_at(remembered, "channel") == "early" && !early) window = 0;
    std::int64_t stamp = 0;
    if (const json::Value* c = held.find("checked"); c && c->is_int()) stamp = c->as_int();
    // A stamp in the future, as after the clock was set back, does not count as fresh. At startup
    // the window is 15 * 60 = 900 seconds: stamped at 1000, the answer serves at 1500 but no
    // longer at 1900.
    if (window != 0 && stamp <= now && now < stamp + window) {
      json::Object a = remembered;
      std::string v = _text_at(a, "version");
      if (!v.empty()) {
        a.set("newer", version::newer(v));
        a.set("current", current);
      }
      const json::Value* c = held.find("checked");
      a.set("checked", c ? *c : json::Value(0));
      a.set("cached", true);
      return a;
    }

    std::vector<std::string> problems;
    Servers servers = servers_now();
    std::optional<Best> best;
    auto newer_found = [&] { return best && version::newer(version_of(best->manifest)); };
    for (const auto& e : update_order(servers)) {
      ask_server(e, early, false, best, problems);
      // Stops at the first server with something newer. A server that offers only the running
      // version may lag behind, so the next is still asked.
      if (newer_found()) break;
    }
    // The release host is a fallback for when no own server gave a usable manifest. An own server
    // that answered with nothing newer is enough to skip it.
    if (!best && !problems.empty())
      for (const auto& e : checkin_order(servers)) {
        ask_server(e, early, true, best, problems);
        if (newer_found()) break;
      }

    if (best) {
      const json::Object& m = best->manifest;
      std::string v = version_of(m);
      std::string inst;
      if (const json::Value* i = m.find("installer"); i && i->is_object()) inst = _text_at(i->as_object(), "as");
      json::Object a{{"ok", true},
                     {"version", v},
                     {"channel", best->file == EARLY_MANIFEST ? "early" : "everyone"},
                     {"installer", inst},
                     {"url", where_to_get_it(m, best->from.url)},
                     {"installer_bytes", _installer_bytes(m)},
                     {"current", current},
                     {"newer", version::newer(v)},
                     {"notes", _text_at(m, "notes")},
                     {"notes_fa", _text_at(m, "notes_fa")},
                     {"released", _released(m)},
                     {"from", best->from.id}};
      // Another server may have failed although this one answered; the check still succeeds and
      // carries the trouble along.
      if (!problems.empty()) {
        a.set("problem", joined(problems));
        log::warn("update", "a mirror served something wrong on the way", {{"said", joined(problems)}});
      }
      // `last` takes its copy of the answer before `checked` and `cached` are added. Those
      // describe this call only, and a later cached answer takes its stamp from the top-level
      // member.
      json::Object fields{{"checked", now}, {"succeeded", now}, {"last", a}, {"asked_early", early}};
      // `last` always becomes the new answer, while the remembered manifest changes only if _keeps
      // allows it, so the two may come from different releases.
      _remember(_remember_manifest(fields, held, m, best->from.url));
      a.set("checked", now);
      a.set("cached", false);
      return a;
    }

    std::string problem = servers.empty() ? "no mirror is set" : joined(problems);
    json::Object a{{"ok", false}, {"newer", false}, {"current", current}, {"problem", problem},
                   {"tried", static_cast<int64_t>(problems.size())}};
    json::Object known = _known_offer(held, early);
    // With no earlier good answer to protect, the failure itself is stored as `last`. The stamp is
    // stored too, so within the window the next check repeats this answer instead of asking again.
    if (known.empty()) {
      _remember({{"checked", now}, {"last", a}, {"asked_early", early}});
      a.set("checked", now);
      a.set("cached", false);
      return a;
    }
    // `last` is left out on purpose of the merge: the good offer stays in the file and the failure
    // goes beside it. `succeeded` stays as well, so the remembered manifest keeps counting for
    // standing.
    _remember({{"checked", now}, {"asked_early", early}, {"failed_at", now}, {"failure", problem}});
    known.set("not_now", true);
    known.set("problem", problem);
    known.set("tried", static_cast<int64_t>(problems.size()));
    known.set("checked", now);
    known.set("cached", false);
    return known;
  } catch (...) {
    try {
      return {{"ok", false}, {"newer", false}, {"current", current}, {"problem", "the check failed"},
              {"tried", 0}, {"checked", static_cast<int64_t>(std::time(nullptr))}, {"cached", false}};
    } catch (...) {
      return {};
    }
  }
}

// ---- the manifest a download follows ------------------------------------------------------------

std::pair<json::Object, std::string> _fetch_manifest() {
  bool early = on_early_channel();
  std::optional<std::pair<json::Object, std::string>> best;  // manifest, file
  std::string best_base;
  std::optional<std::string> last;
  Servers servers = servers_now();
  auto offer = [&](json::Object m, const std::string& file, const std::string& base) {
    if (_better(m, file, best)) {
      best = std::make_pair(std::move(m), file);
      // Changes only along with `best`, so the address returned always belongs to the manifest
      // returned.
      best_base = base;
    }
  };
  auto newer_found = [&] { return best && version::newer(version_of(best->first)); };

  for (const auto& e : update_order(servers)) {
    std::string base = _without_slashes(e.url);
    for (const std::string& file : manifests_for(early)) {
      try {
        offer(open_manifest(_ask(base + "/" + file)), file, base);
      } catch (...) {
        std::exception_ptr f = std::current_exception();
        if (_unreachable(f)) {
          // Being out of reach is the weakest news and is noted only if nothing was noted before;
          // a wrong answer further down overwrites it.
          if (!last) last = server_name(e) + ": did not answer";
          break;
        }
        if (_missing(f)) {
          if (!last && file == MANIFEST) last = std::string(MANIFEST) + ": not there";
          continue;
        }
        last = file + ": " + _said(f, base, file);  // served something wrong: outranks the rest
      }
    }
    // Tested after all files of the server, so an early copy has compared both before the search
    // ends.
    if (newer_found()) return {best->first, best_base};
  }
  // Unlike check, this goes on to the release host even when an own server gave a valid manifest,
  // because a manifest that is not newer is no use for a download.
  for (const auto& e : checkin_order(servers)) {
    std::string base = _without_slashes(e.url);
    for (const std::string& file : manifests_for(early)) {
      try {
        offer(open_manifest(_ask(base + "/" + file)), file, base);
      } catch (...) {
        // Failures in this round are not noted, so the log line keeps describing the first round.
        if (_unreachable(std::current_exception())) break;
      }
    }
    if (newer_found()) return {best->first, best_base};
  }
  if (!best) {
    std::string said = last.value_or("");
    auto cps = core::unicode::code_points(said);
    // Cut by code points, not bytes, so the shortened text cannot end in half a character.
    if (cps.size() > 300) said = core::unicode::to_utf8(std::vector<char32_t>(cps.begin(), cps.begin() + 300));
    log::warn("update", "no mirror offered a usable update", {{"said", said}});
    // The details went to the log; the refusal itself carries only the fixed sentence.
    throw core::Refusal(std::string(NOT_REACHED_SAID));
  }
  // Reached when at least one manifest was valid but none was newer, which is a different message
  // from no server answering usefully.
  throw core::Refusal(std::string(NOTHING_NEWER_SAID));
}

}  // namespace pelorin::update
