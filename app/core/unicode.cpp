/*
 * Classifies code points, maps case and normalizes through ICU, and turns UTF-8 into code points
 * and back. The classifiers test a code point's general category against a mask, while the
 * whole-text functions pass through an ICU UTF-16 string and encode the result again. Case mapping
 * uses the root locale, so the user's language has no say. Nothing is kept between calls.
 */
#include "core/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/utf8.hpp"

namespace pelorin::core::unicode {

bool letter_or_number(char32_t cp) noexcept {
  // U_GET_GC_MASK yields a single bit for the code point's category, so one AND tests a whole
  // group of categories.
  const uint32_t mask = U_GC_L_MASK | U_GC_N_MASK;
  return (U_GET_GC_MASK(UChar32(cp)) & mask) != 0;
}

bool combining_mark(char32_t cp) noexcept { return (U_GET_GC_MASK(UChar32(cp)) & U_GC_M_MASK) != 0; }

char32_t upper_one(char32_t cp) noexcept {
  if (cp < 0x80) return cp >= 'a' && cp <= 'z' ? cp - 32 : cp;
  if (cp >= 0xD800 && cp <= 0xDFFF) return cp;
  icu::UnicodeString u{UChar32(cp)};
  u.toUpper(icu::Locale::getRoot());
  // Counted in code points, not UTF-16 units: a capital outside the BMP takes two units but is
  // still one character.
  if (u.countChar32() != 1) return cp;
  return char32_t(u.char32At(0));
}

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end costs one byte at a time: a final E2 82 gives two U+FFFD.
    if (len == 0 || i + size_t(len) > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The mask drops the length bits of the lead byte. For E2 82 AC, cp goes 0x2, 0x82, 0x20AC.
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + size_t(k)]);
      if ((d >> 6) != 2) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (!ok) {
      // Only the lead byte is skipped, so what follows is read afresh: E2 41 42 gives U+FFFD, A,
      // B.
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += size_t(len);
  }
  return out;
}

std::string to_utf8(const std::vector<char32_t>& cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) utf8::append(out, uint32_t(c));
  return out;
}

std::string upper(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
  // The mapping looks at neighbours: a capital sigma that ends a word becomes ς, elsewhere σ.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string nfkc(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
  // On an ICU failure the text comes back as it was, not normalized.
  if (U_FAILURE(status)) return std::string(s);
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
  const icu::UnicodeString done = n->normalize(u, status);
  if (U_FAILURE(status)) return std::string(s);
  std::string out;
  done.toUTF8String(out);
  return out;
}

bool unseen(char32_t cp) noexcept {
  const uint32_t mask = U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CO_MASK | U_GC_CS_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK;
  return (U_GET_GC_MASK(UChar32(cp)) & mask) != 0;
}

bool letters_and_numbers(std::string_view utf8) noexcept {
  try {
    // Without this test an empty text would pass, since the loop would find nothing to reject.
    if (utf8.empty()) return false;
    for (char32_t cp : code_points(utf8))
      if (!letter_or_number(cp)) return false;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace pelorin::core::unicode
