// The figures the history tools print in their lines: whole megabytes, grouped counts and the day of
// a stored stamp.
#pragma once

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "published/whole.hpp"
#include "store/store.hpp"

namespace pelorin::tool_lines {

// Bytes as whole megabytes, an exact half to the even one.
inline long long megabytes(int64_t bytes) {
  std::fesetround(FE_TONEAREST);
  return (long long)std::nearbyint(double(bytes) / 1000000.0);
}

inline std::string grouped(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

// "-" where the stamp is missing, null or 0.
inline std::string date_of(const json::Value* v) {
  const int64_t t = published::whole_or(v);
  if (!v || v->is_null() || t == 0) return "-";
  return store::from_unix(double(t)).ymd();
}

}  // namespace pelorin::tool_lines
