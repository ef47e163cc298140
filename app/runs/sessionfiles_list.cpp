// The saved-run list: one line per run file, newest saved first, from the cache while a file's
// stamp holds.
#include <algorithm>

#include "platform/fs.hpp"
#include "runs/sessionfiles_cache.hpp"

namespace pelorin::sessionfiles {

using namespace caching;

json::Array list_sessions(const Folder& folder, std::vector<std::string>* skipped) {
  Asking asking;
  const std::string dir = _where(folder);
  json::Array rows;
  platform::PathInfo ds = platform::what_is(dir);
  if (ds.err || ds.kind != platform::Kind::Folder) return rows;
  platform::Listing l = platform::list_dir(dir);
  if (l.err) return rows;
  std::vector<std::string> names = _names_in(l);
  Caches& c = caches();
  auto row_of = [&](json::Object row, const platform::PathInfo& now) {
    // Seconds and nanoseconds added as doubles, as the system's own float stamps are formed.
    const int64_t sec = now.mtime_ns / 1000000000, ns = now.mtime_ns % 1000000000;
    row.set("saved", double(sec) + double(ns) * 1e-9);
    row.set("bytes", int64_t(now.size));
    rows.push_back(std::move(row));
  };
  auto skip = [&](const std::string& f) {
    if (skipped) skipped->push_back(f.substr(0, f.size() - 5));
  };
  for (const std::string& f : names) {
    if (!_ends_with_json(f)) continue;
    const std::string path = _join(dir, f);
    platform::PathInfo st = platform::what_is(path);
    if (st.err) continue;
    const Stamp stamp{st.mtime_ns, uint64_t(st.size)};
    const std::string key = absolute(path);
    // Only a file whose name is its own is ever stored, and that is a fact of the name in the key:
    // a hit needs no second look at the name.
    std::optional<std::optional<json::Object>> hit;
    {
      std::lock_guard g(c.mu);
      auto it = c.listed.find(key);
      if (it != c.listed.end() && it->second.first == stamp) hit = it->second.second;
    }
    if (hit) {
      if (!*hit) skip(f);
      else row_of(**hit, st);
      continue;
    }
    if (!_own_name(f, folder)) {
      skip(f);
      continue;
    }
    // The journal's own reading gives the line: what the list shows and what the journal and the
    // question then need come from one pass over the file.
    Got rr = read_run(path, key, f, folder, stamp, true);
    if (!rr.run) {
      skip(f);
      continue;
    }
    platform::PathInfo again = platform::what_is(path);
    if (again.err) continue;
    row_of(summary_of(f, *rr.rows), again);
  }
  std::stable_sort(rows.begin(), rows.end(), [](const json::Value& a, const json::Value& b) {
    return a.get("saved")->as_double() > b.get("saved")->as_double();
  });
  return rows;
}

}  // namespace pelorin::sessionfiles
