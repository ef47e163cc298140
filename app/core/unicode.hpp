// The few Unicode facts the program asks of ICU (its one Unicode library): letters and numbers of
// any script, and the full upper-case mapping of one character. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::core::unicode {

// General category L* or N*.
bool letter_or_number(char32_t cp) noexcept;
// General category M* (Mn, Mc, Me): a vowel sign, an accent or another mark that sits on the
// character before it.
bool combining_mark(char32_t cp) noexcept;
// A non-empty text of letters and numbers (L* and N*) of any script only. Never raises.
bool letters_and_numbers(std::string_view utf8) noexcept;

// The full upper-case mapping of `cp` when it is one character, else `cp` itself: the comparison
// Windows' file system makes of names (ß, whose capital is two letters, stays ß; so does ᾀ).
char32_t upper_one(char32_t cp) noexcept;

// The code points of UTF-8 (WTF-8 surrogates included) text; a byte that starts no sequence
// counts as U+FFFD.
std::vector<char32_t> code_points(std::string_view utf8);
// Back to UTF-8 (surrogates in their 3-byte form).
std::string to_utf8(const std::vector<char32_t>& cps);

// The full upper-case mapping of a whole text (may grow), as Python's str.upper.
std::string upper(std::string_view utf8);
// The full lower-case mapping of the root locale (U+0130 becomes "i" and U+0307), as str.lower.
std::string lower(std::string_view utf8);
// Compatibility composition (NFKC).
std::string nfkc(std::string_view utf8);
// What nobody sees or nothing shows: general category Cc, Cf, Co, Cs, Zl or Zp.
bool unseen(char32_t cp) noexcept;

}  // namespace pelorin::core::unicode
