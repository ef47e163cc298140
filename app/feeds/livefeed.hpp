// Live quotes and the markets read from the maker's web host, asked with the account's sign-in.
//
// In this version no market is read from the host, nothing is watched, no rate or bars are
// answered. Every function never raises and may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace pelorin::livefeed {

inline constexpr std::string_view NOT_NOW = "Live prices are not available right now.";

// Whether this market's history is read from the web host (from the last answer kept).
bool remote(std::string_view symbol) noexcept;
// Whether the signed-in account watches any market from the web host (from the last answer kept).
bool watches_any() noexcept;

struct BarsAnswer {
  int status = 503;
  std::string body;   // the host's BAR records on 200
  std::string error;  // the sentence on any other status
};
// The host's bars of a market read from it, asked with the query's symbol, tf, from, to, limit, cut.
BarsAnswer bars(const std::vector<std::pair<std::string, std::string>>& q) noexcept;

// The host's exact rate of one unit of `quote` in dollars at `at` (text, converted here), as
// {quote, rate, exact: true, via, at, host: true}; nothing when the host gives no exact rate.
std::optional<json::Object> rate(std::string_view quote, std::string_view at) noexcept;

}  // namespace pelorin::livefeed
