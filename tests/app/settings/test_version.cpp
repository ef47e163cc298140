/*
 * Checks how version texts are read into three numbers and compared number by number. An empty
 * text stands for the program's own version, so cases that use it depend on the constant checked
 * first and change with it.
 */
#include "settings/version.hpp"

#include <gtest/gtest.h>

using namespace pelorin;

TEST(Version, IsTheProjectVersion) { EXPECT_EQ(version::VERSION, "1.1.125"); }

TEST(Version, OddTextReadsAsNumbersWhereItCan) {
  struct Case {
    const char* text;
    version::Tuple want;
  };
  // A part that is not a whole number counts as 0, so "3-beta" loses its 3. Spaces and signs are
  // accepted, a fourth part is ignored, and a number too large stops at INT64_MAX.
  const Case cases[] = {
      {"1.2", {1, 2, 0}},         {"1.2.3.4", {1, 2, 3}},  {"1.2.3-beta", {1, 2, 0}}, {"1..5", {1, 0, 5}},
      {"v1.2.3", {0, 2, 3}},      {"abc", {0, 0, 0}},      {"  1.2.3 \t", {1, 2, 3}}, {"1. 2 .+3", {1, 2, 3}},
      {"-1.2.3", {-1, 2, 3}},     {" ", {0, 0, 0}},        {"1.2.", {1, 2, 0}},       {"", {1, 1, 125}},
      {"99999999999999999999999.0.0", {INT64_MAX, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(version::as_tuple(c.text), c.want) << '"' << c.text << '"';
}

TEST(Version, NewerComparesNumbersNotTexts) {
  struct Case {
    const char* offered;
    const char* than;
    bool want;
  };
  const Case cases[] = {
      {"1.1.126", "", true},        {"1.1.125", "", false},        {"1.1.99", "", false},
      {"1.2.0", "", true},          {"2", "", true},               {"abc", "", false},
      {"1.1.130", "1.1.130", false}, {"1.1.131", "1.1.130", true}, {"", "1.0.0", true},
      {"", "1.1.125", false},       {"1.10.0", "1.9.9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(version::newer(c.offered, c.than), c.want) << c.offered << " vs " << c.than;
}
