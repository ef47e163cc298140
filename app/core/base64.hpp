// Standard Base64 (RFC 4648's alphabet with + and /, padded with =) for texts the program hands
// out and reads back whole: challenge texts, signed manifests, the packed page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelorin::core::base64 {

// The value of one letter of the alphabet, -1 for anything else.
int digit(unsigned char c) noexcept;

// Padded, no line breaks.
std::string encode(std::string_view bytes);

// Strict: only the 64 letters, then exactly the padding that completes the last group of four,
// nothing after it; no blanks anywhere. nullopt for anything else. The unused low bits of the
// last digit are not checked (every common decoder ignores them too).
std::optional<std::string> decode(std::string_view text);

}  // namespace pelorin::core::base64
