// The caches the list, the journal and the question share, and the one reading of a run file that
// fills them: a file one thread is reading, another waits for rather than reads.
#include "runs/sessionfiles_cache.hpp"

#include <filesystem>

namespace pelorin::sessionfiles {

namespace caching {

std::string absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/' && p.find("/.") == std::string::npos && p.find("//") == std::string::npos) return p;
  std::error_code ec;
  std::filesystem::path a = std::filesystem::absolute(p, ec);
  return (ec ? std::filesystem::path(p) : a).lexically_normal().string();
}

Caches& caches() {
  static Caches& c = *new Caches;
  return c;
}

json::Object summary_of(const std::string& f, const RunRows& rr) {
  return json::Object{{"name", f.substr(0, f.size() - 5)}, {"symbol", rr.symbol}, {"time", rr.time}, {"trades", rr.trades}};
}

Asking::Asking() {
  std::lock_guard g(caches().mu);
  ++caches().asking;
}
Asking::~Asking() {
  std::lock_guard g(caches().mu);
  if (--caches().asking == 0) caches().quiet.notify_all();
}

namespace {

void list_store(Caches& c, const std::string& key, const Stamp& stamp, std::optional<json::Object> summary) {
  std::lock_guard g(c.mu);
  if (c.listed.size() >= c.bounds.listed_most) c.listed.clear();
  c.listed[key] = {stamp, std::move(summary)};
}

// Marks a key entry used now. Under the caches' lock.
void touch(Caches& c, Keyed& k, const std::string& key) {
  if (k.used) c.keyed_by_use.erase(k.used);
  k.used = ++c.tick;
  c.keyed_by_use.emplace(k.used, key);
}

// Keeps a file's keys, making room by dropping the least recently used files that were not used
// since `since`; when that cannot make room, the keys are not kept (false). Under the caches' lock.
bool keys_store(Caches& c, const std::string& key, const Stamp& stamp, const std::optional<Keys>& keys,
                uint64_t since) {
  auto rows_of = [](const Keyed& k) { return k.keys && *k.keys ? (*k.keys)->rows.size() : size_t(0); };
  const size_t n = keys && *keys ? (*keys)->rows.size() : 0;
  if (auto it = c.keyed.find(key); it != c.keyed.end()) {
    c.keyed_rows -= rows_of(it->second);
    c.keyed_by_use.erase(it->second.used);
    c.keyed.erase(it);
  }
  const size_t most_rows = c.bounds.keyed_rows, most_files = c.bounds.listed_most;
  while (c.keyed_rows + n > most_rows || c.keyed.size() >= most_files) {
    auto oldest = c.keyed_by_use.begin();
    if (oldest == c.keyed_by_use.end() || oldest->first >= since) return false;
    auto it = c.keyed.find(oldest->second);
    c.keyed_rows -= rows_of(it->second);
    c.keyed.erase(it);
    c.keyed_by_use.erase(oldest);
  }
  Keyed& slot = c.keyed[key];
  slot.stamp = stamp;
  slot.keys = keys;
  c.keyed_rows += n;
  touch(c, slot, key);
  return true;
}

}  // namespace

Got read_run(const std::string& path, const std::string& key, const std::string& f, const Folder& folder,
             const std::optional<Stamp>& stamp, bool own, bool want_keys, uint64_t since,
             bool ahead, bool* full) {
  Caches& c = caches();
  size_t journaled_most, listed_most;
  {
    std::unique_lock g(c.mu);
    c.read_ended.wait(g, [&] { return !c.reading.count(key); });
    if (stamp && own) {
      auto it = c.journaled.find(key);
      const bool rows_hit = it != c.journaled.end() && it->second.first == *stamp;
      if (!want_keys && rows_hit) return {bool(it->second.second), it->second.second.value_or(nullptr), nullptr};
      if (want_keys) {
        auto k = c.keyed.find(key);
        if (k != c.keyed.end() && k->second.stamp == *stamp) {
          touch(c, k->second, key);
          return {bool(k->second.keys), nullptr, k->second.keys.value_or(nullptr)};
        }
        if (rows_hit && !it->second.second) return {};  // known to be no run
      }
    }
    journaled_most = c.bounds.journaled_rows;
    listed_most = c.bounds.listed_most;
    c.reading.insert(key);
  }
  struct Ended {
    Caches& c;
    const std::string& key;
    ~Ended() {
      std::lock_guard g(c.mu);
      c.reading.erase(key);
      c.read_ended.notify_all();
    }
  } ended{c, key};
  Got got;
  std::optional<RunRows> made = _journal_texts(path, f, folder);
  if (made) {
    got.run = true;
    got.keys = std::make_shared<const RunKeys>(_keys_of(*made));
    got.rows = std::make_shared<const RunRows>(std::move(*made));
  }
  const size_t n = got.run ? got.rows->rows.size() : 0;
  if (stamp) {
    std::lock_guard g(c.mu);
    if (n <= journaled_most) {
      // The entry this one replaces still counts toward the bound until it is replaced.
      const bool over = c.journaled_rows + n > journaled_most || c.journaled.size() >= listed_most;
      // Past the rows' bound the warm-up and the question keep the keys alone.
      if (!over || !(ahead || want_keys)) {
        if (over) {
          c.journaled.clear();
          c.journaled_rows = 0;
        }
        auto& slot = c.journaled[key];
        if (slot.second && *slot.second) c.journaled_rows -= (*slot.second)->rows.size();
        slot = {*stamp, got.run ? std::optional(got.rows) : std::nullopt};
        c.journaled_rows += n;
      }
    }
    if (own && !keys_store(c, key, *stamp, got.run ? std::optional(got.keys) : std::nullopt, since) && ahead) {
      if (full) *full = true;
      return got;  // nor the list's line: its cache is as full
    }
  }
  // Only a file whose name is its own is ever listed from the cache.
  if (stamp && own) list_store(c, key, *stamp, got.run ? std::optional(summary_of(f, *got.rows)) : std::nullopt);
  return got;
}

}  // namespace caching

using namespace caching;

void _set_bounds(Bounds b) {
  std::lock_guard g(caches().mu);
  caches().bounds = b;
}
void _forget_caches() {
  std::lock_guard g(caches().mu);
  caches().listed.clear();
  caches().journaled.clear();
  caches().journaled_rows = 0;
  caches().keyed.clear();
  caches().keyed_by_use.clear();
  caches().keyed_rows = 0;
}

size_t _listed_size() {
  std::lock_guard g(caches().mu);
  return caches().listed.size();
}
size_t _journaled_size() {
  std::lock_guard g(caches().mu);
  return caches().journaled.size();
}
size_t _keyed_size() {
  std::lock_guard g(caches().mu);
  return caches().keyed.size();
}
size_t _keyed_rows() {
  std::lock_guard g(caches().mu);
  return caches().keyed_rows;
}
void _set_warm_hook(std::function<void(const std::string&)> hook) {
  std::lock_guard g(caches().mu);
  caches().warm_hook = std::move(hook);
}

}  // namespace pelorin::sessionfiles
