// The prop rule book, the MetaTrader 5 export and the chat programs: each branch reads its
// fields in order and answers its service's object unchanged.
#include "desktop/apps.hpp"
#include "scripts/prop.hpp"
#include "server/routes/routes_internal.hpp"

namespace pelorin::server::routes {

void _props(Handler& h, const Query&) { h._json(prop::presets()); }

void _apps(Handler& h, const Query&) { h._json(apps::present()); }

void _openapp(Handler& h, const Query&) {
  const json::Object body = h._body();
  h._json(apps::open_app(_text(body, "app")));
}

}  // namespace pelorin::server::routes
