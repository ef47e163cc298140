// Fault reports: the state file, the choice of what to send, the one POST and the sender thread.
#include "log/report.hpp"

#include <openssl/rand.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "build_config.hpp"
#include "core/errors.hpp"
#include "core/thread.hpp"
#include "log/log.hpp"
#include "log/log_internal.hpp"
#include "log/report_internal.hpp"
#include "platform/fs.hpp"
#include "settings/paths.hpp"
#include "settings/version.hpp"
#include "sources/net.hpp"

namespace pelorin::report {

namespace {

// With the usual pause of 0.025 seconds, 20 tries have 19 pauses between them, so a file that
// stays unreadable holds the caller for about 0.475 seconds.
constexpr int TRIES = 20;
// Larger than the 400 rows _waiting reads, so the keys of one look always fit.
constexpr size_t DONE_KEPT = 500;

// One per sender loop, shared by that loop and State::thread. Clearing alive ends that loop at its
// next wake-up without touching a newer one.
struct Token {
  std::atomic<bool> alive{true};
};

struct State {
  // Re-entrant because the functions nest under it: set_wanted holds it while calling _read_state,
  // _write_state and _run, which take it again.
  std::recursive_mutex lock;  // sent.json, _known, and the figures below
  // The last state read or written with success, used while the file is in doubt. Empty until one
  // of the two has happened.
  std::optional<json::Object> known;
  // Marks this run has already reported. Later rows with such a mark are put down as done without
  // another request.
  std::set<std::string> sent_marks;
  int sent_count = 0;
  std::shared_ptr<Token> thread;
  // Set by start(), so that set_wanted(true) does not start a thread before the program has asked
  // for one.
  bool asked_to_run = false;
  // Seams.
  std::optional<std::string> home;
  double timeout = TIMEOUT;
  double first_wait = FIRST_WAIT;
  double read_pause = 0.025;
  std::function<void(double)> sleep;
};
// The object is never destroyed, so a sender thread still running while the process exits finds a
// valid lock.
State& st() {
  static State& s = *new State;
  return s;
}

const std::string& home_at_load() {
  static const std::string& h = *new std::string(_home_from(paths::FROZEN, std::getenv("CORVANE_HOME")));
  return h;
}
// Forces the environment to be read during static initialisation. Without it the address would be
// settled at the first HOME() call, and a change to CORVANE_HOME before then would count.
[[maybe_unused]] const bool g_home_fixed = (home_at_load(), true);

void pause_for(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Sixteen random bytes as 32 hexadecimal digits, or empty when no random bytes are to be had. The
// masks keep the other bits: 0xA7 in byte 6 becomes 0x47, and 0xE5 in byte 8 becomes 0xA5.
std::string new_installation() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return {};
  b[6] = (b[6] & 0x0F) | 0x40;  // version 4
  b[8] = (b[8] & 0x3F) | 0x80;  // the RFC 4122 variant
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) out += hex[c >> 4], out += hex[c & 15];
  return out;
}

// A value that is not text, or is shorter than 8 characters, counts as absent, and installation()
// then puts a new number in its place.
bool usable_install(const json::Object& s) {
  const json::Value* v = s.find("install");
  return v && v->is_string() && v->as_string().size() >= 8;
}

// The text a mark member holds: its text, nothing for null, false or empty, else its JSON form.
std::string text_of(const json::Value* v) {
  if (!v || v->is_null()) return {};
  if (v->is_string()) return v->as_string();
  if (v->is_bool()) return v->as_bool() ? "True" : "";
  return json::dump_line(*v);
}


}  // namespace

// ---- the address -------------------------------------------------------------------------------
std::string _home_from(bool frozen, const char* env) {
  if (!frozen && env) return env;
  return build::SALES_URL;
}
std::string HOME() {
  std::lock_guard g(st().lock);
  return st().home ? *st().home : home_at_load();
}

