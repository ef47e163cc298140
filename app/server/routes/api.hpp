// The route table behind /api/: the one entry the server core calls.
//
// The door (server::Handler::_route) has checked the request, read its body (Handler::_body) and
// counted it in flight. `method` is "GET" (for GET and HEAD) or "POST"; `route` is the decoded path
// less "/api/"; `q` the query, first value per name. The table writes its own answer through
// Handler::_json, _send or _answer and raises what the door maps into ErrorAnswer: a missing file
// (core::FileMissing, 404 "not found") for an unknown route or a method a route does not take,
// core::Refusal (400 with its sentence), core::MissingItem (400 "not found" with `what`), and
// anything else as a fault (500 with a mark). Runs on the connection's thread, many at once.
#pragma once

#include <string>

#include "server/server.hpp"

namespace pelorin::server::routes {

void api(Handler& h, const std::string& method, const std::string& route, const Query& q);

}  // namespace pelorin::server::routes
