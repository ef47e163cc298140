/*
 * Turns a checked payload into Base64 text and back; open_ accepts only text carrying the kind
 * that make writes, so the two must change together.
 */
#include "account/challenge.hpp"

#include "core/base64.hpp"
#include "core/errors.hpp"

namespace pelorin::challenge {

namespace {

constexpr const char* NOT_ONE = "that is not a challenge file";

}  // namespace

std::string make(const json::Object& payload) {
  for (const char* key : {"symbol", "from", "to"}) {
    const json::Value* v = payload.find(key);
    if (!json::truthy(v)) throw core::Refusal(std::string("a challenge needs ") + key);
  }
  const json::Value& from = *payload.find("from");
  const json::Value& to = *payload.find("to");
  if (!from.is_number() || !to.is_number()) throw core::Refusal("a challenge's from and to are times");
  // Equal times are refused too: from 100 to 100 spans nothing.
  if (to.as_double() <= from.as_double()) throw core::Refusal("a challenge has to run forwards");
  json::Object body = payload;
  // Set after the payload is copied, so a kind the caller sent is overwritten and open_ will know
  // the text.
  body.set("kind", std::string(KIND));
  return core::base64::encode(json::dump_line(json::Value(std::move(body))));
}

json::Object open_(const json::Value& data) {
  if (!data.is_string()) throw core::Refusal(NOT_ONE);
  const auto bytes = core::base64::decode(data.as_string());
  if (!bytes) throw core::Refusal(NOT_ONE);
  json::Value body;
  try {
    body = json::parse(*bytes);
  } catch (const std::exception&) {
    // The parser's own message stops here, so a caller sees one sentence whichever step failed.
    throw core::Refusal(NOT_ONE);
  }
  if (!body.is_object()) throw core::Refusal(NOT_ONE);
  const json::Value* kind = body.as_object().find("kind");
  if (!kind || !kind->is_string() || kind->as_string() != KIND) throw core::Refusal(NOT_ONE);
  return std::move(body.as_object());
}

}  // namespace pelorin::challenge
