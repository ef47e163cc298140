// Day counts of civil dates: the epoch, the leap rules of the century years, dates before year 1,
// and fields out of their range, which count on into the neighbouring month or year.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/civil.hpp"

namespace {

struct Case {
  int64_t year, month, day, want;
};

TEST(DaysFromCivil, Table) {
  const Case cases[] = {
      {1970, 1, 1, 0},
      {1969, 12, 31, -1},
      {2000, 2, 29, 11016},       // a century year divisible by 400 is a leap year
      {2000, 3, 1, 11017},
      {1900, 2, 28, -25509},      // one that is not, is not
      {2100, 3, 1, 47541},
      {2024, 2, 29, 19782},
      {1600, 1, 1, -135140},
      {2106, 2, 7, 49710},        // past the unsigned 32-bit seconds
      {9999, 12, 31, 2932896},
      {0, 3, 1, -719468},         // year 0 of the astronomical count
      {0, 1, 1, -719528},
      {-1, 12, 31, -719529},
      {-400, 1, 1, -865625},
      {-401, 3, 1, -865931},
      // out of range: the count runs on
      {2024, 3, 0, 19782},        // day 0: the last of February
      {2024, 1, 32, 19754},       // 1 February
      {2023, 2, 29, 19417},       // no leap day in 2023: 1 March
      {2024, 1, -30, 19692},      // 1 December 2023
      {2024, 0, 1, 19692},        // month 0: December of the year before
      {2024, 13, 1, 20089},       // month 13: January of the year after
      {2024, 14, 1, 20120},
      {2024, 15, 1, 20148},       // 1 March 2025
      {2024, 25, 1, 20454},       // 1 January 2026
      {2024, -9, 1, 19417},       // 1 March 2023
      {2024, -10, 1, 19389},      // 1 February 2023
      {2024, -23, 1, 18993},      // 1 January 2022
  };
  for (const Case& c : cases)
    EXPECT_EQ(pelorin::core::days_from_civil(c.year, c.month, c.day), c.want) << c.year << '-' << c.month << '-' << c.day;
}

}  // namespace
