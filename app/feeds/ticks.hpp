// Real ticks of one UTC hour, for the hour being traded.
//
// Stand-in until the tick files land: an instrument with a tick source (a Dukascopy code) is
// refused with NOT_YET; one without answers no rows and says it has no tick source. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.hpp"

namespace pelorin::ticks {

inline constexpr int64_t HOUR = 3600;
inline constexpr int64_t WHEN_LIMIT = int64_t(1) << 33;  // moments at or past this are unreadable
inline constexpr std::string_view NOT_YET = "That is not available in this version yet.";

struct TickReply {
  std::string symbol;  // upper case
  int64_t hour = 0;    // start of the UTC hour holding the asked moment
  int64_t ticks = 0;   // number of rows
  std::string how;     // why there are rows or none
  std::optional<std::vector<store::TICK>> rows;
};

// The ticks of the UTC hour holding `when`. Refuses (core::Refusal "That was not readable.") a
// `when` below 0 or not below WHEN_LIMIT, and (until ticks are read) NOT_YET for an instrument with
// a tick source; every other failure is told in `how`.
TickReply get(std::string_view symbol, int64_t when);

}  // namespace pelorin::ticks
