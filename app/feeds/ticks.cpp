/*
 * Answers requests for one hour of ticks from disk or else from the feed, joining simultaneous
 * requests for the same symbol and hour onto one fetch. get() tries cached() first, then under
 * _lock finds the hour in _missing, joins its entry in _fetching, or adds an entry and becomes the
 * fetcher. The fetcher runs _fetch_hour(), which saves rows or records a miss, and then publishes
 * the result through the entry that waiters sleep on. _lock guards both collections, and each
 * entry has its own mutex for its result.
 */
#include "feeds/ticks.hpp"

#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "core/errors.hpp"
#include "platform/fs.hpp"
#include "sources/dukascopy.hpp"
#include "store/catalog.hpp"

namespace pelorin::ticks {
namespace {

using Key = std::pair<std::string, int64_t>;

// Held through shared_ptr by the fetcher and its waiters, so it outlives its removal from
// _fetching. done and rows are guarded by m.
struct Fetch {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int waiters = 0;  // guarded by _lock
  std::optional<std::vector<store::TICK>> rows;
};

std::mutex _lock;
// Hours known to have no ticks, kept in memory until forget_misses(). Fetches that fail for other
// reasons are not added, so a later request tries them again.
std::set<Key> _missing;
std::map<Key, std::shared_ptr<Fetch>> _fetching;

std::mutex seam_lock;
Fetcher fetcher;
double wait_seconds = WAIT_MOST;

// Changes ASCII letters only; "eurusd" and "EURUSD" thus share one key and one file.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return out;
}

TickReply _reply(const std::string& symbol, int64_t hour, std::optional<std::vector<store::TICK>> rows,
                 std::string how) {
  TickReply r;
  r.symbol = symbol;
  r.hour = hour;
  // The count must be taken before rows is moved into the reply below.
  r.ticks = rows ? int64_t(rows->size()) : 0;
  r.how = std::move(how);
  r.rows = std::move(rows);
  return r;
}

void miss(const Key& k) {
  std::lock_guard g(_lock);
  _missing.insert(k);
}

std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

TickReply _fetch_hour(const std::string& symbol, int64_t hour) {
  const catalog::Instrument inst = catalog::get(symbol);
  // The duka code wins when set; otherwise the instrument's own code serves, but only if its
  // source is dukascopy.
  std::string code = !inst.duka.empty() ? inst.duka : inst.source == "dukascopy" ? inst.code : std::string();
  if (code.empty()) {
    miss({symbol, hour});
    return _reply(symbol, hour, std::nullopt, "this instrument has no tick source");
  }
  Fetcher f;
  {
    std::lock_guard g(seam_lock);
    f = fetcher;
  }
  const std::chrono::sys_seconds at{std::chrono::seconds(hour)};
  std::vector<store::TICK> rows;
  try {
    const int scale = sources::dukascopy::scale_for(inst);
    rows = f ? f(code, at, inst.point, scale) : sources::dukascopy::fetch_hour_ticks(code, at, inst.point, scale);
  } catch (const core::NotFound&) {
    miss({symbol, hour});
    return _reply(symbol, hour, std::nullopt, "no ticks published for this hour");
  } catch (const std::exception& e) {
    return _reply(symbol, hour, std::nullopt, std::string("could not be fetched: ") + e.what());
  }
  // An empty hour is remembered as a miss rather than saved, because cached() treats an empty file
  // as bad and removes it.
  if (rows.empty())
    miss({symbol, hour});
  else
    _save(symbol, hour, rows);
  return _reply(symbol, hour, std::move(rows), "fetched");
}

}  // namespace

int64_t hour_of(int64_t when) {
  if (when < 0 || when >= WHEN_LIMIT) throw core::Refusal("That was not readable.");
  // Rounds down to the hour: 7265 % 3600 is 65, giving 7200.
  return when - when % HOUR;
}

std::string path_for(std::string_view symbol, int64_t hour) {
  // Civil-calendar arithmetic, never the process's time zone.
  using namespace std::chrono;
  const sys_seconds at{seconds(hour)};
  const sys_days day = floor<days>(at);
  const year_month_day ymd{day};
  // Hours since that day's midnight: for 90000 the day starts at 86400, leaving 3600, so h is 1
  // and the file is 1970-01/02-01.bin.
  const int64_t h = (hour - int64_t(day.time_since_epoch().count()) * 86400) / 3600;
  char month[16], file[16];
  std::snprintf(month, sizeof month, "%04d-%02u", int(ymd.year()), unsigned(ymd.month()));
  std::snprintf(file, sizeof file, "%02u-%02d.bin", unsigned(ymd.day()), int(h));
  return store::sym_dir(symbol) + "/ticks/" + month + "/" + file;
}

