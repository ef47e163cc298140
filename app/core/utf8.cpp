/*
 * Validates, encodes, repairs and cuts UTF-8 held in byte strings, with no state between calls.
 * valid and replaced accept the same sequences by different means: the first decodes a value and
 * tests it, the second narrows the range of the second byte. from_utf16 joins surrogate pairs and
 * writes each code point through append. The two cutting functions do not validate their input.
 */
#include "core/utf8.hpp"

#include <algorithm>

namespace pelorin::core::utf8 {

bool valid(std::string_view s) noexcept {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // C0 and C1 could only start overlong forms and F5 upward would pass U+10FFFF, so they get
    // length 0; two-byte sequences then need no value test below.
    size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // The shift leaves just the payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    uint32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // E0 80 80 decodes to 0 and fails as overlong; ED A0 80 decodes to 0xD800 and fails as a
    // surrogate.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

void append(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Six bits go into each continuation byte, the rest into the lead: 0x20AC becomes E2 82 AC.
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

std::optional<std::string> from_utf16(std::string_view b, bool big) {
  if (b.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(b.size());
  auto unit = [&](size_t i) {
    unsigned x = static_cast<unsigned char>(b[i]), y = static_cast<unsigned char>(b[i + 1]);
    return big ? (x << 8 | y) : (y << 8 | x);
  };
  for (size_t i = 0; i < b.size(); i += 2) {
    unsigned u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 >= b.size()) return std::nullopt;
      unsigned lo = unit(i + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      append(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      append(out, u);
    }
  }
  return out;
}

std::string replaced(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  constexpr std::string_view BAD = "\xEF\xBF\xBD";
  size_t i = 0;
  while (i < b.size()) {
    const unsigned char c = static_cast<unsigned char>(b[i]);
    if (c < 0x80) {
      out += char(c);
      ++i;
      continue;
    }
    // The lead byte fixes how many continuation bytes follow and the range of the first of them
    // (no overlong forms, no surrogates, nothing past U+10FFFF).
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    if (need == 0) {
      out += BAD;
      ++i;
      continue;
    }
    size_t j = i + 1;
    int got = 0;
    while (got < need && j < b.size()) {
      const unsigned char d = static_cast<unsigned char>(b[j]);
      // The byte that breaks the sequence is not consumed; the outer loop reads it again as a
      // possible start.
      if (d < (got == 0 ? lo : 0x80) || d > (got == 0 ? hi : 0xBF)) break;
      ++j, ++got;
    }
    // The bytes accepted so far share one mark: E2 82 41 becomes a single U+FFFD, then A.
    if (got == need) out.append(b.substr(i, j - i));
    else out += BAD;
    i = j;
  }
  return out;
}

std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  // The last step may pass the end when the final character is cut short, hence the clamp.
  return std::string(s.substr(0, std::min(i, s.size())));
}

std::string first_bytes(std::string_view s, size_t n) {
  // Past this return s[n] exists. It is the first byte left out; while it is a continuation byte
  // the cut lies inside a character and moves back. With "a€" and n = 2 the result is "a".
  if (s.size() <= n) return std::string(s);
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

}  // namespace pelorin::core::utf8
