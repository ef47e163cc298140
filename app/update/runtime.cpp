// This version installs no web-view runtime: the errand has nothing to do.
#include "update/runtime.hpp"

namespace pelorin::runtime {

void ensure_later() {}

}  // namespace pelorin::runtime
