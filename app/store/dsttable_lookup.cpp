// Lookups over the generated clock-change table (the rows are in dsttable.cpp).
#include <algorithm>

#include "store/dsttable.hpp"

namespace pelorin::dsttable {

std::span<const Change> changes(std::string_view rule) noexcept {
  for (const auto& r : DST)
    if (r.name == rule) return r.changes;
  return {};
}

int offset_at(std::string_view rule, int64_t t) noexcept {
  for (const auto& r : DST) {
    if (r.name != rule) continue;
    // The first change after t; the one before it is in force.
    auto it = std::upper_bound(r.changes.begin(), r.changes.end(), t,
                               [](int64_t x, const Change& c) { return x < c.t; });
    return it == r.changes.begin() ? r.standard : std::prev(it)->minutes;
  }
  return 0;
}

}  // namespace pelorin::dsttable
