/*
 * Hands out the key texts and mirror rows from key_values.hpp as they stand; nothing is checked
 * here.
 */
#include "published/_key.hpp"

#include "key_values.hpp"

namespace pelorin::_key {

std::string_view PUBLIC_KEY() noexcept { return PELORIN_KEY_PUBLIC; }
std::string_view SPARE_KEY() noexcept { return PELORIN_KEY_SPARE; }
std::string_view RETIRED_KEYS() noexcept { return PELORIN_KEY_RETIRED; }

const std::vector<MirrorRow>& MIRRORS() {
  // Never destroyed, so the reference stays usable even while other statics are torn down.
  static const std::vector<MirrorRow>& rows = *new std::vector<MirrorRow>{PELORIN_KEY_MIRRORS};
  return rows;
}

std::string_view MIRROR() noexcept {
  const auto& rows = MIRRORS();
  return rows.empty() ? std::string_view{} : rows.front().url;
}

}  // namespace pelorin::_key
