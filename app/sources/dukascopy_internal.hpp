// Test seams of the Dukascopy readers.
#pragma once

#include <functional>
#include <future>

#include "sources/dukascopy.hpp"

namespace pelorin::sources::dukascopy {

// A day's bars from its decoded sides (steps after the fetch): `conv` is 1 / (scale × point).
std::vector<store::BAR> _day_bars(DayRecords bid, std::optional<DayRecords> ask, int64_t midnight, double conv);

// Runs `job` on a thread of the side pool (as a caller that lives there would).
std::future<void> _on_side_pool(std::function<void()> job);

}  // namespace pelorin::sources::dukascopy
