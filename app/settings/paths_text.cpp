// Text helpers of paths: trimming, lower case, quoting and measuring as the settings need them.
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdio>

#include "settings/paths_internal.hpp"

namespace pelorin::paths {
namespace {

// One code point of UTF-8 at `i` (surrogates of WTF-8 included); -1 for a byte that starts none.
std::pair<long, size_t> next_cp(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  // The first byte decides the length. Continuation bytes, 0xC0, 0xC1 and anything above 0xF4 get
  // 0, as none of them can start a character.
  size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? (c < 0xF0 ? 3 : 0) : c >= 0xC2 ? 2 : 0;
  // Failures report a length of 1, so a caller's loop moves on by one byte and cannot stall.
  if (len == 0 || i + len > s.size()) return {-1, 1};
  // Keeps the payload bits of the first byte; each further byte adds six. E2 82 AC gives 0x2, then
  // 0x82, then 0x20AC.
  long cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (d & 0x3F);
  }
  // Refuses values written in more bytes than they need, and those past the last code point.
  // Two-byte forms need no such test because 0xC2 is the lowest start accepted above.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return {-1, 1};
  return {cp, len};
}

// The code point that ends at `end` (exclusive), and its length.
std::pair<long, size_t> prev_cp(std::string_view s, size_t end) {
  // Needs `end` > 0. Steps back over at most three continuation bytes, the most one character can
  // have.
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  auto [cp, len] = next_cp(s, start);
  // Decoding forward must finish exactly at `end`. For "A" followed by a stray 0x80, the step back
  // lands on "A", whose length 1 leaves a byte over, so the result is -1.
  if (cp < 0 || start + len != end) return {-1, 1};
  return {cp, len};
}

// Python's str.isspace.
bool py_space(long cp) {
  // Wider than C's isspace: 0x1C to 0x1F count as well.
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Python's str.isprintable for one character.
bool py_printable(long cp) {
  // The plain space belongs to U_SPACE_SEPARATOR, refused below, so it has to be let through
  // first.
  if (cp == ' ') return true;
  switch (u_charType(UChar32(cp))) {
    case U_CONTROL_CHAR: case U_FORMAT_CHAR: case U_SURROGATE: case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED: case U_LINE_SEPARATOR: case U_PARAGRAPH_SEPARATOR: case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_utf8(std::string& out, std::string_view s, size_t i, size_t len) { out.append(s.substr(i, len)); }

}  // namespace

// A malformed byte is not white space and stops the trimming on its side. For a text of white
// space alone the first loop uses it all up, the second does not run, and the result is empty.
std::string _strip(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    auto [cp, len] = next_cp(s, b);
    if (cp < 0 || !py_space(cp)) break;
    b += len;
  }
  while (e > b) {
    auto [cp, len] = prev_cp(s, e);
    if (cp < 0 || !py_space(cp)) break;
    e -= len;
  }
  return std::string(s.substr(b, e - b));
}

std::string _lower(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  if (ascii) {
    out.assign(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
  }
  // ICU's root locale keeps the result independent of the user's language; under Turkish rules "I"
  // would become a dotless i. Malformed bytes come out as U+FFFD.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

std::string _quoted(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are used only when the text holds a single quote and no double one. With both
  // present, single quotes enclose it and the inner single ones are escaped.
  const char q = has_single && !has_double ? '"' : '\'';
  std::string out(1, q);
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = next_cp(s, i);
    if (cp < 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
    } else if (cp == '\\' || cp == q) {
      out += '\\';
      out += char(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02lx", cp);
      out += buf;
    } else if (cp < 0x7F || py_printable(cp)) {
      append_utf8(out, s, i, len);
    } else {
      std::snprintf(buf, sizeof buf, cp <= 0xFF ? "\\x%02lx" : cp <= 0xFFFF ? "\\u%04lx" : "\\U%08lx", cp);
      out += buf;
    }
    i += len;
  }
  out += q;
  return out;
}

size_t _code_points(std::string_view utf8) {
  size_t n = 0;
  for (size_t i = 0; i < utf8.size();) {
    auto [cp, len] = next_cp(utf8, i);
    (void)cp;
    // A malformed byte counts as one character, because next_cp gives it length 1.
    ++n;
    i += len;
  }
  return n;
}

size_t _measured(std::string_view s) {
  size_t n = 2;  // the quotes
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = next_cp(s, i);
    // The two-character escapes. For "é" followed by a newline the total is 2 for the quotes, 6
    // and 2, so 10. Control characters without a short form, and 0x7F, cost 6.
    if (cp == '"' || cp == '\\' || cp == '\n' || cp == '\r' || cp == '\t' || cp == '\b' || cp == '\f') n += 2;
    else if (cp >= 0x20 && cp <= 0x7E) n += 1;
    else if (cp > 0xFFFF) n += 12;  // a surrogate pair of escapes
    else n += 6;                    // \uXXXX (a stray byte counts as one escaped character)
    i += len;
  }
  return n;
}

}  // namespace pelorin::paths
