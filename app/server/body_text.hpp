// The text of a request body as the JSON reader takes it: UTF-8, UTF-16 or UTF-32 of either byte
// order, told by the body's leading bytes (a byte-order mark, or the zero bytes ASCII leaves in
// the wider forms). Strict: a cut-off unit, a lone surrogate or a value past U+10FFFF does not
// decode. Both the decoding itself and the bound on bodies being parsed (body_cost) walk a body
// with each_char, so what is counted is exactly what is parsed.
//
// Threads: any; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace pelorin::server {

enum class Coding { utf8, utf16be, utf16le, utf32be, utf32le };

// A body's coding and its text past any byte-order mark.
struct CodedBody {
  Coding coding;
  std::string_view text;
};
CodedBody coding_of(std::string_view body) noexcept;

// Bytes a code point takes in UTF-8.
constexpr uint64_t utf8_length(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Calls each(c, n) for every character of the text in turn: its code point and the bytes it takes
// in UTF-8. UTF-8 is walked a byte at a time (c the byte, n 1): bytes past 0x7F never stand for
// JSON's own characters, and the lengths add up the same. False, as soon as it is known, when the
// text does not decode; each may have been called for the characters before the fault.
template <class F>
bool each_char(const CodedBody& b, F&& each) {
  const std::string_view t = b.text;
  auto byte = [&](size_t i) { return uint32_t(static_cast<unsigned char>(t[i])); };
  switch (b.coding) {
    case Coding::utf8:
      if (!core::utf8::valid(t)) return false;
      for (size_t i = 0; i < t.size(); ++i) each(byte(i), 1);
      return true;
    case Coding::utf16be:
    case Coding::utf16le: {
      if (t.size() % 2) return false;
      const bool big = b.coding == Coding::utf16be;
      auto unit = [&](size_t i) { return big ? (byte(i) << 8 | byte(i + 1)) : (byte(i + 1) << 8 | byte(i)); };
      for (size_t i = 0; i < t.size(); i += 2) {
        uint32_t u = unit(i);
        if (u >= 0xDC00 && u <= 0xDFFF) return false;
        if (u >= 0xD800 && u <= 0xDBFF) {
          if (i + 2 >= t.size()) return false;
          const uint32_t lo = unit(i + 2);
          if (lo < 0xDC00 || lo > 0xDFFF) return false;
          u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
          i += 2;
        }
        each(u, utf8_length(u));
      }
      return true;
    }
    case Coding::utf32be:
    case Coding::utf32le: {
      if (t.size() % 4) return false;
      const bool big = b.coding == Coding::utf32be;
      for (size_t i = 0; i < t.size(); i += 4) {
        const uint32_t cp = big ? (byte(i) << 24 | byte(i + 1) << 16 | byte(i + 2) << 8 | byte(i + 3))
                                : (byte(i + 3) << 24 | byte(i + 2) << 16 | byte(i + 1) << 8 | byte(i));
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        each(cp, utf8_length(cp));
      }
      return true;
    }
  }
  return false;
}

// The body's text in UTF-8, made at its exact length beside the body; nullopt when it does not
// decode (nothing is made then). Raises std::bad_alloc.
std::optional<std::string> body_text(std::string_view body);

}  // namespace pelorin::server
