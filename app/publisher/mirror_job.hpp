// The mirror job: keeps a published release current one instrument at a time, with the release as
// its only saved state.
//
// An instrument's turn: put back what the release holds (restore), fetch the difference within
// its slice of the run's budget, publish its pieces, send up the pieces whose digest or file name
// changed (and those the restore found missing), write and send up the listing, then take the
// superseded files off the release, and remove the instrument's store folder whatever happened.
// Superseded files go only once the listing that no longer names them is up, so a failed listing
// upload never leaves a live listing naming deleted files. Peak disk is one instrument.
//
// The release is written only through GitHub's command-line tool `gh`, found on PATH, run with an
// argument vector (never a shell) and always told the repository, since it otherwise takes the one
// of the current folder.
//
// Threads: everything runs on the caller's thread, except the ticker beside each download (it
// only reads the progress through snapshot()). request_stop() may be called from any thread (the
// tool's signal thread): it cancels the download under way, and the run ends with Interrupted at
// its next step, after forgetting the instrument's folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "download/fetch.hpp"

namespace pelorin::mirror_job {

inline constexpr double REFRESH_HOURS = 20;
inline constexpr int64_t STALLED_AFTER = 2;
inline constexpr int64_t PER_SYMBOL_MINUTES = 25;
inline constexpr std::string_view JOB_NUMBERS[] = {"backlog", "stalled", "refreshed"};
inline constexpr std::string_view DEFAULT_TAG = "history";

struct Result {
  int64_t published = 0;
  std::vector<std::string> touched;
  int64_t backfilling = 0;
  bool out_of_time = false;
};

// A stop request reached the run: not an ordinary error, so no instrument's guard takes it.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

// The listing as the run holds it: symbol -> IndexEntry, in the listing's order.
using Index = json::Object;

// ---- the run -----------------------------------------------------------------------------------
Result run(const std::string& base_url, const std::string& out_dir, const std::vector<std::string>& symbols,
           double minutes, const std::string& tag = std::string(DEFAULT_TAG), bool do_upload = true,
           const std::set<std::string>& insist = {});
// The entries sorted by symbol, written as the folder's listing.
void write_index(const Index& index, const std::string& out_dir);

// ---- choosing and pacing -----------------------------------------------------------------------
std::vector<std::string> choose(const std::vector<std::string>& symbols, const Index& index,
                                const std::set<std::string>& insist = {});
// Units of the instrument's whole plan that its manifest lists neither as done nor as empty.
int64_t backlog(const std::string& symbol);
double _checked_at(const json::Object& entry);
double _age_hours(const json::Object& entry);
bool shut_all_day(const std::string& symbol, const json::Object* entry, std::optional<double> now = std::nullopt);
double slice_for(std::optional<double> deadline, int64_t remaining = 1);
// Runs the download with a ticker line every tick; the progress record it filled.
std::shared_ptr<fetch::Progress> _with_ticker(const std::string& symbol, std::optional<double> deadline);
json::Object _job_numbers(const json::Object& entry);

// ---- the release -------------------------------------------------------------------------------
Index published(const std::string& base_url);
std::string repo_of(const std::string& base_url);
void upload(const std::string& path, const std::string& tag, const std::string& repo);
std::vector<std::string> prune(Index& index, const std::string& tag, bool do_upload, const std::string& repo);
std::optional<json::Object> publish_instrument(const std::string& symbol, const std::string& out_dir,
                                               const json::Object* was, int64_t gained);
std::optional<int64_t> _ticks_from(const std::string& symbol, const json::Object& meta);
bool _stale(const json::Object* old, const json::Object& fresh);
void forget(const std::string& symbol) noexcept;

// ---- the restore -------------------------------------------------------------------------------
// The M1 bars held afterwards (0 when the store already held some, or there is no entry). The
// names of the pieces that could not be had are added to `missing` when given.
int64_t restore(const std::string& symbol, const std::string& base_url, const json::Object* entry,
                std::vector<std::string>* missing = nullptr);
void _refetch_missing(const std::string& symbol, const json::Object& entry, const std::vector<std::string>& missing);

// ---- the command line --------------------------------------------------------------------------
// The command line's words (symbols, group names, "all" in any letter case; none means "all") as
// the symbols the run considers, each once and most useful first, and the symbols it insists on:
// every symbol named on its own and the comma-separated pieces of `insist_text`, upper-cased.
// The tool's main (tools/mirror_job.cpp) parses the options around it.
struct Considered {
  std::vector<std::string> symbols;
  std::set<std::string> insist;
};
Considered _considered(const std::vector<std::string>& words, const std::string& insist_text);

// ---- stopping and seams ------------------------------------------------------------------------
void request_stop() noexcept;
bool stopping() noexcept;
void _reset_stop() noexcept;
// The clock (Unix seconds, with fraction); empty: the system's.
void _set_clock(std::function<double()> now);
double _now();
// Seconds between ticker lines (15); tests shorten it.
void _set_tick(double seconds);
// Python's literal form of a value: 'text' with backslash escapes, True/False, None, [..], {..}.
std::string _literal(const json::Value& v);

}  // namespace pelorin::mirror_job
