// Challenge texts made and opened for the page, which saves and reads the files itself, and the
// challenge boards on the sales server, which the page reaches only through here.
#include "account/board.hpp"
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

// The first of join, post and began that the body holds decides; a body of none puts it up.
void _challenge_code(Handler& h, const Query&) {
  const json::Object body = h._body();
  if (body.contains("join")) {
    h._json(board::join(json::Value(_text(body, "join"))));
    return;
  }
  if (body.contains("post")) {
    const json::Value* trades = body.find("trades");
    json::Array rows = trades && trades->is_array() ? trades->as_array() : json::Array{};
    const json::Value* begun = body.find("begun");
    h._json(board::post(json::Value(_text(body, "post")), json::Value(_text(body, "who")), rows,
                        begun && begun->is_bool() && begun->as_bool()));
    return;
  }
  if (const json::Value* began = body.find("began")) {
    h._json(board::began(json::Value(_truthy(*began) ? _text_form(*began) : std::string())));
    return;
  }
  h._json(board::create(body));
}

}  // namespace pelorin::server::routes
