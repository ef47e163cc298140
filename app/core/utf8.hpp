// UTF-8 checks and conversions shared by every reader of outside text (settings files, request
// bodies, kept files). Strict throughout: no overlong forms, no encoded surrogates, nothing past
// U+10FFFF, so whatever passes can be written back as UTF-8 unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin::core::utf8 {

bool valid(std::string_view s) noexcept;

// Appends cp encoded as UTF-8; a surrogate gets its 3-byte (WTF-8) form.
void append(std::string& out, uint32_t cp);

// Bytes read as UTF-8, each maximal invalid subpart (the longest start of a valid sequence, or a
// byte that starts none) replaced by U+FFFD, as Python's errors="replace" does: the result is
// always valid UTF-8, and valid input comes back unchanged.
std::string replaced(std::string_view bytes);

// UTF-16 of one byte order (no mark) into UTF-8; nullopt for a cut-off unit or a lone surrogate.
std::optional<std::string> from_utf16(std::string_view bytes, bool big_endian);

// The first `n` code points of valid UTF-8 text.
std::string first_chars(std::string_view s, size_t n);

// At most `n` bytes, cut on a character boundary so no half character is left at the end.
std::string first_bytes(std::string_view s, size_t n);

}  // namespace pelorin::core::utf8