// ---- seams -------------------------------------------------------------------------------------
void _set_home(std::string url) {
  std::lock_guard g(st().lock);
  st().home = std::move(url);
}
void _set_timeout(double seconds) {
  std::lock_guard g(st().lock);
  st().timeout = seconds;
}
void _set_first_wait(double seconds) {
  std::lock_guard g(st().lock);
  st().first_wait = seconds;
}
void _set_sleep(std::function<void(double)> sleep) {
  std::lock_guard g(st().lock);
  st().sleep = std::move(sleep);
}
void _set_read_pause(double seconds) {
  std::lock_guard g(st().lock);
  st().read_pause = seconds;
}
void _reset_for_tests() {
  State& s = st();
  std::lock_guard g(s.lock);
  s.known.reset();
  s.sent_marks.clear();
  s.sent_count = 0;
  if (s.thread) s.thread->alive = false;  // an old loop, if any, ends at its next wake-up
  s.thread.reset();
  s.asked_to_run = false;
  s.home.reset();
  s.timeout = TIMEOUT;
  s.first_wait = FIRST_WAIT;
  s.read_pause = 0.025;
  s.sleep = nullptr;
}
// From 60 the waits run 120, 240, 480, 960, 1920 and then 3600, since 3840 is over the limit. A
// look that found nothing to send doubles the wait just as a failed one does.
double _next_wait(double wait, bool sent_any, bool failed) {
  if (sent_any && !failed) return st().first_wait;
  return std::min(MAX_WAIT, wait * 2);
}
bool _running() {
  std::lock_guard g(st().lock);
  return st().thread && st().thread->alive;
}

// ---- the state ---------------------------------------------------------------------------------
std::string _state_path() { return log::folder() + "/sent.json"; }

// Tells three cases apart. A missing file is an empty state, a damaged one gives the last known
// state or an empty one, and one that cannot be read gives nullopt, so that callers do not write
// over it. The lock stays held through all tries and pauses.
std::optional<json::Object> _read_state() noexcept {
  State& s = st();
  std::lock_guard g(s.lock);
  bool broken = false;
  for (int attempt = 1; attempt <= TRIES; ++attempt) {
    try {
      platform::File f;
      int err = f.open(_state_path(), platform::Access::Read);
      // No file yet is a plain answer, not a failure, so it returns without the retries.
      if (err == ENOENT || err == ENOTDIR) return json::Object{};
      std::string text;
      if (!err) err = f.read_all(text);
      if (!err) {
        try {
          // Thrown as a ParseError so that bad UTF-8 takes the same path as bad JSON: tried again,
          // then treated as damaged.
          if (log::_valid_utf8(text) != text) throw json::ParseError("not UTF-8", 0);
          json::Value v = json::parse(text);
          json::Object o = v.is_object() ? v.as_object() : json::Object{};
          s.known = o;
          return o;
        } catch (const json::ParseError&) {
          broken = true;
        }
      } else {
        broken = false;  // a read that failed: held, not damaged
      }
    } catch (...) {
      broken = false;
    }
    if (attempt < TRIES) pause_for(s.read_pause);
  }
  // The last try alone decides between damaged and unreadable, because each failed try sets the
  // flag anew.
  if (broken) return s.known ? *s.known : json::Object{};
  return std::nullopt;
}

std::optional<json::Object> _state() noexcept {
  std::lock_guard g(st().lock);
  std::optional<json::Object> r = _read_state();
  if (r) return r;
  return st().known;
}

void _write_state(const json::Object& state) noexcept {
  State& s = st();
  std::lock_guard g(s.lock);
  try {
    if (int e = paths::make_folder(log::folder(), 0700)) throw core::OsError::from_errno(e, log::folder());
    // What a write killed before its move left here.
    paths::sweep_asides(log::folder(), paths::only_names({"sent.json"}));
    paths::write_aside(_state_path(), json::dump_line(json::Value(state)));
    // Reached only after the write went through, so a failed write leaves the known state as it
    // was. The failure itself is swallowed and callers are not told.
    s.known = state;
  } catch (...) {
  }
}

