// The person's own indicator files: the listing, and keeping, removing, copying in, opening the
// folder and the sandbox ticket, chosen by the first key of the body that is set.
#include "core/errors.hpp"
#include "scripts/custom.hpp"
#include "server/routes/routes_internal.hpp"

namespace pelorin::server::routes {
namespace {

json::Value file_json(const custom::IndicatorFile& f) {
  return json::Object{{"file", f.file}, {"bytes", f.bytes}};
}

}  // namespace

void _indicators_post(Handler& h, const Query&) {
  const json::Object body = h._body();
  auto set = [&](std::string_view key) {
    const json::Value* v = body.find(key);
    return v && _truthy(*v);
  };
  if (set("add")) {
    h._json(file_json(custom::add(_text(body, "add"))));
  } else if (set("save")) {
    h._json(file_json(custom::save(_text(body, "save"), _text(body, "text"))));
  } else if (set("remove")) {
    h._json(json::Object{{"removed", custom::remove(_text(body, "remove"))}});
  } else if (set("folder")) {
    h._json(json::Object{{"folder", custom::reveal()}});
  } else if (set("sandbox")) {
    h._json(json::Object{{"url", custom::ticket(_text(body, "sandbox"))}});
  } else {
    throw core::Refusal("nothing to do");
  }
}

void _indicators_get(Handler& h, const Query&) {
  const std::string dir = custom::folder();
  json::Array files, unreadable;
  for (const auto& f : custom::listing()) files.push_back(file_json(f));
  for (const auto& n : custom::unreadable()) unreadable.push_back(n);
  h._json(json::Object{{"folder", dir}, {"files", std::move(files)}, {"unreadable", std::move(unreadable)}});
}

}  // namespace pelorin::server::routes
