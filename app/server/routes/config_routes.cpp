// The configuration the page boots from, the page's mirrored preferences, the screenshots folder.
#include <filesystem>
#include <system_error>

#include "core/errors.hpp"
#include "server/routes/payloads.hpp"
#include "server/routes/routes_internal.hpp"
#include "settings/paths.hpp"

namespace pelorin::server::routes {

void _config_post(Handler& h, const Query&) {
  const json::Object body = h._body();
  // Each field on its own, in this order; a refusal stops at its field and what came before
  // stays applied. A field present as null is applied as the empty text.
  if (body.contains("proxy")) paths::set_proxy(_text(body, "proxy"));
  if (body.contains("language")) paths::set_language(_text(body, "language"));
  if (body.contains("theme")) paths::set_theme(_text(body, "theme"));
  h._json(_config_payload());
}

void _config_get(Handler& h, const Query&) { h._json(_config_payload()); }

void _prefs_post(Handler& h, const Query&) {
  // The stored set is replaced whole: a body that does not read must never empty it.
  const json::Object body = h._body_strict();
  const json::Value* prefs = body.find("prefs");
  if (!prefs || !prefs->is_object()) throw core::Refusal(std::string(NOT_READABLE));
  for (const auto& [name, value] : prefs->as_object())
    if (!value.is_string()) throw core::Refusal(std::string(NOT_READABLE));
  json::Object said = paths::set_prefs(*prefs);
  const json::Value* ok = said.find("ok");
  if (!ok || !ok->is_bool() || !ok->as_bool()) {
    const json::Value* why = said.find("why");
    throw core::Refusal(why && why->is_string() && !why->as_string().empty() ? why->as_string()
                                                                             : std::string(NOT_READABLE));
  }
  h._json(said);
}

void _prefs_get(Handler& h, const Query&) { h._json(json::Object{{"prefs", paths::prefs()}}); }

void _shotdir_post(Handler& h, const Query&) {
  const json::Object body = h._body();
  const std::string dir = _text(body, "dir");
  std::string now;
  try {
    now = paths::set_shot_dir(dir);
  } catch (const core::OsError& e) {
    h._json(json::Object{{"error", paths::why_not(e)}}, 400);
    return;
  } catch (const std::system_error& e) {  // std::filesystem's failures too
    h._json(json::Object{{"error", paths::why_not(e)}}, 400);
    return;
  }
  h._json(json::Object{{"dir", now}, {"default", paths::default_shot_dir()}});
}

void _shotdir_get(Handler& h, const Query&) {
  h._json(json::Object{{"dir", paths::shot_dir()}, {"default", paths::default_shot_dir()}});
}

}  // namespace pelorin::server::routes
