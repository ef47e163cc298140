// Bytes read as UTF-8 with broken sequences replaced, against Python's errors="replace" on the same
// bytes: the error echo of the upload and request paths both go through it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/utf8.hpp"

using namespace pelorin;

namespace {

std::string hex(std::string_view b) {
  std::string out;
  char two[3];
  for (unsigned char c : b) std::snprintf(two, sizeof two, "%02x", c), out += two;
  return out;
}

TEST(Utf8Replaced, AgreesWithPython) {
  const std::vector<std::string> cases = {
      "ok \xE2\x82\xAC",       // valid, unchanged
      "\xE2\x82",              // cut inside a character: one replacement
      "a\xFF" "b",             // a byte that starts nothing
      "\xED\xA0\x80",          // an encoded surrogate: three
      "\xC0\xAF",              // an overlong form: two
      "\xF4\x90\x80\x80",      // past U+10FFFF
      "\xF0\x9F\x98\x80",      // a four-byte character
      "\xE0\x80\xAF",          // overlong three-byte
      "\xF1\x80\x41",          // cut, then ASCII
      std::string("\x00\x80", 2),
      "",
  };
  EXPECT_EQ(core::utf8::replaced("ok \xE2\x82\xAC"), "ok \xE2\x82\xAC");
  EXPECT_EQ(core::utf8::replaced("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(core::utf8::replaced("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(core::utf8::replaced("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  std::string input;
  for (const auto& c : cases) input += hex(c) + "\n";
  char tmpl[] = "/tmp/pelorin-utf8-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  std::fputs(input.c_str(), f);
  std::fclose(f);
  const std::string cmd = std::string("python3 -c \"import sys\nfor l in open('") + tmpl +
                          "'): print(bytes.fromhex(l.strip()).decode('utf-8','replace').encode().hex())\"";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[4096];
  for (const auto& c : cases) {
    ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
    std::string want(line);
    while (!want.empty() && (want.back() == '\n' || want.back() == '\r')) want.pop_back();
    EXPECT_EQ(hex(core::utf8::replaced(c)), want) << hex(c);
  }
  pclose(p);
  std::remove(tmpl);
}

TEST(Utf8Cuts, CodePointsAndBytesEndOnACharacter) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z: 1, 2, 3, 4 and 1 bytes
  struct Case {
    size_t n;
    std::string chars, bytes;
  };
  const Case cases[] = {
      {0, "", ""},
      {1, "a", "a"},
      {2, "a\xC3\xA9", "a"},
      {3, "a\xC3\xA9\xE2\x82\xAC", "a\xC3\xA9"},
      {4, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9"},
      {6, text, "a\xC3\xA9\xE2\x82\xAC"},
      {11, text, text},
      {50, text, text},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::utf8::first_chars(text, c.n), c.chars) << c.n;
    EXPECT_EQ(core::utf8::first_bytes(text, c.n), c.bytes) << c.n;
  }
}

}  // namespace
