// The mirror job: choosing, the release through gh, the restore, the run and its command line.
#include "publisher/mirror_job.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>

#include "build_config.hpp"
#include "core/errors.hpp"
#include "core/thread.hpp"
#include "platform/fs.hpp"
#include "platform/spawn.hpp"
#include "published/portable.hpp"
#include "published/portable_internal.hpp"
#include "published/whole.hpp"
#include "settings/paths.hpp"
#include "settings/paths_internal.hpp"
#include "sources/net.hpp"
#include "store/catalog.hpp"
#include "store/store.hpp"

namespace pelorin::mirror_job {
namespace {

// About 270 MB of minutes held before they go into the store.
constexpr size_t FLUSH_BARS = 10000000;

std::mutex g_clock_lock;
// Stands in for the system clock when set; an empty function means the system clock. Read and
// replaced only under g_clock_lock.
std::function<double()> g_clock;
// Seconds between two progress lines. _with_ticker reads it once per download, so a change takes
// effect with the next instrument.
std::atomic<double> g_tick{15.0};
std::atomic<bool> g_stop{false};
std::mutex g_current_lock;
// The progress of the download now running, for request_stop to cancel. It is weak so that it
// never keeps a finished download's progress alive.
std::weak_ptr<fetch::Progress> g_current;

// Every line goes through at once: a scheduled run's log shows what happens while it happens, and
// gh writes to the same console between our lines.
void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A comma goes before a digit when the digits left, itself included, are a multiple of three. For
// 1234567 that happens at index 1 (6 left) and index 4 (3 left), giving 1,234,567. The sign is put
// back last so that it is not counted as a digit.
std::string grouped(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view s, size_t n) {
  // Bytes of the form 10xxxxxx continue a character and are not counted. The loop stops only at
  // the first byte of character n + 1, so a multi-byte character is kept whole or left out whole.
  size_t i = 0, count = 0;
  while (i < s.size()) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) break;
      ++count;
    }
    ++i;
  }
  return std::string(s.substr(0, i));
}

double number_of(const json::Object& o, std::string_view key, double absent) {
  const json::Value* v = o.find(key);
  return v && v->is_number() ? v->as_double() : absent;
}

// Null both for a symbol the index lacks and for one whose value is not an object. The pointer
// refers into the index, so a caller that goes on to change the index must copy the object first,
// as run() does.
const json::Object* entry_of(const Index& index, std::string_view symbol) {
  const json::Value* v = index.find(symbol);
  return v && v->is_object() ? &v->as_object() : nullptr;
}

std::string ymd_of(const json::Value* v) {
  if (!v || !v->is_number()) return "-";
  return store::from_unix(v->as_double()).ymd();
}

fetch::Date date_of(int64_t t) {
  const store::DateTime d = store::from_unix(double(t));
  return fetch::Date(std::chrono::year(d.year), std::chrono::month(unsigned(d.month)), std::chrono::day(unsigned(d.day)));
}

// Lets callers join with "/" and a file name without doubling the slash.
std::string without_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string gh_path() {
  const std::string gh = platform::which("gh");
  if (gh.empty()) throw core::Failure("gh, GitHub's command-line tool, is not on PATH");
  return gh;
}

// Hands back the exit status and output instead of throwing, because both callers only warn when
// an asset cannot be removed. --yes answers the confirmation gh would otherwise wait for.
platform::Captured delete_asset(const std::string& tag, const std::string& name, const std::string& repo) {
  std::vector<std::string> argv{gh_path(), "release", "delete-asset", tag, name, "--yes"};
  if (!repo.empty()) argv.insert(argv.end(), {"--repo", repo});
  return platform::run_captured(argv);
}

// Called between the steps of a run. Interrupted passes through the handler that turns other
// failures into a warning for one instrument, so it ends the whole run.
void check_stop() {
  if (stopping()) throw Interrupted();
}

// Python's float repr: the JSON writer's shortest digits and exponent limits are Python's, and only
// the values JSON has no numbers for are spelt Python's way.
std::string py_float(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return json::dump_line(json::Value(d));
}

}  // namespace