// The lock spans reading, making and writing, so two threads asking at once cannot each make a
// number.
std::string installation() noexcept {
  State& s = st();
  std::lock_guard g(s.lock);
  try {
    std::optional<json::Object> r = _read_state();
    if (!r) {
      // The file is there but will not open: making a number now would write over the real one.
      return s.known && usable_install(*s.known) ? s.known->find("install")->as_string() : std::string();
    }
    if (usable_install(*r)) return r->find("install")->as_string();
    std::string made = new_installation();
    if (made.empty()) return {};
    // Set into the state just read, so the person's switch and the "done" keys are written back
    // with it.
    r->set("install", made);
    _write_state(*r);
    return made;
  } catch (...) {
    return {};
  }
}

// Only a stored false turns sending off; a missing "send", or one that is not a boolean, counts as
// on. When no state is known at all the answer is false, so nothing is sent on a guess.
bool wanted() noexcept {
  std::lock_guard g(st().lock);
  try {
    std::optional<json::Object> s = _state();
    if (!s) return false;
    const json::Value* v = s->find("send");
    return !(v && v->is_bool() && !v->as_bool());
  } catch (...) {
    return false;
  }
}

// Changes only "send" in the freshly read state and keeps the rest. Turning it off does not stop
// the thread here: the loop sees it at its next wake-up, and send_now before its next report.
void set_wanted(bool on) {
  {
    State& s = st();
    std::lock_guard g(s.lock);
    std::optional<json::Object> r = _read_state();
    if (!r) {
      if (!s.known) throw log::PlainOsError("the fault setting could not be read just now");
      r = s.known;
    }
    r->set("send", on);
    _write_state(*r);
    if (on && s.asked_to_run) _run();
  }
  log::info("report", std::string("sending faults was turned ") + (on ? "on" : "off"));
}

// ---- choosing ----------------------------------------------------------------------------------
std::string _row_key(const std::string& mark, const json::Value& row) {
  // A time that is missing, not a number or not finite counts as 0. Mark "ab" at 12.9 gives
  // "ab@12", so rows of one mark within one second share a key and are dealt with together.
  const json::Value* t = row.get("t");
  long long whole = 0;
  if (t && t->is_number()) {
    double v = t->as_double();
    if (std::isfinite(v)) whole = static_cast<long long>(std::trunc(v));
  }
  return mark + "@" + std::to_string(whole);
}

std::string _language() noexcept {
  try {
    return log::_cut(paths::language(), 8);
  } catch (...) {
    return {};
  }
}

std::string _os() noexcept {
  try {
    struct utsname u;
    if (::uname(&u) != 0) return {};
    return log::_cut(std::string(u.sysname) + "-" + u.release + "-" + u.version, 64);
  } catch (...) {
    return {};
  }
}

