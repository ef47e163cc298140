// Byte-level text scanning shared by the archive readers (binance, histdata): lines, trimming and
// numbers read with std::from_chars, never through a locale or a regular expression.
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace pelorin::sources::scan {

inline bool digit(char c) { return c >= '0' && c <= '9'; }
inline bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
// Python's whitespace for bytes: space, \t, \n, \v, \f, \r.
inline bool space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Without blanks, tabs and carriage returns around it.
inline std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}
// Without any whitespace around it.
inline std::string_view strip(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Calls f(line) for every piece of `raw` between line feeds (the last piece too, even empty).
template <class F>
void lines_of(std::string_view raw, F&& f) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t lf = raw.find('\n', pos);
    if (lf == std::string_view::npos) {
      f(raw.substr(pos));
      return;
    }
    f(raw.substr(pos, lf - pos));
    pos = lf + 1;
  }
}

// The whole of `s` as a number, or false.
inline bool parse_int(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}
inline bool parse_uint(std::string_view s, int& out) {
  if (s.empty() || !digit(s[0])) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}
// A decimal number; "nan" and "inf" parse (the callers drop what is not finite). A leading "+"
// is allowed, as the archives' own tools write it.
inline bool parse_double(std::string_view s, double& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace pelorin::sources::scan
