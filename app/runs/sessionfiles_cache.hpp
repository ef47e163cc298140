// The caches the saved-run list, the journal and the question share, and the one reading of a run
// file that fills them. For the source files of sessionfiles only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runs/sessionfiles_internal.hpp"

namespace pelorin::sessionfiles::caching {

// The key a file is cached under.
std::string absolute(const std::string& p);

struct Stamp {
  int64_t mtime_ns = 0;
  uint64_t size = 0;
  bool operator==(const Stamp&) const = default;
};

// A run's journal rows as the answer writes them, each with its sort key: a warm journal only sorts
// and joins texts.
using Rows = std::shared_ptr<const RunRows>;
using Keys = std::shared_ptr<const RunKeys>;

struct Keyed {
  Stamp stamp;
  std::optional<Keys> keys;  // nothing: the file is no run
  uint64_t used = 0;         // the `tick` of its last use
};

struct Caches {
  std::mutex mu;
  Bounds bounds;
  std::map<std::string, std::pair<Stamp, std::optional<json::Object>>> listed;
  std::map<std::string, std::pair<Stamp, std::optional<Rows>>> journaled;
  size_t journaled_rows = 0;  // the rows of every entry, kept as entries come and go
  // The question's keys, apart from the rows: a few bytes a row, so they hold the runs of a folder
  // far past the rows' bound and the question never rereads a file that did not change. Invalidated
  // per file by its stamp; past their bound the least recently used files go one by one, never one
  // that the question under way has used, so a folder too large for them still keeps most.
  std::map<std::string, Keyed> keyed;
  std::map<uint64_t, std::string> keyed_by_use;  // the same entries, least recently used first
  size_t keyed_rows = 0;
  uint64_t tick = 0;
  // Files being read into the caches now: a second reader of one waits for the first, so the
  // warm-up and a request that meet on a file read it once.
  std::set<std::string> reading;
  std::condition_variable read_ended;
  // Lists and journal requests under way; the warm-up starts no file while any is.
  int asking = 0;
  std::condition_variable quiet;
  std::function<void(const std::string&)> warm_hook;
};
Caches& caches();

json::Object summary_of(const std::string& f, const RunRows& rr);

// A request that lists or gathers, counted while it runs so the warm-up gives way to it.
struct Asking {
  Asking();
  ~Asking();
  Asking(const Asking&) = delete;
  Asking& operator=(const Asking&) = delete;
};

// What one reading of a run file gives: whether it is a run, its rows and its keys (each only
// where it was asked for or made).
struct Got {
  bool run = false;
  Rows rows;
  Keys keys;
};

// The rows (or, with `want_keys`, the keys) of run file `f` (at `path`, cached under `key`): from
// the caches while the file's stamp holds, else read once in one pass and kept for the journal,
// the list and the question alike. `ahead` (the warm-up) and the question keep no rows that would
// empty their cache, only the keys and the list's line. `since`: the question's start, whose keys
// are not given up for others; the warm-up gives up none (0), and says in `full` when a file's
// keys found no room.
Got read_run(const std::string& path, const std::string& key, const std::string& f, const Folder& folder,
             const std::optional<Stamp>& stamp, bool own, bool want_keys = false, uint64_t since = UINT64_MAX,
             bool ahead = false, bool* full = nullptr);

// The folder's ".json" names in the journal's order, or nothing when there is no runs folder.
std::optional<std::vector<std::string>> journal_names(const std::string& dir);
std::optional<Stamp> stamp_of(const std::string& path);

}  // namespace pelorin::sessionfiles::caching