// Walks the last 400 log rows, oldest first, and sorts each unhandled fault into a new report, an
// earlier report of the same mark, or the absorbed keys. The lock is taken twice for short copies
// and is free while the log is read.
std::pair<json::Array, std::vector<std::string>> _waiting() {
  State& s = st();
  std::optional<json::Object> state;
  {
    std::lock_guard g(s.lock);
    state = _state();
  }
  if (!state) return {};
  std::set<std::string> already;
  if (const json::Value* done = state->find("done"); done && done->is_array())
    for (const auto& k : done->as_array())
      if (k.is_string()) already.insert(k.as_string());
  json::Array rows = log::tail(400);
  int room;
  std::set<std::string> told;
  {
    std::lock_guard g(s.lock);
    room = std::max(0, PER_RUN - s.sent_count);
    told = s.sent_marks;
  }
  json::Array pending;
  std::vector<std::string> absorbed;
  std::optional<std::string> install;  // asked once, for the first report of the walk
  for (size_t i = 0; i < rows.size(); ++i) {
    const json::Value& row = rows[i];
    if (!row.is_object()) continue;
    const json::Value* lvl = row.get("lvl");
    if (!lvl || !lvl->is_string() || lvl->as_string() != "error") continue;
    const json::Value* d = row.get("d");
    std::string mark = d && d->is_object() ? text_of(d->get("mark")) : std::string();
    if (mark.empty()) continue;
    std::string key = _row_key(mark, row);
    if (already.count(key)) continue;
    if (told.count(mark)) {
      absorbed.push_back(key);
      continue;
    }
    // Looked up before the room test, so a repeat still joins its report when the run's quota is
    // used up. The report keeps the text and events of the first row.
    auto same = std::find_if(pending.begin(), pending.end(),
                             [&](const json::Value& p) { return p.get("mark")->as_string() == mark; });
    if (same != pending.end()) {
      same->as_object()["_keys"].as_array().push_back(key);
      continue;
    }
    // Goes on rather than stopping, since later rows may still be absorbed or join a pending
    // report. A fault skipped here gets no key in "done", so a later run can still send it.
    if (int(pending.size()) >= room) continue;
    if (!install) install = installation();
    const json::Value* msg = row.get("msg");
    std::string says = msg ? (msg->is_string() ? msg->as_string() : json::dump_line(*msg)) : std::string();
    // The fault row is included. With BEFORE at 40, a fault at row 50 carries rows 10 to 50, which
    // is 41 rows, while one at row 5 carries rows 0 to 5.
    json::Array events(rows.begin() + std::ptrdiff_t(i >= BEFORE ? i - BEFORE : 0), rows.begin() + std::ptrdiff_t(i + 1));
    json::Object report{{"mark", mark},
                        {"install", *install},
                        {"version", std::string(version::VERSION)},
                        {"lang", _language()},
                        {"os", _os()},
                        {"says", log::_cut(says, 400)},
                        {"events", std::move(events)},
                        {"_keys", json::Array{key}}};
    pending.push_back(std::move(report));
  }
  return {std::move(pending), std::move(absorbed)};
}

json::Array pending() { return _waiting().first; }

// ---- sending -----------------------------------------------------------------------------------
bool _post(const json::Object& payload) {
  std::string url = HOME() + "/v1/fault";
  double timeout;
  {
    std::lock_guard g(st().lock);
    // Copied under the lock so that the request below runs without it.
    timeout = st().timeout;
  }
  // An address the client cannot use is a fault of the build or of CORVANE_HOME, not a network
  // failure: it ends the look instead of counting as "not sent".
  if (sources::net::origin_of(url).empty()) throw core::Failure("the sales server's address cannot be used");
  sources::net::Call call;
  call.url = url;
  call.body = log::_line(json::Value(payload));
  call.headers = {{"Content-Type", "application/json"}};
  call.user_agent = "Pelorin/" + std::string(version::VERSION);
  call.deadline = timeout;
  call.most = 65536;  // the body is not looked at; a longer one still says "accepted"
  call.redirects = 0;  // a report goes to the sales server alone
  call.fresh = true;  // never sent twice by the client
  // Not the person's proxy setting: a fault report keeps to the machine's own way out.
  call.proxy = sources::net::ProxyUse::Machine;
  try {
    const sources::net::Reply r = sources::net::request(call);
    // Another status, a redirect included, counts as not sent, and the rows stay waiting.
    return r.status >= 200 && r.status <= 299;
  } catch (const sources::net::TooLarge&) {  // only a successful answer's body is measured
    return true;
  } catch (...) {  // no answer, a time-out, a TLS failure: not sent
    return false;
  }
}

