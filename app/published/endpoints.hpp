// The history servers: the signed server list held in the profile, and the order to try them.
//
// Stand-in until the server list lands: no history server is known yet. Any thread.
#pragma once

#include <string>

namespace pelorin::endpoints {

// The address of the first history server to try, "" when none is known. Stands where the
// settings' mirror() will, once the server list exists. Never raises.
std::string mirror() noexcept;

}  // namespace pelorin::endpoints
