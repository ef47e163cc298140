// The question which closed trades a saved run holds, answered from the keys kept per file apart
// from the rows, as the journal's answer would.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "runs/sessionfiles_cache.hpp"

namespace pelorin::sessionfiles {

using namespace caching;

// Answers as the journal's rows would, without them: a key is held when a row that the journal
// answers has it. The journal answers the rows of the latest JOURNAL_MOST closes, at equal closes
// the later gathered, so the cut is found from the close times alone.
std::vector<bool> journal_holds(const std::vector<std::string>& keys, const Folder& folder) {
  std::vector<bool> out(keys.size(), false);
  if (keys.empty()) return out;
  Asking asking;
  const std::string dir = _where(folder);
  std::optional<std::vector<std::string>> names = journal_names(dir);
  if (!names) return out;
  Caches& c = caches();
  size_t journal_most;
  uint64_t since;
  {
    std::lock_guard g(c.mu);
    journal_most = c.bounds.journal_most;
    since = c.tick + 1;
  }
  if (journal_most == 0) return out;
  std::vector<Keys> held;
  size_t total = 0;
  for (const std::string& f : *names) {
    const std::string path = _join(dir, f);
    Got got = read_run(path, absolute(path), f, folder, stamp_of(path), _own_name(f, folder), true, since);
    if (!got.run) continue;
    total += got.keys->rows.size();
    held.push_back(std::move(got.keys));
  }

  // The cut: rows closed after `cut` are answered, rows closed at it only from the `tied_out`-th
  // (in gathering order) on.
  double cut = -HUGE_VAL;
  size_t tied_out = 0;
  if (total > journal_most) {
    std::vector<double> at;
    at.reserve(total);
    for (const Keys& k : held)
      for (const RunKeys::Row& r : k->rows) at.push_back(r.at);
    auto nth = at.begin() + long(total - journal_most);
    std::nth_element(at.begin(), nth, at.end());
    cut = *nth;
    const size_t below = size_t(std::count_if(at.begin(), at.end(), [&](double a) { return a < cut; }));
    tied_out = total - journal_most - below;
  }

  // The asked keys by hash: each bucket lists the places of the keys with that hash.
  std::unordered_multimap<uint64_t, size_t> asked;
  asked.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) asked.emplace(_key_hash(keys[i]), i);
  size_t tied = 0;
  for (const Keys& k : held)
    for (const RunKeys::Row& r : k->rows) {
      if (r.at < cut || (r.at == cut && tied++ < tied_out)) continue;
      auto [from, to] = asked.equal_range(r.hash);
      for (auto it = from; it != to; ++it)
        if (!out[it->second] && keys[it->second] == k->key(r)) out[it->second] = true;
    }
  return out;
}

}  // namespace pelorin::sessionfiles
