// Real ticks of one UTC hour, for the hour being traded.
//
// Stand-in until the tick files land: no instrument has a tick source yet, so every hour answers
// no rows. Any thread.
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

struct TickReply {
  std::string symbol;  // upper case
  int64_t hour = 0;    // start of the UTC hour holding the asked moment
  int64_t ticks = 0;   // number of rows
  std::string how;     // why there are rows or none
  std::optional<std::vector<store::TICK>> rows;
};

// The ticks of the UTC hour holding `when`. Refuses (core::Refusal "That was not readable.") a
// `when` below 0 or not below WHEN_LIMIT; every other failure is told in `how`.
TickReply get(std::string_view symbol, int64_t when);

}  // namespace pelorin::ticks
