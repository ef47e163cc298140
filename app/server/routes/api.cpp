// Stand-in until the route table lands: every route is unknown.
#include "server/routes/api.hpp"

#include "core/errors.hpp"

namespace pelorin::server::routes {

void api(Handler&, const std::string&, const std::string& route, const Query&) { throw core::FileMissing(route); }

}  // namespace pelorin::server::routes
