// Reading the saved runs ahead at start into the caches the first requests would otherwise fill.
#include <algorithm>

#include "platform/fs.hpp"
#include "runs/sessionfiles_cache.hpp"

namespace pelorin::sessionfiles {

using namespace caching;

void warm(const Folder& folder) noexcept {
  try {
    const std::string dir = _where(folder);
    platform::PathInfo ds = platform::what_is(dir);
    if (ds.err || ds.kind != platform::Kind::Folder) return;
    platform::Listing l = platform::list_dir(dir);
    if (l.err) return;
    // Newest saved first: the rows' cache then holds the runs the journal most likely answers, and
    // should the keys' cache fill, the keys left out are the oldest runs'.
    std::vector<std::pair<int64_t, std::string>> runs;
    for (const std::string& f : _names_in(l)) {
      if (!_ends_with_json(f) || !_own_name(f, folder)) continue;
      platform::PathInfo st = platform::what_is(_join(dir, f));
      if (!st.err) runs.emplace_back(st.mtime_ns, f);
    }
    std::stable_sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    Caches& c = caches();
    for (const auto& [saved, f] : runs) {
      std::function<void(const std::string&)> hook;
      {
        std::unique_lock g(c.mu);
        c.quiet.wait(g, [&] { return c.asking == 0; });
        hook = c.warm_hook;
      }
      if (hook) hook(f);
      const std::string path = _join(dir, f);
      platform::PathInfo st = platform::what_is(path);
      if (st.err) continue;
      // The keys alone past the rows' bound, giving up none that a request has used.
      bool full = false;
      read_run(path, absolute(path), f, folder, Stamp{st.mtime_ns, uint64_t(st.size)}, true, true, 0, true, &full);
      if (full) return;
    }
  } catch (...) {
    // Reading ahead is only a head start: whatever stopped it, the requests read for themselves.
  }
}

}  // namespace pelorin::sessionfiles