std::optional<std::vector<store::TICK>> cached(std::string_view symbol, int64_t hour) {
  const std::string path = path_for(symbol, hour);
  platform::ReadResult got = platform::read_file(path);
  if (got.err) return std::nullopt;
  const std::string& b = got.bytes;
  static const char zero[sizeof(store::TICK)] = {};
  // The order matters: once the size is known to be a non-zero multiple of a record, there is a
  // whole first record to compare. A first record of all zeros marks the file as bad.
  if (b.empty() || b.size() % sizeof(store::TICK) != 0 || std::memcmp(b.data(), zero, sizeof zero) == 0) {
    (void)platform::remove_file(path);
    return std::nullopt;
  }
  std::vector<store::TICK> rows(b.size() / sizeof(store::TICK));
  // The file holds TICK exactly as it lies in memory, so changing that struct's layout changes the
  // meaning of files already saved.
  std::memcpy(rows.data(), b.data(), b.size());
  return rows;
}

void _save(std::string_view symbol, int64_t hour, const std::vector<store::TICK>& rows) noexcept {
  try {
    const std::string path = path_for(symbol, hour);
    if (platform::make_dirs(folder_of(path), 0755)) return;
    // A name of this save's own: two fetches of one hour never truncate each other's file.
    const std::string part = path + "." + platform::random_hex(12) + ".part";
    std::string_view bytes(reinterpret_cast<const char*>(rows.data()), rows.size() * sizeof(store::TICK));
    // The bytes are synced before the rename, so the final name is not given to data still waiting
    // to reach the disk.
    if (platform::write_file_synced(part, bytes, 0644) || platform::rename_replace(part, path)) {
      (void)platform::remove_file(part);
      return;
    }
    platform::sync_dir(folder_of(path));
  } catch (...) {  // a cache that cannot be written only costs a later fetch
  }
}

TickReply get(std::string_view asked, int64_t when) {
  const std::string symbol = upper(asked);
  const int64_t hour = hour_of(when);
  (void)catalog::get(symbol);
  if (auto rows = cached(symbol, hour)) return _reply(symbol, hour, std::move(rows), "cache");

  const Key key{symbol, hour};
  std::shared_ptr<Fetch> entry;
  bool fetcher_here = false;
  {
    // The miss check, the lookup and the insertion share one hold of the lock; otherwise two
    // requests could both become the fetcher.
    std::lock_guard g(_lock);
    if (_missing.count(key)) return _reply(symbol, hour, std::nullopt, "not available");
    auto it = _fetching.find(key);
    if (it != _fetching.end()) {
      entry = it->second;
      ++entry->waiters;
    } else {
      entry = std::make_shared<Fetch>();
      _fetching.emplace(key, entry);
      fetcher_here = true;
    }
  }

  if (!fetcher_here) {
    double wait;
    {
      std::lock_guard g(seam_lock);
      wait = wait_seconds;
    }
    std::optional<std::vector<store::TICK>> rows;
    {
      std::unique_lock g(entry->m);
      // The predicate covers a fetch that finished before this wait began, as well as spurious
      // wake-ups.
      entry->cv.wait_for(g, std::chrono::duration<double>(wait), [&] { return entry->done; });
      // Copied, not moved, since several waiters may take the same rows.
      if (entry->done) rows = entry->rows;
    }
    if (rows && !rows->empty()) return _reply(symbol, hour, std::move(rows), "cache");
    // _fetch_hour() records a miss before finish() wakes anyone, so a waiter can tell an hour
    // without ticks from a failure or a timeout.
    bool missing;
    {
      std::lock_guard g(_lock);
      missing = _missing.count(key) > 0;
    }
    return _reply(symbol, hour, std::nullopt, missing ? "not available" : "could not be fetched");
  }

  // Must run on every way out of the fetch, or the entry would stay and later requests would wait
  // on it in vain. The entry leaves _fetching before done is set, so a woken waiter that asks
  // again cannot join a finished fetch.
  auto finish = [&](std::optional<std::vector<store::TICK>> rows) {
    {
      std::lock_guard g(entry->m);
      entry->rows = std::move(rows);
    }
    {
      std::lock_guard g(_lock);
      _fetching.erase(key);
    }
    {
      std::lock_guard g(entry->m);
      entry->done = true;
    }
    entry->cv.notify_all();
  };
  TickReply r;
  try {
    r = _fetch_hour(symbol, hour);
  } catch (...) {
    finish(std::nullopt);
    throw;
  }
  finish(r.rows);
  return r;
}

void forget_misses() {
  // Fetches already under way are left alone.
  std::lock_guard g(_lock);
  _missing.clear();
}

void _set_fetcher(Fetcher f) {
  std::lock_guard g(seam_lock);
  fetcher = std::move(f);
}

int _waiting(std::string_view symbol, int64_t hour) {
  std::lock_guard g(_lock);
  auto it = _fetching.find({upper(symbol), hour});
  return it == _fetching.end() ? 0 : it->second->waiters;
}

void _set_wait(double seconds) {
  std::lock_guard g(seam_lock);
  // Zero is kept as given: a waiter then gives up at once unless the fetch is already done.
  wait_seconds = seconds < 0 ? WAIT_MOST : seconds;
}

}  // namespace pelorin::ticks
