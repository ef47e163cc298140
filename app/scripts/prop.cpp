/*
 * Builds a JSON listing from the SIZES and PRESETS tables: presets() walks both, and _rule_set
 * shapes each preset into one entry.
 */
#include "scripts/prop.hpp"

namespace pelorin::prop {

// Only id, firm and phases vary by preset; every other value is fixed here, so changing one
// changes it for all presets.
json::Object _rule_set(const Preset& p) {
  json::Array phases;
  for (const Phase& ph : p.phases)
    phases.push_back(json::Object{{"target", ph.target}, {"days", ph.days}, {"minDays", ph.min_days}});
  return json::Object{
      {"id", p.id},
      {"firm", p.firm},
      {"plan", ""},
      {"checked", CHECKED},
      {"leverage", 100},
      {"phases", std::move(phases)},
      {"dailyLoss", json::Object{{"percent", 0.05}, {"of", "dayStartBalance"}}},
      {"maxLoss", json::Object{{"percent", 0.12}, {"of", "initialBalance"}, {"trailing", false}}},
      {"floating", nullptr},
      {"consistency", 0},
      {"newsMinutes", 2},
      {"weekend", true},
      {"dayOffsetMin", DAY_OFFSET_MIN},
      {"daySummer", DAY_SUMMER},
  };
}

json::Object presets() {
  json::Array sizes, sets;
  for (int s : SIZES) sizes.push_back(s);
  // Entries keep the table's order, and each repeats the same CHECKED value that the outer object
  // carries.
  for (const Preset& p : PRESETS) sets.push_back(_rule_set(p));
  return json::Object{{"checked", CHECKED}, {"sizes", std::move(sizes)}, {"presets", std::move(sets)}};
}

}  // namespace pelorin::prop
