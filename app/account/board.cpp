/*
 * Creates, opens, starts and posts to shared challenges through one sales server address, and
 * works out which runs a challenge shows. Requests go through ask, which turns any reply that is
 * not an object into an empty one, so the callers fall back to defaults field by field. join
 * merges the server's runs with those inside the challenge body, comparing names in the folded
 * form that _plain gives. Nothing is stored between calls.
 */
#include "account/board.hpp"

#include <algorithm>
#include <set>

#include "account/account.hpp"
#include "account/challenge.hpp"
#include "core/errors.hpp"
#include "core/unicode.hpp"

namespace pelorin::board {

namespace {

// What the general categories miss: fillers, the blank braille cell, variation selectors, the
// combining grapheme joiner, Khmer inherent vowels, unassigned specials and the tag characters.
constexpr std::pair<char32_t, char32_t> INVISIBLE[] = {
    {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C}, {0x115F, 0x1160}, {0x17B4, 0x17B5},
    {0x180B, 0x180F}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x206F}, {0x2800, 0x2800},
    {0x3164, 0x3164}, {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFF8},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

// Cyrillic and Greek letters that pass for Latin ones.
constexpr std::pair<char32_t, char> LOOK_ALIKE[] = {
    {0x0410, 'A'}, {0x0412, 'B'}, {0x0415, 'E'}, {0x041A, 'K'}, {0x041C, 'M'}, {0x041D, 'H'}, {0x041E, 'O'},
    {0x0420, 'P'}, {0x0421, 'C'}, {0x0422, 'T'}, {0x0425, 'X'}, {0x0423, 'Y'}, {0x0406, 'I'}, {0x0408, 'J'},
    {0x0405, 'S'}, {0x051A, 'Q'}, {0x051C, 'W'},
    {0x0430, 'a'}, {0x0435, 'e'}, {0x043E, 'o'}, {0x0440, 'p'}, {0x0441, 'c'}, {0x0443, 'y'}, {0x0445, 'x'},
    {0x0456, 'i'}, {0x0458, 'j'}, {0x0455, 's'}, {0x0501, 'd'}, {0x04BB, 'h'}, {0x04CF, 'l'}, {0x051B, 'q'},
    {0x051D, 'w'}, {0x04AF, 'y'},
    {0x0391, 'A'}, {0x0392, 'B'}, {0x0395, 'E'}, {0x0396, 'Z'}, {0x0397, 'H'}, {0x0399, 'I'}, {0x039A, 'K'},
    {0x039C, 'M'}, {0x039D, 'N'}, {0x039F, 'O'}, {0x03A1, 'P'}, {0x03A4, 'T'}, {0x03A5, 'Y'}, {0x03A7, 'X'},
    {0x03BF, 'o'}, {0x03BD, 'v'},
};
// Fails the build when a row is added or lost without updating the count, so an accidental edit to
// the table is noticed.
static_assert(std::size(LOOK_ALIKE) == 49);

// Both ends of a range are included: U+200D lies within 0x200B to 0x200F and is therefore
// invisible.
bool invisible(char32_t cp) {
  for (const auto& [a, b] : INVISIBLE)
    if (cp >= a && cp <= b) return true;
  return false;
}

// Python's str.isspace, for what the categories left.
bool blank(char32_t cp) {
  return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The presence of the key is enough, even with a false value, and a single such run switches _runs
// to its maker rule. Entries must be objects, which objects_of ensures.
bool marks_makers(const json::Array& runs) {
  return std::any_of(runs.begin(), runs.end(), [](const json::Value& r) { return r.as_object().contains("maker"); });
}

using json::truthy;

// The runs of a list, objects only, in order; none when it is missing or not a list.
json::Array objects_of(const json::Value* list) {
  json::Array out;
  if (!list || !list->is_array()) return out;
  for (const json::Value& r : list->as_array())
    if (r.is_object()) out.push_back(r);
  return out;
}

// A missing or empty "who" gives an empty name, so unnamed runs all compare as equal.
std::string name_of(const json::Value& run) {
  const json::Value* who = run.as_object().find("who");
  return truthy(who) ? _plain(*who) : std::string();
}

// A code as the sales server is sent it: blanks round it gone, upper-cased.
std::string normal_code(const json::Value& code) {
  if (code.is_null()) return "";
  // A code that arrives as a number is turned into its JSON text, so 123 is sent as "123".
  std::string s = code.is_string() ? code.as_string() : json::dump_line(code);
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && blank(s.front())) s.erase(s.begin());
  while (!s.empty() && blank(s.back())) s.pop_back();
  return core::unicode::upper(s);
}

json::Object ask(json::Object request) {
  json::Value got = account::_call("/v1/challenge", json::Value(std::move(request)));
  return got.is_object() ? std::move(got.as_object()) : json::Object{};
}

}  // namespace

json::Object create(const json::Object& body) {
  const std::string text = challenge::make(body);
  const json::Object got = ask(json::Object{{"make", text}});
  const json::Value* code = got.find("code");
  return json::Object{{"code", code && code->is_string() ? code->as_string() : std::string()}};
}

json::Object join(const json::Value& code) {
  const std::string normal = normal_code(code);
  // A code of nothing but blanks is refused here, without asking the server.
  if (normal.empty()) throw core::Refusal("that is not a code");
  const json::Object got = ask(json::Object{{"join", normal}});
  const json::Value* data = got.find("data");
  json::Object body = challenge::open_(data ? *data : json::Value(std::string()));
  // _runs reads the body's own "runs" and "author", so it must finish before set replaces "runs"
  // with the merged list.
  body.set("runs", _runs(got, body));
  body.set("code", normal);
  const json::Value* played = got.find("played");
  // Only a literal true counts as played; a missing field or another type gives false.
  body.set("played", played && played->is_bool() && played->as_bool());
  return body;
}

json::Object began(const json::Value& code) { return ask(json::Object{{"began", normal_code(code)}}); }

json::Object post(const json::Value& code, const json::Value& who, const json::Array& trades, bool begun) {
  std::vector<char32_t> name = who.is_null() ? std::vector<char32_t>{}
                                             : core::unicode::code_points(who.is_string() ? who.as_string() : json::dump_line(who));
  // Limits the name to 24 code points rather than bytes, so a name in Persian letters gets the
  // same length as a Latin one and no character is cut in half.
  if (name.size() > 24) name.resize(24);
  json::Object request{{"post", normal_code(code)}, {"who", core::unicode::to_utf8(name)}, {"trades", trades}};
  if (begun) request.set("begun", true);
  const json::Object got = ask(std::move(request));
  const json::Value* runs = got.find("runs");
  const json::Value* kept = got.find("kept");
  // "kept" is false only when the server says so explicitly; a reply without the field counts as
  // kept. "runs" is an array in every case, empty if none came.
  json::Object out{{"runs", runs && runs->is_array() ? *runs : json::Value(json::Array{})},
                   {"kept", !(kept && kept->is_bool() && !kept->as_bool())}};
  const json::Value* why = got.find("why");
  if (truthy(why)) out.set("why", why->is_string() ? why->as_string() : json::dump_line(*why));
  return out;
}

std::string _plain(const json::Value& name) {
  if (name.is_null() || (name.is_string() && name.as_string().empty())) return "";
  const std::string text = name.is_string() ? name.as_string() : json::dump_line(name);
  // Lone surrogates would go at the category step anyway; taking them out first keeps them from
  // reaching the normaliser as broken bytes.
  std::vector<char32_t> cps = core::unicode::code_points(text);
  std::erase_if(cps, [](char32_t c) { return c >= 0xD800 && c <= 0xDFFF; });
  std::vector<char32_t> kept;
  // Normalising comes first, so compatibility forms such as a full-width "A" are already plain
  // letters when the tables are consulted.
  for (char32_t c : core::unicode::code_points(core::unicode::nfkc(core::unicode::to_utf8(cps)))) {
    if (core::unicode::unseen(c) || invisible(c)) continue;
    for (const auto& [from, to] : LOOK_ALIKE)
      if (c == from) {
        c = char32_t(to);
        break;
      }
    kept.push_back(c);
  }
  // Trimmed only now, since dropping invisible characters can leave blanks exposed at either end.
  size_t a = 0, b = kept.size();
  while (a < b && blank(kept[a])) ++a;
  while (b > a && blank(kept[b - 1])) --b;
  // Lower-casing must come last. Cyrillic U+0412 is in the table and becomes "B", then "b";
  // lowered first it would be U+0432, which the table lacks, and the look-alike would stay
  // distinct.
  return core::unicode::lower(core::unicode::to_utf8(std::vector<char32_t>(kept.begin() + long(a), kept.begin() + long(b))));
}

// Merges the server's runs with the body's own, under one of two rules. If the server marks
// makers, an unmarked run bearing the author's name is dropped as not being the author's.
// Otherwise names alone decide which runs are added.
json::Array _runs(const json::Object& got, const json::Object& body) {
  json::Array board = objects_of(got.find("runs"));
  json::Array mine = objects_of(body.find("runs"));
  if (marks_makers(board)) {
    const json::Value* author = body.find("author");
    const std::string maker = truthy(author) ? _plain(*author) : std::string();
    json::Array kept;
    bool maker_kept = false;
    for (const json::Value& r : board) {
      const bool is_maker = truthy(r.as_object().find("maker"));
      // Without an author there is nothing to compare, so every run stays; otherwise the empty
      // maker name would match and remove the unnamed ones.
      if (is_maker || maker.empty() || name_of(r) != maker) {
        kept.push_back(r);
        maker_kept = maker_kept || is_maker;
      }
    }
    // The body's runs stand in for the maker only when the server sent no marked run, so the
    // maker's result is not listed twice.
    if (!maker_kept)
      for (const json::Value& r : mine) kept.push_back(r);
    return kept;
  }
  // The server's run wins when names match: with "Ann" on the board and "ann" and "Bo" in the
  // body, only "Bo" is added. The set isn't extended in the loop, so two body runs sharing a new
  // name both stay.
  std::set<std::string> names;
  for (const json::Value& r : board) names.insert(name_of(r));
  json::Array out = board;
  for (const json::Value& r : mine)
    if (!names.count(name_of(r))) out.push_back(r);
  return out;
}

}  // namespace pelorin::board
