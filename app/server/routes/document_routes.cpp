// The kept documents' routes: a POST lays the body's `value` over the kind's document, any other
// method reads the document whole. Merging, limits and locks are the documents module's own.
#include "account/documents.hpp"
#include "server/routes/routes_internal.hpp"

namespace pelorin::server::routes {
namespace {

void write_kind(Handler& h, const std::string& kind) {
  const json::Object body = h._body();
  const json::Value* value = body.find("value");
  h._json(documents::write(kind, value ? *value : json::Value()));
}

void read_kind(Handler& h, const std::string& kind) {
  h._json(json::Object{{"value", documents::read(kind)}});
}

}  // namespace

void _diary_post(Handler& h, const Query&) { write_kind(h, "diary"); }
void _diary_get(Handler& h, const Query&) { read_kind(h, "diary"); }
void _drawings_post(Handler& h, const Query&) { write_kind(h, "drawings"); }
void _drawings_get(Handler& h, const Query&) { read_kind(h, "drawings"); }
void _shots_post(Handler& h, const Query&) { write_kind(h, "shots"); }
void _shots_get(Handler& h, const Query&) { read_kind(h, "shots"); }
void _reviews_post(Handler& h, const Query&) { write_kind(h, "reviews"); }
void _reviews_get(Handler& h, const Query&) { read_kind(h, "reviews"); }

}  // namespace pelorin::server::routes
