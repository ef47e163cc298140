// Challenge texts made and opened for the page, which saves and reads the files itself.
#include "account/challenge.hpp"
#include "server/routes/routes_internal.hpp"

namespace pelorin::server::routes {

void _challenge(Handler& h, const Query&) {
  const json::Object body = h._body();
  // A body that names something to open is opened, whatever else it carries.
  if (const json::Value* open = body.find("open")) {
    h._json(challenge::open_(*open));
    return;
  }
  h._json(json::Object{{"data", challenge::make(body)}, {"suffix", std::string(challenge::SUFFIX)}});
}

}  // namespace pelorin::server::routes
