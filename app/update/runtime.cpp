// Stand-in until the update subsystem lands: nothing to do.
#include "update/runtime.hpp"

namespace pelorin::runtime {

void ensure_later() {}

}  // namespace pelorin::runtime
