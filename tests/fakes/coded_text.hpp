// Valid UTF-8 text written again in each coding a request body may come in, by a walk of its own
// (nothing of the server's decoder), so tests can send one text every way the reader takes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::testing_coded {

struct Form {
  const char* name;
  int width;  // bytes of a unit: 1, 2 or 4
  bool big, mark;
};

// Every form the reader takes: UTF-8 bare and with its mark, UTF-16 and UTF-32 of either order,
// each with and without a mark.
inline const std::vector<Form>& forms() {
  static const std::vector<Form> all = {
      {"UTF-8", 1, false, false},         {"UTF-8 with its mark", 1, false, true},
      {"UTF-16LE", 2, false, false},      {"UTF-16LE with its mark", 2, false, true},
      {"UTF-16BE", 2, true, false},       {"UTF-16BE with its mark", 2, true, true},
      {"UTF-32LE", 4, false, false},      {"UTF-32LE with its mark", 4, false, true},
      {"UTF-32BE", 4, true, false},       {"UTF-32BE with its mark", 4, true, true},
  };
  return all;
}

// `utf8` written in `f`.
inline std::string coded(std::string_view utf8, const Form& f) {
  if (f.width == 1) return (f.mark ? std::string("\xEF\xBB\xBF") : std::string()) + std::string(utf8);
  std::string out(utf8.size() * f.width + 4, '\0');
  char* at = out.data();
  auto put = [&](uint32_t unit) {
    for (int k = 0; k < f.width; ++k) *at++ = char(unit >> (8 * (f.big ? f.width - 1 - k : k)) & 0xFF);
  };
  if (f.mark) put(0xFEFF);
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (int k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += n;
    if (f.width == 2 && cp >= 0x10000) {
      put(0xD800 + ((cp - 0x10000) >> 10));
      put(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      put(cp);
    }
  }
  out.resize(size_t(at - out.data()));
  return out;
}

}  // namespace pelorin::testing_coded
