// Stand-in: this build knows no history server yet.
#include "published/endpoints.hpp"

namespace pelorin::endpoints {

std::string mirror() noexcept { return {}; }

}  // namespace pelorin::endpoints