// ---- seams -------------------------------------------------------------------------------------
void _set_clock(std::function<double()> now) {
  std::lock_guard g(g_clock_lock);
  g_clock = std::move(now);
}
// The replacement clock is called while g_clock_lock is held, so it must not call _now() or
// _set_clock() itself: the mutex is not recursive.
double _now() {
  {
    std::lock_guard g(g_clock_lock);
    if (g_clock) return g_clock();
  }
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
void _set_tick(double seconds) { g_tick = seconds; }

void request_stop() noexcept {
  // The flag is set before the current download is looked up, and _with_ticker does the reverse:
  // it registers its progress, then tests the flag. Whichever side comes first, a stop that
  // arrives as a download begins is seen by one of them.
  g_stop = true;
  std::lock_guard g(g_current_lock);
  if (auto p = g_current.lock()) p->cancelled = true;
}
bool stopping() noexcept { return g_stop.load(); }
// Clears the flag only. A Progress already marked cancelled stays cancelled.
void _reset_stop() noexcept { g_stop = false; }

// Spells a JSON value as a Python literal for log messages, calling itself for nested values: [1,
// true, null] becomes [1, True, None].
std::string _literal(const json::Value& v) {
  switch (v.type()) {
    case json::Type::Null: return "None";
    case json::Type::Bool: return v.as_bool() ? "True" : "False";
    case json::Type::Int: return std::to_string(v.as_int());
    case json::Type::BigInt: return v.as_bigint().digits;
    case json::Type::Double: return py_float(v.as_double());
    case json::Type::String: return paths::_quoted(v.as_string());
    case json::Type::Array: {
      std::string out = "[";
      // The text is longer than its opening bracket only once an element has been added, so the
      // first element gets no comma and an empty array gives [].
      for (const auto& x : v.as_array()) out += (out.size() > 1 ? ", " : "") + _literal(x);
      return out + "]";
    }
    case json::Type::Object: {
      std::string out = "{";
      for (const auto& [k, x] : v.as_object()) out += (out.size() > 1 ? ", " : "") + paths::_quoted(k) + ": " + _literal(x);
      return out + "}";
    }
  }
  return "";
}

// ---- choosing and pacing -----------------------------------------------------------------------
double _checked_at(const json::Object& entry) {
  // When the instrument was last looked at, else the time of its last bar, else 0. A stored 0
  // counts as absent. With neither, the age is counted from 1970, so the entry is due for a
  // refresh and sorts first among the stale ones.
  if (double r = number_of(entry, "refreshed", 0); r != 0) return r;
  if (double l = number_of(entry, "last", 0); l != 0) return l;
  return 0;
}

double _age_hours(const json::Object& entry) { return (_now() - _checked_at(entry)) / 3600.0; }

// True on a Sunday (UTC) for an instrument already checked since Saturday began, so choose() can
// pass it over. Direct symbols are never treated as shut, and a null entry counts as last checked
// at 0.
bool shut_all_day(const std::string& symbol, const json::Object* entry, std::optional<double> now) {
  if (catalog::is_direct(symbol)) return false;
  const double t = now ? *now : _now();
  const int64_t days = int64_t(std::floor(t / 86400.0));
  // Day 3, 1970-01-04, gives (3 + 4) % 7 = 0, a Sunday. The further + 7 and % 7 bring the negative
  // remainders of days before 1970 into 0..6: day -5 gives -1, then 6, a Saturday.
  if (((days + 4) % 7 + 7) % 7 != 0) return false;  // 1970-01-01 was a Thursday; Sunday is 0
  const int64_t saturday = portable::day_start(t) - 86400;
  return (entry ? _checked_at(*entry) : 0) >= double(saturday);
}

// The moment at which one instrument's download must end. The time left is shared evenly among the
// remaining instruments, raised to PER_SYMBOL_MINUTES and cut at the run's own deadline: with 3600
// s left and 4 instruments the share is 900 s. A deadline of 0 means none, and the instrument then
// gets the minimum. Since run() recomputes this each turn, time one instrument leaves unused
// passes to the later ones.
double slice_for(std::optional<double> deadline, int64_t remaining) {
  const double now = _now();
  const double floor_s = double(PER_SYMBOL_MINUTES * 60);
  if (!deadline || *deadline == 0) return now + floor_s;
  const double share = (*deadline - now) / double(std::max<int64_t>(1, remaining));
  return std::min(*deadline, now + std::max(floor_s, share));
}

// Puts instruments to backfill first, in priority order, then those that only need topping up, the
// longest unchecked first. A symbol on neither list needs no work this run. Symbols are not
// deduplicated here; _considered does that.
std::vector<std::string> choose(const std::vector<std::string>& symbols, const Index& index,
                                const std::set<std::string>& insist) {
  std::vector<std::string> missing, stale;
  for (const auto& sym : symbols) {
    const json::Object* entry = entry_of(index, sym);
    bool due_for_shape = false;
    // An entry without a non-empty parts list must be published again to gain one, however
    // recently it was refreshed.
    if (entry) {
      const json::Value* parts = entry->find("parts");
      due_for_shape = !parts || !parts->is_array() || parts->as_array().empty();
    }
    const json::Value* bl = entry ? entry->find("backlog") : nullptr;
    const double backlog_n = bl && bl->is_number() ? bl->as_double() : 1;  // missing: still backfilling
    // The weekend rest applies when the backlog is zero or not stated. An entry with a known
    // positive backlog goes on, since old history can be fetched while the market is shut.
    if (entry && (!bl || !bl->is_number() || bl->as_double() == 0) && shut_all_day(sym, entry)) continue;
    // Dereferences entry, so it may be called only where an entry exists. Both calls below are on
    // such paths: the first tests entry, and the second is reached only when it is not null.
    const auto topped_up = [&] {
      if (due_for_shape || _age_hours(*entry) > REFRESH_HOURS) stale.push_back(sym);
    };
    if (!entry || backlog_n > 0) {
      // An instrument whose backlog has stood still for STALLED_AFTER publications drops to the
      // ordinary refresh pace, so that it does not take a backfill slot in every run. Naming it in
      // `insist` keeps it among the backfills.
      if (entry && !entry->empty() && number_of(*entry, "stalled", 0) >= double(STALLED_AFTER) &&
          !insist.count(sym)) {
        topped_up();
      } else {
        missing.push_back(sym);
      }
    } else {
      topped_up();
    }
  }
  // A stable sort, so symbols of equal priority stay in the order the caller gave.
  std::stable_sort(missing.begin(), missing.end(),
                   [](const std::string& a, const std::string& b) { return fetch::priority(a) < fetch::priority(b); });
  std::stable_sort(stale.begin(), stale.end(), [&](const std::string& a, const std::string& b) {
    // The dereference holds because only symbols with an entry were put on the stale list.
    return _checked_at(*entry_of(index, a)) < _checked_at(*entry_of(index, b));
  });
  missing.insert(missing.end(), stale.begin(), stale.end());
  return missing;
}

// Counts the units of the whole plan that the manifest lists neither as done nor as empty. Units
// found empty count as settled; otherwise a gap at the source would keep the backlog above zero
// for good.
int64_t backlog(const std::string& symbol) {
  const json::Object m = fetch::read_manifest(symbol);
  std::set<std::string> known;
  for (const char* key : {"done", "empty"})
    if (const json::Value* v = m.find(key); v && v->is_array())
      for (const auto& u : v->as_array())
        if (u.is_string()) known.insert(u.as_string());
  int64_t n = 0;
  for (const auto& unit : fetch::plan(symbol, std::nullopt, std::nullopt))
    if (!known.count(unit)) ++n;
  return n;
}

// Downloads whatever the instrument still lacks, up to the deadline, while a second thread prints
// progress. The progress object is returned so that the caller can report failed units. An
// exception from the download is passed on after the ticker has been told to stop.
std::shared_ptr<fetch::Progress> _with_ticker(const std::string& symbol, std::optional<double> deadline) {
  const auto units = fetch::pending(symbol, fetch::plan(symbol, std::nullopt, std::nullopt));
  auto prog = std::make_shared<fetch::Progress>(symbol, int64_t(units.size()));
  struct Ticker {
    std::mutex lock;
    std::condition_variable cv;
    bool stop = false, ended = false;
  };
  // Shared with the thread, not held on this stack: finish() waits at most a second for the thread
  // to end, so the thread may outlive this call and still needs the lock and the flags.
  auto t = std::make_shared<Ticker>();
  {
    std::lock_guard g(g_current_lock);
    g_current = prog;
  }
  // Catches a stop requested before the progress was registered above, when request_stop had
  // nothing to cancel. Testing before registering would leave a gap in which a stop reaches
  // neither side.
  if (stopping()) prog->cancelled = true;
  const double every = g_tick.load();
  core::start_thread("mirror-ticker", [t, prog, every] {
    try {
      std::unique_lock l(t->lock);
      while (!t->stop) {
        // The wait returns true as soon as stop is set, so ending does not have to sit out the
        // rest of a tick. A false return means a full tick has passed and a line is due.
        if (t->cv.wait_for(l, std::chrono::duration<double>(every), [&] { return t->stop; })) break;
        // The lock is let go while the line is made and printed, so finish() can set stop without
        // waiting on the console.
        l.unlock();
        const json::Object s = prog->snapshot();
        say("    " + std::to_string(published::whole_or(s.find("done"))) + "/" +
            std::to_string(published::whole_or(s.find("total"))) + " units  " +
            grouped(published::whole_or(s.find("bars"))) + " bars");
        l.lock();
      }
    } catch (...) {
      // The ticker is only a progress line: the download goes on without it.
    }
    // The lock taken inside the try block has been released by now, on the normal way out and
    // after an exception alike, so it can be taken again here.
    std::lock_guard g(t->lock);
    t->ended = true;
    t->cv.notify_all();
  });
  // Runs after success and after failure. It waits briefly for the thread so that a late progress
  // line does not normally land among the lines that follow, then clears g_current so that a later
  // stop does not cancel a finished download.
  const auto finish = [&] {
    std::unique_lock l(t->lock);
    t->stop = true;
    t->cv.notify_all();
    t->cv.wait_for(l, std::chrono::seconds(1), [&] { return t->ended; });
    std::lock_guard g(g_current_lock);
    g_current.reset();
  };
  try {
    fetch::download(symbol, std::nullopt, std::nullopt, std::nullopt, prog.get(), deadline);
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return prog;
}

// Works on a copy: members named in JOB_NUMBERS that are null or not numbers are dropped, and
// everything else is kept. The rest of the job then meets either a number or nothing and uses its
// defaults. A null is dropped silently, other values with a warning.
json::Object _job_numbers(const json::Object& entry) {
  json::Object out = entry;
  for (std::string_view key : JOB_NUMBERS) {
    const json::Value* v = out.find(key);
    if (!v) continue;
    if (v->is_null()) {
      out.erase(key);
      continue;
    }
    // A boolean is refused here because whole() would read true as 1, and a NaN because it
    // compares false with everything.
    const bool number = v->is_int() || v->is_bigint() || (v->is_double() && !std::isnan(v->as_double()));
    if (!number) {
      // The message is made before the erase, since both v and sym point into `out`.
      const json::Value* sym = out.find("symbol");
      const std::string who = sym && sym->is_string() ? sym->as_string() : (sym ? _literal(*sym) : "None");
      say("  " + who + ": " + std::string(key) + " " + _literal(*v) + " is not a number, read as absent");
      out.erase(key);
    }
  }
  return out;
}

// ---- the release -------------------------------------------------------------------------------
Index published(const std::string& base_url) {
  json::Object listing;
  try {
    // Only NothingPublished is taken as an empty mirror. Any other exception ends the run before
    // an instrument is chosen, so a listing that failed to load for another reason is not replaced
    // by an almost empty one.
    listing = portable::mirror_index(base_url);
  } catch (const portable::NothingPublished& e) {
    say(std::string("  nothing usable published yet (") + e.what() + ")");
    return {};
  }
  Index map;
  if (const json::Value* all = listing.find("instruments"); all && all->is_array())
    for (const auto& item : all->as_array()) {
      if (!item.is_object()) continue;
      const json::Value* sym = item.as_object().find("symbol");
      if (!sym || !sym->is_string()) continue;
      map.set(sym->as_string(), _job_numbers(item.as_object()));
    }
  say("  " + std::to_string(map.size()) + " instruments already published");
  return map;
}

// Takes the two path pieces after the release host: host/owner/name/releases gives owner/name.
// Empty pieces are dropped, so the double slash after the scheme and a trailing slash do not shift
// the count. The result is empty when the host is not found or fewer than two pieces follow it,
// and run() refuses to upload then.
std::string repo_of(const std::string& base_url) {
  std::vector<std::string> pieces;
  std::string cur;
  for (char c : base_url) {
    if (c == '/') {
      if (!cur.empty()) pieces.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) pieces.push_back(cur);
  for (size_t i = 0; i < pieces.size(); ++i)
    if (pieces[i] == build::RELEASE_HOST) return i + 2 < pieces.size() ? pieces[i + 1] + "/" + pieces[i + 2] : "";
  return "";
}

// --clobber replaces an asset of the same name, which the listing relies on because it is uploaded
// under one name again and again. A non-zero exit status throws: for an instrument's piece that
// fails only its turn in run(), but for the listing uploads outside the loop it ends the run.
void upload(const std::string& path, const std::string& tag, const std::string& repo) {
  std::vector<std::string> argv{gh_path(), "release", "upload", tag, path, "--clobber"};
  if (!repo.empty()) argv.insert(argv.end(), {"--repo", repo});
  std::fflush(stdout);
  const int status = platform::spawn(argv).wait();
  if (status != 0) {
    std::string cmd = "gh";
    for (size_t i = 1; i < argv.size(); ++i) cmd += " " + argv[i];
    throw core::Failure(cmd + " ended with exit status " + std::to_string(status));
  }
}

// Takes the direct symbols out of the index and, when uploading, their files off the release. It
// returns the symbols removed, and the caller must write the shortened listing. Without do_upload
// only the index in memory changes.
std::vector<std::string> prune(Index& index, const std::string& tag, bool do_upload, const std::string& repo) {
  // The symbols are collected first because erasing while iterating would disturb the loop. It
  // also lets the refusal below come before anything has been removed.
  std::vector<std::string> gone;
  for (const auto& [sym, entry] : index)
    if (catalog::is_direct(sym)) gone.push_back(sym);
  if (!gone.empty() && do_upload && repo.empty())
    throw core::Refusal(
        "cannot tell which repository to take these off, and deleting from whatever this directory happens to be is "
        "not a guess worth making.");
  for (const auto& sym : gone) {
    // A copy, because the erase on the next line ends the life of the entry whose files are still
    // to be listed.
    const json::Value removed = *index.find(sym);
    index.erase(sym);
    for (const auto& name : portable::files_in(removed.is_object() ? removed.as_object() : json::Object{})) {
      if (!portable::plain_name(name)) {
        say("  WARNING the index names " + paths::_quoted(first_chars(name, 80)) +
            ", which is not a plain name: it is not removed");
        continue;
      }
      if (!do_upload) continue;
      const platform::Captured r = delete_asset(tag, name, repo);
      if (r.status != 0)
        say("  WARNING could not remove " + name + ": " + first_chars(paths::_strip(r.output), 120));
    }
    say("  removed " + sym + " from the mirror");
  }
  return gone;
}

// The first year for which ticks can be offered: the year of the first bar, but not before
// DAY_FEED_FROM. There is no value for an instrument that has neither a duka name nor that source.
// A missing or zero first bar gives DAY_FEED_FROM.
std::optional<int64_t> _ticks_from(const std::string& symbol, const json::Object& meta) {
  const catalog::Instrument row = catalog::get(symbol);
  if (row.duka.empty() && row.source != "dukascopy") return std::nullopt;
  int64_t began = fetch::DAY_FEED_FROM;
  if (const json::Value* f = meta.find("first"); f && f->is_number() && f->as_double() != 0)
    began = store::from_unix(f->as_double()).year;
  return std::max<int64_t>(fetch::DAY_FEED_FROM, began);
}

// Writes the instrument's pieces to out_dir and builds its new index entry, or returns nothing
// when the store holds no bars. `was` is the entry published before, or null, and `gained` is the
// number of bars this run downloaded.
std::optional<json::Object> publish_instrument(const std::string& symbol, const std::string& out_dir,
                                               const json::Object* was, int64_t gained) {
  const json::Object meta = store::read_meta(symbol);
  if (published::whole_or(meta.find("bars")) == 0) return std::nullopt;
  const int64_t left = backlog(symbol);
  json::Object r = portable::publish_one(symbol, out_dir, _now());
  // Takes the number publish_one reported; a missing, zero or non-numeric one falls back to the
  // store's own metadata.
  const auto or_meta = [&](const char* key) -> json::Value {
    const json::Value* v = r.find(key);
    if (v && v->is_number() && v->as_double() != 0) return *v;
    return portable::_meta_or(meta, key, nullptr);
  };
  const std::optional<int64_t> ticks = _ticks_from(symbol, meta);
  // Counts publications in a row that left a backlog and gained no bars. With 2 before, nothing
  // gained and 5 units left it becomes 3; any gain or an empty backlog sets it to 0. choose()
  // compares it with STALLED_AFTER.
  const int64_t stalled =
      gained > 0 || left == 0 ? 0 : (was ? published::whole_or(was->find("stalled")) : 0) + 1;
  return json::Object{{"symbol", symbol},
                      {"parts", *r.find("parts")},
                      {"bytes", *r.find("bytes")},
                      {"bars", *r.find("bars")},
                      {"first", or_meta("first")},
                      {"last", or_meta("last")},
                      {"has_spread", portable::_meta_or(meta, "has_spread", false)},
                      {"backlog", left},
                      {"ticks_from", ticks ? json::Value(*ticks) : json::Value(nullptr)},
                      {"stalled", stalled},
                      {"refreshed", int64_t(std::floor(_now()))}};
}

// A piece counts as changed when its digest or file name differs, or when just one side has the
// member. A member absent on both sides counts as equal. The other members are not compared.
bool _stale(const json::Object* old, const json::Object& fresh) {
  if (!old) return true;
  for (const char* key : {"sha", "file"}) {
    const json::Value *a = old->find(key), *b = fresh.find(key);
    if (!a != !b) return true;
    if (a && !(*a == *b)) return true;
  }
  return false;
}

// Swallows every error because it is called from a destructor, where an escaping exception would
// end the program.
void forget(const std::string& symbol) noexcept {
  try {
    (void)platform::remove_tree(store::sym_dir(symbol));
  } catch (...) {
  }
}

// ---- the restore -------------------------------------------------------------------------------
int64_t restore(const std::string& symbol, const std::string& base_url, const json::Object* entry,
                std::vector<std::string>* missing_out) {
  // The mirror's copy is used only to fill an empty store; minutes already held are left alone and
  // 0 is returned.
  if (store::bar_count(symbol) != 0) return 0;
  if (!entry || entry->empty()) return 0;
  const std::string scratch = paths::root() + "/incoming";
  if (int e = platform::make_dirs(scratch, 0755); e) throw core::OsError::from_errno(e, scratch);
  const std::string base = without_trailing_slash(base_url);
  std::vector<std::string> missing;
  // Each merge into the store copies the held minutes and has them on the disk, so the pieces'
  // minutes go in together (in batches of at most FLUSH_BARS), their manifests after them, and the
  // higher timeframes are rebuilt once: also when a later piece fails, so what was imported stays
  // a whole instrument.
  struct Batch {
    const std::string& symbol;
    portable::Gathered held;
    bool due = false;
    // The minutes go in before the manifests because a manifest marks units as done. The other way
    // round, a failed merge would leave units marked as held with no bars behind them, and they
    // would not be fetched again.
    void flush() {
      if (!held.bars.empty()) store::merge_m1(symbol, std::move(held.bars));
      held.bars = {};
      for (const auto& m : held.manifests) portable::_merge_manifest(symbol, m);
      held.manifests.clear();
    }
    void finish() {
      // Cleared first, so that if the flush or the rebuild throws, the destructor does not try the
      // same work a second time.
      due = false;
      flush();
      store::refresh_meta(symbol);
    }
    // Does its work only when an exception leaves restore() with minutes still to store. Nothing
    // may escape from it, because a second exception during unwinding would end the program.
    ~Batch() {
      if (!due) return;
      try {
        finish();
      } catch (...) {
        // The instrument's turn is failing already; its folder is forgotten after it.
      }
    }
  } batch{symbol};
  for (const auto& name : portable::files_in(*entry)) {
    if (!portable::plain_name(name)) {
      say("  WARNING the index names a piece " + paths::_quoted(first_chars(name, 80)) +
          " that is not a plain name: it is not downloaded");
      missing.push_back(name);
      continue;
    }
    const std::string local = scratch + "/" + name;
    // Deletes the downloaded file at the end of each turn of the loop, whether that comes by
    // `continue`, by an exception or normally.
    struct Removed {
      const std::string& path;
      ~Removed() { (void)platform::remove_file(path); }
    } removed{local};
    // A piece that is absent or larger than allowed is noted as missing and fetched from the
    // source later. Other download errors are not caught here and fail the instrument's turn.
    try {
      sources::net::download(base + "/" + name, local,
                             {.timeout = 180, .attempts = 3, .resume = false,
                              .most = uint64_t(portable::piece_most(*entry, name))});
    } catch (const core::NotFound&) {
      missing.push_back(name);
      continue;
    } catch (const core::TooLarge&) {
      missing.push_back(name);
      continue;
    }
    platform::ReadResult got = platform::read_file(local);
    if (got.err) throw core::OsError::from_errno(got.err, local);
    std::string contents = std::move(got.bytes);
    // The bytes are checked against the listing's entry before anything is imported. A piece that
    // does not match is handled like one that is absent.
    if (!portable::piece_matches(contents, portable::piece_entry(*entry, name), symbol)) {
      missing.push_back(name);
      continue;
    }
    // Set before the import, so that whatever was gathered before a failure is still stored by the
    // destructor.
    batch.due = true;
    portable::import_bundle(portable::in_memory(std::move(contents)), {}, symbol, true, &batch.held);
    if (batch.held.bars.size() >= FLUSH_BARS) batch.flush();
  }
  if (batch.due) batch.finish();
  // Must follow batch.finish(), which merges the pieces' manifests: this call strikes units from
  // the merged manifest, and a merge after it could mark them done again.
  if (!missing.empty()) _refetch_missing(symbol, *entry, missing);
  if (missing_out) missing_out->insert(missing_out->end(), missing.begin(), missing.end());
  return store::bar_count(symbol);
}

// Works from each file name to its part, from the part to its time span and from the span to the
// planned units, then removes those units from the manifest. That makes them count as backlog, so
// the download after the restore fetches them.
void _refetch_missing(const std::string& symbol, const json::Object& entry, const std::vector<std::string>& missing) {
  std::map<std::string, std::string> by_file;
  if (const json::Value* parts = entry.find("parts"); parts && parts->is_array())
    for (const auto& row : parts->as_array()) {
      if (!row.is_object()) continue;
      const json::Value* f = row.as_object().find("file");
      if (f && f->is_string()) by_file[f->as_string()] = portable::_part_name(row.as_object());
    }
  const portable::Bounds bounds = portable::part_bounds(_now());
  json::Object m = fetch::read_manifest(symbol);
  std::set<std::string> again;
  for (const auto& name : missing) {
    std::optional<portable::Span> span;
    std::string part;
    if (auto it = by_file.find(name); it != by_file.end()) {
      part = it->second;
      for (const auto& [piece, s] : bounds)
        if (piece == part) span = s;
    }
    // The file is not in the entry's parts list, or its part has no known bounds. Without a span
    // the lost units cannot be told apart, so the whole plan is marked for fetching.
    if (!span) {
      for (auto& u : fetch::plan(symbol, std::nullopt, std::nullopt)) again.insert(u);
      say("  WARNING piece " + name + " is not on the release and its span is not known: the whole instrument is "
          "fetched again");
      continue;
    }
    // A span excludes its end, so its last day is found from end - 1: a span from 0 to 86400
    // covers 1970-01-01 alone and does not reach into the next day. The max keeps the last day
    // from falling before the first when the span is empty.
    const fetch::Date lo = date_of(span->start), hi = date_of(std::max(span->start, span->end - 1));
    const auto units = fetch::plan(symbol, lo, hi);
    const std::set<std::string> distinct(units.begin(), units.end());
    again.insert(distinct.begin(), distinct.end());
    say("  WARNING piece " + part + " (" + name + ") is not on the release: " + std::to_string(distinct.size()) +
        " unit(s) from " + store::from_unix(double(span->start)).ymd() + " to " +
        store::from_unix(double(std::max(span->start, span->end - 1))).ymd() + " are fetched again");
  }
  // Units must leave the "empty" list as well as "done", since either one counts a unit as
  // settled. Items that are not strings are kept as they are.
  for (const char* key : {"done", "empty"}) {
    json::Array kept;
    if (const json::Value* v = m.find(key); v && v->is_array())
      for (const auto& u : v->as_array())
        if (!(u.is_string() && again.count(u.as_string()))) kept.push_back(u);
    m.set(key, std::move(kept));
  }
  json::Object at;
  if (const json::Value* v = m.find("at"); v && v->is_object())
    for (const auto& [k, x] : v->as_object())
      if (!again.count(k)) at.set(k, x);
  m.set("at", std::move(at));
  fetch::write_manifest(symbol, m);
}

// ---- the run -----------------------------------------------------------------------------------
void write_index(const Index& index, const std::string& out_dir) {
  std::vector<std::pair<std::string, json::Value>> rows;
  for (const auto& [sym, entry] : index) {
    const json::Value* s = entry.is_object() ? entry.as_object().find("symbol") : nullptr;
    rows.emplace_back(s && s->is_string() ? s->as_string() : sym, entry);
  }
  // Sorted by symbol, so the order of the listing does not depend on the order in which
  // instruments were updated.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Array entries;
  for (auto& [sym, entry] : rows) entries.push_back(std::move(entry));
  portable::write_index(entries, out_dir);
}

// Reads the published listing, prunes it, then takes the chosen instruments one at a time: restore
// from the mirror, download what is missing, write the pieces, upload the changed ones and then
// the listing. A failure costs only that instrument's turn; a stop request leaves as Interrupted.
Result run(const std::string& base_url, const std::string& out_dir, const std::vector<std::string>& symbols,
           double minutes, const std::string& tag, bool do_upload, const std::set<std::string>& insist) {
  const std::string repo = repo_of(base_url);
  if (do_upload && repo.empty())
    throw core::Refusal("cannot tell which repository " + base_url +
                        " publishes to, and guessing would upload to whatever this directory happens to be.");
  if (do_upload) {
    say("  publishing to " + repo + ", tag " + tag);
    say("");
  }
  if (int e = platform::make_dirs(out_dir, 0755); e) throw core::OsError::from_errno(e, out_dir);
  const std::string listing = out_dir + "/" + std::string(portable::INDEX);
  say("=== what is published now ===");
  Index index = published(base_url);
  std::vector<std::string> considered;
  for (const auto& s : symbols)
    if (!catalog::is_direct(s)) considered.push_back(s);
  const std::vector<std::string> dropped = prune(index, tag, do_upload, repo);
  // The shortened listing goes up at once instead of at the end, so it does not name removed files
  // for the length of the run.
  if (!dropped.empty()) {
    write_index(index, out_dir);
    if (do_upload) upload(listing, tag, repo);
  }
  const std::vector<std::string> chosen = choose(considered, index, insist);
  say("");
  say(std::to_string(chosen.size()) + " of " + std::to_string(considered.size()) + " instruments need work this run");
  if (!chosen.empty()) {
    std::string line = " ";
    for (size_t i = 0; i < chosen.size() && i < 12; ++i) line += " " + chosen[i];
    say(line + (chosen.size() > 12 ? " ..." : ""));
  }
  std::optional<double> deadline;
  // Zero minutes means no limit, and the loop then runs through all the chosen instruments.
  if (minutes != 0) deadline = _now() + minutes * 60;
  Result result;
  for (size_t done_so_far = 0; done_so_far < chosen.size(); ++done_so_far) {
    check_stop();
    const std::string& symbol = chosen[done_so_far];
    // Looked at only between instruments. Within a turn it is slice_for that holds the download to
    // the same deadline.
    if (deadline && _now() > *deadline) {
      result.out_of_time = true;
      say("");
      // Counts the chosen instruments that were not published, so ones that failed or had nothing
      // to publish are included along with those never reached.
      say("=== out of time; " + std::to_string(chosen.size() - result.touched.size()) + " left for the next run ===");
      break;
    }
    const double started = _now();
    const json::Object* held = entry_of(index, symbol);
    // A copy, because index.set() below replaces the entry while `was` is still needed to find the
    // old files.
    const std::optional<json::Object> entry = held ? std::optional<json::Object>(*held) : std::nullopt;
    const json::Object* was = entry ? &*entry : nullptr;
    say("");
    say("=== " + symbol + " ===");
    // Removes the instrument's store folder at the end of its turn, however the turn ends, so the
    // folders of finished instruments do not pile up on the disk. It is declared outside the try
    // block, so the folder goes after everything inside has been unwound.
    struct Forget {
      const std::string& symbol;
      ~Forget() { forget(symbol); }
    } forget_after{symbol};
    try {
      std::vector<std::string> missing;
      const int64_t restored = restore(symbol, base_url, was, &missing);
      if (restored > 0) say("  restored " + grouped(restored) + " bars from the mirror");
      check_stop();
      // Counted after the restore, so that only downloaded bars count as gained. Restored bars
      // would otherwise reset the stall count each run.
      const int64_t before = store::bar_count(symbol);
      const auto prog = _with_ticker(symbol, slice_for(deadline, int64_t(chosen.size() - done_so_far)));
      // A cancelled download may return without throwing; this keeps its partial result from being
      // published.
      check_stop();
      const std::optional<json::Object> fresh =
          publish_instrument(symbol, out_dir, was, store::bar_count(symbol) - before);
      if (!fresh) {
        say("  nothing to publish");
        // The ticker thread may still be using the progress object, so the failed list is read
        // under its lock.
        std::lock_guard g(prog->lock);
        if (!prog->failed.empty())
          say("  " + std::to_string(prog->failed.size()) + " failed, first: " + prog->failed.front());
        continue;
      }
      std::map<std::string, json::Object> had;
      if (was)
        if (const json::Value* parts = was->find("parts"); parts && parts->is_array())
          for (const auto& row : parts->as_array())
            if (row.is_object()) had[portable::_part_name(row.as_object())] = row.as_object();
      // A piece the restore could not have goes up even when rebuilt to the listed digest, or the
      // release would go on lacking it.
      const std::set<std::string> lacking(missing.begin(), missing.end());
      std::vector<json::Object> moved;
      std::vector<std::string> now_files;
      for (const auto& row : fresh->find("parts")->as_array()) {
        const json::Object& r = row.as_object();
        const std::string file = r.find("file")->as_string();
        now_files.push_back(file);
        auto it = had.find(portable::_part_name(r));
        if (_stale(it == had.end() ? nullptr : &it->second, r) || lacking.count(file)) moved.push_back(r);
      }
      // The changed pieces go up before the listing that names them, so the listing does not point
      // at files not yet there. A stop or a failure among these uploads leaves the published
      // listing as it was.
      if (do_upload)
        for (const auto& r : moved) {
          upload(out_dir + "/" + r.find("file")->as_string(), tag, repo);
          check_stop();
        }
      // Only after all the piece uploads have succeeded; a failed one leaves the old entry in the
      // index for the next run to work from.
      index.set(symbol, *fresh);
      result.touched.push_back(symbol);

      std::string rewritten;
      int64_t moved_bytes = 0;
      for (const auto& r : moved) {
        rewritten += (rewritten.empty() ? "" : "+") + portable::_part_name(r);
        moved_bytes += published::whole_or(r.find("bytes"));
      }
      const int64_t stalled = published::whole_or(fresh->find("stalled"));
      say("  " + grouped(published::whole_or(fresh->find("bars"))) + " bars  " + ymd_of(fresh->find("first")) +
          " .. " + ymd_of(fresh->find("last")) + "  " + fixed(double(published::whole_or(fresh->find("bytes"))) / 1e6, 0) +
          " MB in " + std::to_string(fresh->find("parts")->as_array().size()) + " pieces, " +
          (rewritten.empty() ? "none" : rewritten) + " rewritten (" + fixed(double(moved_bytes) / 1e6, 1) +
          " MB uploaded)  backlog=" + std::to_string(published::whole_or(fresh->find("backlog"))) +
          (stalled > 0 ? "  STALLED x" + std::to_string(stalled) : "") + "  (" + fixed(_now() - started, 0) + "s)");
      if (stalled >= STALLED_AFTER)
        say("::warning::" + symbol + " cannot be backfilled from this machine; publish it from one that can reach the source");
      // Written after each instrument, not just at the end, so that work already published is kept
      // in the listing if the run is stopped later.
      write_index(index, out_dir);
      if (do_upload) {
        upload(listing, tag, repo);
        // Only now that the listing naming the new pieces is up may the files it dropped go.
        std::vector<std::string> old_files;
        if (was) old_files = portable::files_in(*was);
        for (const auto& name : old_files) {
          // A file the new entry still names must stay, even though the old entry named it too.
          if (std::find(now_files.begin(), now_files.end(), name) != now_files.end()) continue;
          if (!portable::plain_name(name)) {
            say("  WARNING the index names " + paths::_quoted(first_chars(name, 80)) +
                ", which is not a plain name: it is not removed");
            continue;
          }
          const platform::Captured r = delete_asset(tag, name, repo);
          if (r.status == 0) say("  removed superseded " + name);
          else say("  WARNING could not remove " + name + ": " + first_chars(paths::_strip(r.output), 80));
        }
        // Once uploaded, the local pieces are no longer needed and only take up disk space.
        // Without do_upload they stay in out_dir as the run's output.
        for (const auto& file : now_files) (void)platform::remove_file(out_dir + "/" + file);
      }
    } catch (const Interrupted&) {
      // Passes a stop on to the caller instead of reporting it as one instrument's failure.
      throw;
    } catch (const std::exception& e) {
      // The run goes on with the next instrument. The ::warning:: prefix makes GitHub Actions show
      // the line as an annotation.
      say("::warning::" + symbol + " failed: " + e.what());
    }
  }
  check_stop();
  write_index(index, out_dir);
  if (do_upload && (!result.touched.empty() || !dropped.empty())) upload(listing, tag, repo);
  int64_t bars = 0, bytes = 0;
  for (const auto& [sym, entry] : index) {
    if (!entry.is_object()) continue;
    const json::Object& e = entry.as_object();
    bars += published::whole_or(e.find("bars"));
    bytes += published::whole_or(e.find("bytes"));
    if (number_of(e, "backlog", 0) > 0) ++result.backfilling;
  }
  result.published = int64_t(index.size());
  say("");
  say("=== mirror now ===");
  say("  " + std::to_string(index.size()) + " instruments, " + grouped(bars) + " bars, " + fixed(double(bytes) / 1e6, 0) +
      " MB");
  say("  " + std::to_string(result.touched.size()) + " updated this run, " + std::to_string(result.backfilling) +
      " still backfilling");
  return result;
}

// ---- the command line --------------------------------------------------------------------------
Considered _considered(const std::vector<std::string>& words, const std::string& insist_text) {
  // A word is tried as "all", then as a group name, then taken as a symbol in capitals. It is not
  // checked against the catalogue here.
  std::vector<std::string> wanted;
  std::set<std::string> named;
  for (const auto& word : words) {
    const std::string lower = paths::_lower(word);
    if (lower == "all") {
      for (auto& s : catalog::mirrored()) wanted.push_back(s);
    } else if (std::find(catalog::GROUPS.begin(), catalog::GROUPS.end(), lower) != catalog::GROUPS.end()) {
      for (const auto& row : catalog::INSTRUMENTS())
        if (row.group == lower) wanted.push_back(row.symbol);
    } else {
      const std::string up = portable::_upper(word);
      wanted.push_back(up);
      // Only symbols spelt out one by one are insisted on. Those that come in through "all" or a
      // group still drop to the refresh pace when stalled.
      named.insert(up);
    }
  }
  Considered out;
  std::set<std::string> seen;
  // Keeps the first occurrence, so "all" together with a symbol it covers does not make the run
  // handle that symbol twice.
  for (auto& s : wanted)
    if (seen.insert(s).second) out.symbols.push_back(s);
  std::stable_sort(out.symbols.begin(), out.symbols.end(),
                   [](const std::string& a, const std::string& b) { return fetch::priority(a) < fetch::priority(b); });
  out.insist = named;
  // Splits at commas and drops empty pieces: "eurusd,,gbpusd" adds EURUSD and GBPUSD. An empty
  // text gives one empty piece and ends the loop. These names join `insist` only; they do not add
  // instruments to the run.
  size_t start = 0;
  while (start <= insist_text.size()) {
    size_t comma = insist_text.find(',', start);
    if (comma == std::string::npos) comma = insist_text.size();
    const std::string piece = portable::_upper(paths::_strip(insist_text.substr(start, comma - start)));
    if (!piece.empty()) out.insist.insert(piece);
    start = comma + 1;
  }
  return out;
}

}  // namespace pelorin::mirror_job
