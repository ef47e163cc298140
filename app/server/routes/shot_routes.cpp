// The picture routes: trade screenshots and share cards saved, opened, deleted and served; and the
// page's own files (reports, results, challenges) saved where the native window cannot download.
#include "core/errors.hpp"
#include "core/utf8.hpp"
#include "desktop/savefile.hpp"
#include "desktop/shots.hpp"
#include "server/routes/payloads.hpp"
#include "server/routes/routes_internal.hpp"

namespace pelorin::server::routes {
namespace {

// A member as sent; `absent` when the body has no such key.
json::Value raw(const json::Object& body, std::string_view key, json::Value absent) {
  const json::Value* v = body.find(key);
  return v ? *v : absent;
}

}  // namespace

void _shot(Handler& h, const Query&) {
  const json::Object body = h._body();
  const std::string symbol = _text(body, "symbol");
  const json::Value open_time = raw(body, "openTime", json::Value(0));
  std::string which = _text(body, "which");
  if (which.empty()) which = "entry";
  const std::string image = _text(body, "image");
  const json::Value ticket = raw(body, "ticket", json::Value());
  h._json(shots::save(symbol, open_time, which, image, ticket).to_json());
}

void _card(Handler& h, const Query&) {
  const json::Object body = h._body();
  const std::string from = _text(body, "from"), lang = _text(body, "lang"), image = _text(body, "image");
  h._json(shots::card(from, lang, image).to_json());
}

void _cardclip(Handler& h, const Query&) {
  const json::Object body = h._body();
  const std::string from = _text(body, "from"), lang = _text(body, "lang"), image = _text(body, "image");
  h._json(shots::to_clipboard(from, lang, image));
}

void _reveal(Handler& h, const Query&) {
  const json::Object body = h._body();
  const std::string path = _text(body, "path");
  h._json(shots::reveal(_revealable(path)));
}

void _shotremove(Handler& h, const Query&) {
  const json::Object body = h._body();
  h._json(shots::remove(_text(body, "path")));
}

void _shotfile(Handler& h, const Query& q) {
  const std::string* p = q.find("path");
  std::pair<std::string, std::string> got;
  try {
    got = shots::read(p ? *p : std::string());
  } catch (const std::exception&) {
    // Which check failed is nobody's business but ours: every refusal reads the same.
    h._json(json::Object{{"error", "no such screenshot"}}, 404);
    return;
  }
  h._send(200, got.first, got.second);
}

void _savefile(Handler& h, const Query&) {
  // A body that does not read would otherwise stand for an empty name, refused as a wrong kind.
  json::Object body;
  try {
    body = h._body_strict();
  } catch (const core::Refusal&) {
    if (!core::utf8::valid(h._raw_body)) throw core::Refusal(savefile::NOT_TEXT);
    throw;
  }
  h._json(savefile::save(_text(body, "name"), _text(body, "text")));
}

}  // namespace pelorin::server::routes
