#include "server/body_text.hpp"

namespace pelorin::server {

CodedBody coding_of(std::string_view b) noexcept {
  auto starts = [&](std::string_view p) { return b.substr(0, p.size()) == p; };
  using namespace std::string_view_literals;
  if (starts("\x00\x00\xFE\xFF"sv)) return {Coding::utf32be, b.substr(4)};
  if (starts("\xFF\xFE\x00\x00"sv)) return {Coding::utf32le, b.substr(4)};
  if (starts("\xFE\xFF"sv)) return {Coding::utf16be, b.substr(2)};
  if (starts("\xFF\xFE"sv)) return {Coding::utf16le, b.substr(2)};
  if (starts("\xEF\xBB\xBF"sv)) return {Coding::utf8, b.substr(3)};
  // Without a mark, JSON text opens with an ASCII character, whose zero bytes tell the width.
  if (b.size() >= 4) {
    if (!b[0]) return {b[1] ? Coding::utf16be : Coding::utf32be, b};
    if (!b[1]) return {(b[2] || b[3]) ? Coding::utf16le : Coding::utf32le, b};
  } else if (b.size() == 2) {
    if (!b[0]) return {Coding::utf16be, b};
    if (!b[1]) return {Coding::utf16le, b};
  }
  return {Coding::utf8, b};
}

std::optional<std::string> body_text(std::string_view body) {
  const CodedBody b = coding_of(body);
  if (b.coding == Coding::utf8) {
    if (!core::utf8::valid(b.text)) return std::nullopt;
    return std::string(b.text);
  }
  // Measured first, so the text is made once at its length: the wider forms shrink as UTF-8, but
  // a text of CJK grows by half, and a growing copy would hold its old block beside the new.
  uint64_t length = 0;
  if (!each_char(b, [&](uint32_t, uint64_t n) { length += n; })) return std::nullopt;
  std::string out;
  out.reserve(length);
  each_char(b, [&](uint32_t cp, uint64_t) { core::utf8::append(out, cp); });
  return out;
}

}  // namespace pelorin::server
