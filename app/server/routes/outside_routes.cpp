// The prop rule book, the MetaTrader 5 export and the chat programs: each branch reads its
// fields in order and answers its service's object unchanged.
#include "desktop/apps.hpp"
#include "scripts/mt5.hpp"
#include "scripts/prop.hpp"
#include "server/routes/routes_internal.hpp"

namespace pelorin::server::routes {

void _props(Handler& h, const Query&) { h._json(prop::presets()); }

namespace {
struct ExportAsk {
  std::string symbol, tf;
  int64_t from, to;
};
ExportAsk export_ask(const json::Object& body) {
  ExportAsk a;
  a.symbol = _text(body, "symbol");
  a.tf = _text(body, "tf");
  if (a.tf.empty()) a.tf = "M1";
  a.from = _whole(body, "from");
  a.to = _whole(body, "to");
  return a;
}
}  // namespace

void _mt5export(Handler& h, const Query&) {
  const ExportAsk a = export_ask(h._body());
  h._json(mt5::export_(a.symbol, a.tf, a.from, a.to));
}

void _mt5send(Handler& h, const Query&) {
  const json::Object body = h._body();
  const ExportAsk a = export_ask(body);
  const std::string terminal = _text(body, "terminal");
  h._json(mt5::send(a.symbol, a.tf, a.from, a.to, terminal));
}

void _mt5open(Handler& h, const Query&) { h._json(mt5::reveal()); }

void _mt5diag(Handler& h, const Query&) { h._json(mt5::diagnose()); }

void _apps(Handler& h, const Query&) { h._json(apps::present()); }

void _openapp(Handler& h, const Query&) {
  const json::Object body = h._body();
  h._json(apps::open_app(_text(body, "app")));
}

}  // namespace pelorin::server::routes
