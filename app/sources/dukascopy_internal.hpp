// Test seams of the Dukascopy readers.
#pragma once

#include <functional>
#include <future>

#include "sources/dukascopy.hpp"

namespace pelorin::sources::dukascopy {

// Runs `job` on a thread of the side pool (as a caller that lives there would).
std::future<void> _on_side_pool(std::function<void()> job);

}  // namespace pelorin::sources::dukascopy
