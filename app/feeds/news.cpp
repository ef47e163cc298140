/*
 * Downloads a JSON calendar from the first mirror that gives a usable one and hands the stored
 * copy to readers. refresh() looks at the file's age, walks the mirrors in order, and lets a body
 * reach write_whole() only after events_of() accepts it. held() reads the file back separately, so
 * the file on disk is what the two share. keep_current() repeats refresh() on a background thread,
 * and seam_lock guards the replaceable clock and sleep.
 */
#include "feeds/news.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/thread.hpp"
#include "core/utf8.hpp"
#include "platform/fs.hpp"
#include "settings/paths.hpp"
#include "sources/net.hpp"

namespace pelorin::news {
namespace {

std::mutex seam_lock;
std::function<double()> clock_seam;
std::function<void(double)> sleep_seam;

double now() {
  {
    std::lock_guard g(seam_lock);
    // The replacement clock runs while seam_lock is held, so it must not call _set_clock or
    // _set_sleep itself.
    if (clock_seam) return clock_seam();
  }
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void nap(double seconds) {
  // Copied out so that the lock is free during the sleep; holding it for an hour would block now()
  // and both setters.
  std::function<void(double)> s;
  {
    std::lock_guard g(seam_lock);
    s = sleep_seam;
  }
  if (s)
    s(seconds);
  else
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

json::Object empty_calendar() { return json::Object{{"events", json::Array{}}}; }

// The number of events, or a refusal when the text is not a calendar.
std::size_t events_of(const std::string& body) {
  json::Value v = json::parse(body);
  if (!v.is_object()) throw core::Refusal("that is not a calendar");
  const json::Value* ev = v.as_object().find("events");
  if (!ev || !ev->is_array()) throw core::Refusal("that is not a calendar");
  return ev->as_array().size();
}

std::string os_text(const std::string& step, int err) { return step + ": " + std::strerror(err); }

void write_whole(const std::string& body) {
  std::string root = paths::root();
  if (root.empty()) throw core::Failure("no root folder");
  if (int e = platform::make_dirs(root, 0755)) throw core::Failure(os_text("cannot make " + root, e));
  const std::string final_path = path();
  // A name of this write's own: the start-up and hourly refreshes never truncate each other's.
  const std::string tmp = final_path + "." + platform::random_hex(12) + ".tmp";
  // The temporary file lies beside the final one, so the rename stays within one folder.
  if (int e = platform::write_file(tmp, body, 0644)) {
    (void)platform::remove_file(tmp);
    throw core::Failure(os_text("cannot write " + tmp, e));
  }
  if (int e = platform::rename_replace(tmp, final_path)) {
    (void)platform::remove_file(tmp);
    throw core::Failure(os_text("cannot replace " + final_path, e));
  }
}

}  // namespace

std::string path() {
  std::string root = paths::root();
  if (!root.empty() && root.back() != '/') root += '/';
  return root + NAME;
}

json::Object held() {
  try {
    platform::ReadResult got = platform::read_file(path());
    if (got.err || !core::utf8::valid(got.bytes)) return empty_calendar();
    json::Value v = json::parse(got.bytes);
    if (!v.is_object()) return empty_calendar();
    const json::Value* ev = v.as_object().find("events");
    if (!ev || !ev->is_array()) return empty_calendar();
    return std::move(v.as_object());
  } catch (...) {  // whatever the file holds, a calendar that cannot be read is no calendar
    return empty_calendar();
  }
}

double age() {
  platform::PathInfo info = platform::what_is(path());
  // Infinity fails the isfinite test in recent(), so a missing file leads to a fetch.
  if (info.err) return std::numeric_limits<double>::infinity();
  return now() - double(info.mtime_ns) / 1e9;
}

// An age of 10800 is recent, 14400 is not, and -20000 (a file dated far ahead) is not either.
bool recent(double a) { return std::isfinite(a) && a < STALE_AFTER && a > -STALE_AFTER; }

json::Object refresh(bool force) noexcept {
  try {
    if (!force && recent(age())) return json::Object{{"ok", true}, {"fetched", false}, {"reason", "recent enough"}};
    std::vector<std::string> problems;
    for (const paths::MirrorEntry& m : paths::mirror_order()) {
      std::string url = m.url;
      while (!url.empty() && url.back() == '/') url.pop_back();
      url += "/";
      url += NAME;
      // The try is per mirror: a failed download, a refused body or a failed write is noted and
      // the next mirror gets its turn.
      try {
        std::string body = sources::net::fetch(url, {.timeout = FETCH_TIMEOUT, .attempts = 1, .most = CALENDAR_MOST});
        // Counting comes before writing, so a body that is not a calendar cannot replace the one
        // held.
        const std::size_t n = events_of(body);
        write_whole(body);
        return json::Object{{"ok", true}, {"fetched", true}, {"events", int64_t(n)}, {"from", m.id}};
      } catch (const std::exception& e) {
        problems.push_back((m.id.empty() ? std::string("mirror") : m.id) + ": " + e.what());
      }
    }
    // Only the first mirror's problem is told, even when several failed.
    return json::Object{{"ok", false},
                        {"fetched", false},
                        {"problem", problems.empty() ? std::string("no mirror is set") : problems.front()}};
  } catch (const std::exception& e) {
    // Building this answer allocates and may throw again; escaping a noexcept function would end
    // the program, so an empty object is the last resort.
    try {
      return json::Object{{"ok", false}, {"fetched", false}, {"problem", std::string(e.what())}};
    } catch (...) {
      return {};
    }
  } catch (...) {
    return {};
  }
}

void keep_current() noexcept {
  try {
    core::start_thread("news-hourly", [] {
      for (;;) {
        // Sleeping comes first, so the first look is one CHECK_EVERY after the start. Looks that
        // find a file younger than STALE_AFTER fetch nothing.
        nap(CHECK_EVERY);
        (void)refresh();
      }
    });
  } catch (...) {  // no hourly look: the start-up refresh and the held file still stand
  }
}

void _set_clock(std::function<double()> clock) {
  std::lock_guard g(seam_lock);
  clock_seam = std::move(clock);
}

void _set_sleep(std::function<void(double)> sleep) {
  std::lock_guard g(seam_lock);
  sleep_seam = std::move(sleep);
}

}  // namespace pelorin::news
