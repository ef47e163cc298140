// Standard Base64 (RFC 4648's alphabet with + and /, padded with =) for texts the program hands
// out and reads back whole: challenge texts, signed manifests, the packed page.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin::core::base64 {

// The value of each byte as a letter of the alphabet, -1 for anything else: a table, for readers
// of megabytes.
inline constexpr std::array<int8_t, 256> DIGITS = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 26; ++i) t[size_t('A' + i)] = int8_t(i), t[size_t('a' + i)] = int8_t(26 + i);
  for (int i = 0; i < 10; ++i) t[size_t('0' + i)] = int8_t(52 + i);
  t[size_t('+')] = 62;
  t[size_t('/')] = 63;
  return t;
}();

inline int digit(unsigned char c) noexcept { return DIGITS[c]; }

// Padded, no line breaks.
std::string encode(std::string_view bytes);

// Strict: only the 64 letters, then exactly the padding that completes the last group of four,
// nothing after it; no blanks anywhere. nullopt for anything else. The unused low bits of the
// last digit are not checked (every common decoder ignores them too).
std::optional<std::string> decode(std::string_view text);

}  // namespace pelorin::core::base64
