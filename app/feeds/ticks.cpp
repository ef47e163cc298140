// Stand-in: no tick source is read until the tick files land.
#include "feeds/ticks.hpp"

#include "core/errors.hpp"

namespace pelorin::ticks {

TickReply get(std::string_view symbol, int64_t when) {
  if (when < 0 || when >= WHEN_LIMIT) throw core::Refusal("That was not readable.");
  TickReply r;
  r.symbol.reserve(symbol.size());
  for (char c : symbol) r.symbol += (c >= 'a' && c <= 'z') ? char(c - 32) : c;
  r.hour = when - when % HOUR;
  r.how = "this instrument has no tick source";
  return r;
}

}  // namespace pelorin::ticks
