/*
 * Checks how net::base_address chooses an address: the value of the named environment variable
 * wins when it is set and not empty, with its trailing slashes dropped, and otherwise the given
 * default comes back. The loop rewrites one variable for each row and clears it at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "sources/net.hpp"

using namespace pelorin::sources;

TEST(SourceAddresses, TheEnvironmentNamesALocalCopyElseTheRealAddressHolds) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    const char* want;
  } cases[] = {
      {"unset", nullptr, "https://data.example/data"},
      {"empty", "", "https://data.example/data"},
      {"local copy", "http://127.0.0.1:9000/data", "http://127.0.0.1:9000/data"},
      {"trailing slashes dropped", "http://127.0.0.1:9000//", "http://127.0.0.1:9000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) setenv("PELORIN_TEST_SOURCE_URL", c.value, 1);
    else unsetenv("PELORIN_TEST_SOURCE_URL");
    EXPECT_EQ(net::base_address("PELORIN_TEST_SOURCE_URL", "https://data.example/data"), c.want);
  }
  unsetenv("PELORIN_TEST_SOURCE_URL");
}
