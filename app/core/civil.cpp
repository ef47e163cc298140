#include "core/civil.hpp"

namespace pelorin::core {

namespace {

// Rounds towards minus infinity, so years and months before the epoch fall in the right era.
constexpr int64_t floor_div(int64_t a, int64_t b) noexcept { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

}  // namespace

int64_t days_from_civil(int64_t year, int64_t month, int64_t day) noexcept {
  // Months are counted from March, so the leap day is the last day of the counted year.
  const int64_t from_march = month - 3;
  const int64_t y = year + floor_div(from_march, 12);
  const int64_t mp = from_march - floor_div(from_march, 12) * 12;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * mp + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + day - 1;
}

}  // namespace pelorin::core
