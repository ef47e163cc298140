// Civil dates of the proleptic Gregorian calendar as day counts from 1970-01-01, for the readers
// and writers that turn year-month-day fields into UTC seconds without the C library's time zone.
#pragma once

#include <cstdint>

namespace pelorin::core {

// Days since 1970-01-01 (negative before it). Fields out of their range count on rather than fail:
// a day past the month's end runs into the next month and day 0 is the last of the month before;
// month 0 is December of the year before and month 13 January of the year after, and so on for any
// month. Years before 1 are astronomical (year 0 is 1 BC, a leap year).
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) noexcept;

}  // namespace pelorin::core
