// Module-private parts of endpoints, reached by its tests.
#pragma once

#include <functional>

#include "core/json.hpp"

namespace pelorin::endpoints {

// The clock refresh reads (Unix seconds); empty restores the system clock.
void _set_clock(std::function<double()> now);
// The compact JSON of `v` with every object's keys sorted by code point.
std::string _sorted_compact(const json::Value& v);

}  // namespace pelorin::endpoints