// Posts the waiting reports one by one, then writes the keys of what was sent or absorbed into
// "done" in one go. The stops inside the loop are breaks, so what went before them is still
// recorded.
int send_now() {
  State& s = st();
  if (!wanted()) return 0;
  auto [reports, absorbed] = _waiting();
  if (reports.empty() && absorbed.empty()) return 0;
  std::vector<std::string> taken = absorbed;
  int sent = 0;
  for (auto& r : reports) {
    // Asked again before each report, so switching off during a look holds back the rest.
    if (!wanted()) break;
    json::Object report = r.as_object();
    json::Array keys = report.find("_keys")->as_array();
    // The keys are this copy's own bookkeeping and must not go out with the report.
    report.erase("_keys");
    if (report.find("install")->as_string().empty()) break;
    // The first failure ends the look. The remaining reports get no key in "done" and come up
    // again next time.
    if (!_post(report)) break;
    for (const auto& k : keys) taken.push_back(k.as_string());
    ++sent;
    // Taken after the request and released at the end of each turn, so it is never held across the
    // next one.
    std::lock_guard g(s.lock);
    s.sent_marks.insert(report.find("mark")->as_string());
    ++s.sent_count;
  }
  if (!taken.empty()) {
    std::lock_guard g(s.lock);
    // Read again rather than reused from before the requests, which may have taken long. Writing
    // an older copy back would undo a switch changed meanwhile.
    std::optional<json::Object> state = _state();
    if (state) {
      json::Array done;
      if (const json::Value* d = state->find("done"); d && d->is_array()) done = d->as_array();
      for (const auto& k : taken)
        if (std::find(done.begin(), done.end(), json::Value(k)) == done.end()) done.push_back(k);
      // Drops the oldest keys: with 510 entries the first 10 go.
      if (done.size() > DONE_KEPT) done.erase(done.begin(), done.end() - std::ptrdiff_t(DONE_KEPT));
      state->set("done", std::move(done));
      _write_state(*state);
    }
  }
  if (sent > 0) log::info("report", std::to_string(sent) + " fault(s) reported");
  return sent;
}

// ---- the sender thread -------------------------------------------------------------------------
namespace {
void sender_loop(const std::shared_ptr<Token>& me) {
  State& s = st();
  double wait;
  std::function<void(double)> sleep;
  {
    std::lock_guard g(s.lock);
    wait = s.first_wait;
  }
  for (;;) {
    {
      std::lock_guard g(s.lock);
      // Fetched each round and called outside the lock, so a replaced sleep counts from the next
      // round and a long wait blocks nobody.
      sleep = s.sleep;
    }
    if (sleep) sleep(wait);
    else
      pause_for(wait);
    bool failed = false;
    int sent = 0;
    try {
      {
        std::lock_guard g(s.lock);
        // Checking the switch and giving up the slot happen under one lock with _run. A
        // set_wanted(true) thus comes either before the check, and this loop goes on, or after it,
        // and a new thread starts.
        if (!me->alive || !wanted()) {
          // Clears the slot only if it still holds this loop's token, so a newer sender's token
          // stays.
          if (s.thread == me) s.thread.reset();
          me->alive = false;
          return;
        }
      }
      sent = send_now();
    } catch (...) {
      failed = true;
    }
    wait = _next_wait(wait, sent > 0, failed);
  }
}
}  // namespace

bool _run() {
  State& s = st();
  std::lock_guard g(s.lock);
  if (!wanted()) return false;
  if (s.thread && s.thread->alive) return true;
  auto token = std::make_shared<Token>();
  // Stored before the thread starts, so the loop finds its own token in place. A failed start
  // takes it out again; otherwise _run would report a sender that does not exist.
  s.thread = token;
  try {
    core::start_thread("fault-reports", [token] {
      try {
        sender_loop(token);
      } catch (...) {
        // Without this _run would take the ended loop for a running one and start no other.
        token->alive = false;
        throw;
      }
    });
  } catch (...) {
    s.thread.reset();
    throw;
  }
  return true;
}

bool start() {
  std::lock_guard g(st().lock);
  // Set even when sending is switched off, so that turning it on later starts the thread.
  st().asked_to_run = true;
  return _run();
}

}  // namespace pelorin::report
