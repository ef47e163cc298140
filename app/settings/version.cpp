/*
 * Turns version text into three 64-bit numbers and compares two versions by them. as_tuple cuts
 * the text at its dots and passes each part to number(), which answers 0 for a part it cannot
 * read, so no input is an error. newer() puts both texts through as_tuple, so they follow the same
 * rules.
 */
#include "settings/version.hpp"

#include <charconv>
#include <limits>
#include <string>

namespace pelorin::version {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// An optional sign and decimal digits, blanks around; 0 when the part does not read so.
// Numbers too long for 64 bits keep their order by saturating.
std::int64_t number(std::string_view part) {
  part = trim(part);
  bool negative = false;
  if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
    negative = part.front() == '-';
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  for (char c : part)
    if (c < '0' || c > '9') return 0;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  (void)end;
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  // The negative limit is -max, not the type's minimum, which keeps the negation in range.
  if (ec == std::errc::result_out_of_range || v > std::uint64_t(max)) return negative ? -max : max;
  return negative ? -std::int64_t(v) : std::int64_t(v);
}

}  // namespace

Tuple as_tuple(std::string_view text) noexcept {
  if (text.empty()) text = VERSION;
  text = trim(text);
  std::int64_t n[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    size_t dot = text.find('.');
    // Text after a third dot is ignored. "1.4.2-beta" gives (1, 4, 0), since "2-beta" is not all
    // digits.
    n[i] = number(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return {n[0], n[1], n[2]};
}

// Tuples compare from the left as numbers, so 1.10.0 is newer than 1.9.9.
bool newer(std::string_view offered, std::string_view than) noexcept { return as_tuple(offered) > as_tuple(than); }

}  // namespace pelorin::version
