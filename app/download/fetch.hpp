// The download core: planning an instrument's history in units of its source, fetching the units
// still missing on a pool of workers, folding them into the store batch by batch, and the
// progress record every long job shares with the page.
//
// Units: a year "YYYY" (histdata), a month "YYYY-MM" (binance), a UTC day "YYYY-MM-DD"
// (dukascopy). The download manifest, manifest.json in the instrument's store folder:
//   {"done": [unit, ...], "empty": [unit, ...], "at": {unit: unix seconds, ...}}
//   done   units fetched and merged;  empty   units the source answered 404 for;
//   at     when each was fetched. A unit fetched before its source had published all of it (its
//          `at` is less than PUBLISH_GRACE past the unit's end) is fetched again.
// The manifest is written after the bars it speaks of, under the instrument's writer hold, so a
// power cut can leave a unit fetched twice but never one marked done whose bars went back.
//
// Threads: download() runs on the caller's thread (a job thread or the command line) and starts
// its own workers, which only fetch; merging, the manifest and the meta record happen on the
// caller's thread. A Progress is written under its `lock` by the download and read through
// snapshot() by any thread; `cancelled` is an atomic flag anyone may set. MIN_FREE_BYTES() is read
// from the environment once, on first use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace pelorin::fetch {

using Date = std::chrono::year_month_day;

inline constexpr int64_t GIB = 1073741824;
inline constexpr int64_t DEFAULT_MIN_FREE_GB = 8;

// The first year the Dukascopy day feed holds.
inline constexpr int DAY_FEED_FROM = 2003;
// Units merged into the store at once.
inline constexpr std::size_t BATCH = 400;
// Workers of one download: units by year or month, units by day; funding months.
inline constexpr int WORKERS = 4;
inline constexpr int DAY_WORKERS = 16;
inline constexpr int FUNDING_WORKERS = 8;
// Seconds after a unit's end before a fetch of it counts as complete.
inline constexpr int64_t PUBLISH_GRACE = 172800;

inline constexpr std::string_view BLOCKED_SAID =
    "The request was refused. This usually means the country is blocked. Try again on a different connection.";
inline constexpr std::string_view DISK_FULL_SAID =
    "The disk is full. Free some space and press Download again; everything fetched so far is kept.";
inline constexpr std::string_view OFFLINE_SAID =
    "No connection. Check the internet and press Download again; everything fetched so far is kept.";
inline constexpr std::string_view STOPPED_SAID =
    "The download stopped and could not be finished. Try again; everything fetched so far is kept.";
inline constexpr std::string_view OUT_OF_TIME_SAID = "stopped: out of time for this run";
inline constexpr std::string_view CANCELLED_SAID = "cancelled; everything fetched so far is kept";
// A coin pair whose first month has no archive yet: there is nothing to measure its step from.
inline constexpr std::string_view NOT_PUBLISHED_SAID =
    "This market's history is not published yet. Try again next month.";

// ---- the progress record -----------------------------------------------------------------------
// One long job's state. Writers hold `lock` for every change; `cancelled` is read and set without
// it. `extra` holds fields a job adds of its own (the installer download's); snapshot() leaves
// them out.
class Progress {
 public:
  Progress(std::string symbol, int64_t total);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  mutable std::mutex lock;
  std::string symbol;
  int64_t total = 0;
  int64_t done = 0;
  int64_t bars = 0;
  std::vector<std::string> failed;
  int64_t blocked = 0;
  int64_t offline = 0;
  std::string stop_said;
  double started = 0;  // Unix seconds
  bool finished = false;
  std::atomic<bool> cancelled{false};
  std::string message;
  std::optional<int64_t> arrived;  // units that arrived; unset unless a download counts them
  json::Object extra;

  // False when failures were recorded and nothing arrived or no bar is held. Takes `lock`.
  bool ok() const;
  // Under `lock`: symbol, total, done, bars, failed, elapsed, eta, finished, cancelled, message,
  // blocked, ok.
  json::Object snapshot() const;
  // ok() for a caller already holding `lock`.
  bool _ok_held() const noexcept;
};
using ProgressSnapshot = json::Object;

