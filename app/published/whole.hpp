// One saturating conversion from a JSON number to a whole number, for every count, size and stamp
// read from a listing, a bundle or a held file: casting 1e300 to an integer is undefined in C++.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/json.hpp"

namespace pelorin::published {

// A number cut toward zero and held within int64; false and true count 0 and 1 (as the
// publisher's own tools read them); nullopt for NaN and for anything that is not a number.
inline std::optional<int64_t> whole(const json::Value& v) noexcept {
  switch (v.type()) {
    case json::Type::Int: return v.as_int();
    case json::Type::Bool: return v.as_bool() ? 1 : 0;
    case json::Type::BigInt:
      return v.as_bigint().digits.starts_with('-') ? std::numeric_limits<int64_t>::min()
                                                   : std::numeric_limits<int64_t>::max();
    case json::Type::Double: {
      const double d = v.as_double();
      if (std::isnan(d)) return std::nullopt;
      if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
      if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
      return int64_t(std::trunc(d));
    }
    default: return std::nullopt;
  }
}

// whole() of a member: `absent` for a missing or null member or one that is no number.
inline int64_t whole_or(const json::Value* v, int64_t absent = 0) noexcept {
  if (!v) return absent;
  return whole(*v).value_or(absent);
}

}  // namespace pelorin::published
