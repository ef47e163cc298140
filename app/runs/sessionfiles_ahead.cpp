// Reading the saved runs ahead at start into the caches the first requests would otherwise fill.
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
    Caches& c = caches();
    for (const std::string& f : _names_in(l)) {
      if (!_ends_with_json(f) || !_own_name(f, folder)) continue;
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
      bool full = false;
      read_run(path, absolute(path), f, folder, Stamp{st.mtime_ns, uint64_t(st.size)}, true, false, UINT64_MAX, true,
               &full);
      if (full) return;
    }
  } catch (...) {
    // Reading ahead is only a head start: whatever stopped it, the requests read for themselves.
  }
}

}  // namespace pelorin::sessionfiles