// ---- planning ----------------------------------------------------------------------------------
// "YYYY-MM-DD" as a date; a core::Refusal naming the text for anything else.
Date parse_date(std::string_view text);
// Every unit key covering `start`..`end` (both included), in order. Without start: 1 January of
// the instrument's first year (never before DAY_FEED_FROM for the day feed); without end: today
// (UTC). Refuses an unknown symbol (catalog::UnknownInstrument) and an unknown source.
std::vector<std::string> plan(std::string_view symbol, std::optional<Date> start, std::optional<Date> end);
// The units of `units`, in order, that are not fetched for good by the manifest.
std::vector<std::string> pending(std::string_view symbol, const std::vector<std::string>& units);

// ---- the manifest ------------------------------------------------------------------------------
// Missing, unreadable or not an object reads as empty; done, empty and at are always present.
json::Object read_manifest(std::string_view symbol);
// Makes the store folder when missing; replaces manifest.json whole (compact JSON).
void write_manifest(std::string_view symbol, const json::Object& manifest);

// ---- the download ------------------------------------------------------------------------------
// Fetches every pending unit of the instrument and folds it into the store, reporting into
// `progress` (a record of its own when none): total becomes the number of pending units and
// arrived 0; done, bars, failed and message stay current; no unit starts once `cancelled` is set,
// a unit that could not be fetched is recorded in failed, and a unit that could not be reached
// (offline, refused) stops the run with its sentence in stop_said and message. Past `deadline`
// (Unix seconds) no further unit starts and message becomes OUT_OF_TIME_SAID. Sets finished when
// it returns. Answers the meta record. Raises what goes wrong with the price step, the store, the
// disk (DISK_FULL as an OsError ENOSPC when the drive lacks the room the download needs) or the
// catalogue; everything merged before that is kept.
json::Object download(std::string_view symbol, std::optional<Date> start = std::nullopt,
                      std::optional<Date> end = std::nullopt, std::optional<int> workers = std::nullopt,
                      Progress* progress = nullptr, std::optional<double> deadline = std::nullopt);

// Writes an error that ended a download into its record, under its lock: message becomes
// why_it_stopped, failed gains "<kind>: <text>" (with `only_unexplained`, only when the sentence
// is the general STOPPED_SAID, which cannot explain it), finished is set. The download route and
// the command-line tool both end a failed run this way. Never raises.
void record_failure(Progress& prog, std::exception_ptr error, bool only_unexplained = false) noexcept;

// One sentence for the person for any error a download or fetch can end with. Never raises.
std::string why_it_stopped(std::exception_ptr error) noexcept;
std::string why_it_stopped(const std::exception& error) noexcept;
// The kind name an escaped error is written down with ("OSError", "Refusal", ...). Never raises.
std::string kind_name(std::exception_ptr error) noexcept;

// "Most useful first": (0, place in the fixed list) for a listed symbol, else (1, catalogue
// place), (1, 1000000000) for a symbol the catalogue lacks. Never raises.
std::pair<int, int64_t> priority(std::string_view symbol) noexcept;
// The fixed list, in its order.
const std::vector<std::string_view>& PRIORITY();

// ---- room on the drive -------------------------------------------------------------------------
// The free space a download keeps on the store's drive: CORVANE_MIN_FREE_GB (a whole number of
// GiB, blanks around it allowed; unset or unreadable gives 8) times 1 GiB. Fixed at first use.
// It is the most any download asks for: the room asked is the estimate, capped by it.
int64_t MIN_FREE_BYTES() noexcept;
// The same rule on a given setting text (nullptr: unset). For tests and for MIN_FREE_BYTES.
int64_t _min_free_from(const char* setting) noexcept;

// Free bytes (available to this user) on the drive holding `at`, by default paths::data_dir(),
// measured at the nearest existing folder on the way up. When the system cannot tell, twice
// MIN_FREE_BYTES(). Never raises.
int64_t free_space(const std::optional<std::string>& at = std::nullopt) noexcept;

// The bytes `units` pending units of the instrument will add to the store (its cost per year).
int64_t estimate_bytes(std::string_view symbol, std::size_t units);

}  // namespace pelorin::fetch
