// This version has no sales-server client: no pairing is ever started.
#include "account/account.hpp"

namespace pelorin::account {

bool google_came_back(const std::string&, const std::string&) noexcept { return false; }

}  // namespace pelorin::account
