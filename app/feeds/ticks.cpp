// Stand-in until the tick files land: an instrument with a tick source is refused with the
// version's own sentence, since saying it has none would be untrue; one without says so.
#include "feeds/ticks.hpp"

#include "core/errors.hpp"
#include "store/catalog.hpp"

namespace pelorin::ticks {

TickReply get(std::string_view symbol, int64_t when) {
  if (when < 0 || when >= WHEN_LIMIT) throw core::Refusal("That was not readable.");
  TickReply r;
  r.symbol.reserve(symbol.size());
  for (char c : symbol) r.symbol += (c >= 'a' && c <= 'z') ? char(c - 32) : c;
  const auto& by = catalog::BY_SYMBOL();
  if (auto it = by.find(r.symbol); it != by.end() && (!it->second->duka.empty() || it->second->source == "dukascopy"))
    throw core::Refusal(std::string(NOT_YET));
  r.hour = when - when % HOUR;
  r.how = "this instrument has no tick source";
  return r;
}

}  // namespace pelorin::ticks
