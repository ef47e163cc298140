// The prop-firm rule book the page draws its picker from: the month it was checked, the account
// sizes offered, and the shipped rule sets. Fixed data; any thread.
#pragma once

#include <array>
#include <string_view>

#include "core/json.hpp"

namespace pelorin::prop {

inline constexpr std::string_view CHECKED = "2026-09";
inline constexpr std::array<int, 6> SIZES{5000, 10000, 25000, 50000, 100000, 200000};
// The firm's day begins at midnight of a broker clock at UTC+2, an hour earlier in European summer.
inline constexpr int DAY_OFFSET_MIN = 120;
inline constexpr std::string_view DAY_SUMMER = "eu";

struct Phase {
  double target;  // a fraction of the opening balance; 0 is none
  int days;       // calendar days the phase may take; 0 is no limit
  int min_days;   // days traded before it can pass
};
struct Preset {
  std::string_view id;
  std::string_view firm;
  std::array<Phase, 2> phases;
};
inline constexpr std::array<Preset, 2> PRESETS{{
    {"sgb-a", "Two phases, with a deadline", {{{0.08, 30, 5}, {0.05, 60, 5}}}},
    {"sgb-b", "Two phases, no deadline", {{{0.1, 0, 3}, {0.05, 0, 3}}}},
}};

// One shipped preset as the page's rule-set record, its fields in the record's order.
json::Object _rule_set(const Preset& p);
// {"checked", "sizes", "presets"}: the same on every call.
json::Object presets();

}  // namespace pelorin::prop
