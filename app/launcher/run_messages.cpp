// Start-up failure messages: error.log, the box in the person's language, and the short
// left-to-right lines a right-to-left box needs for its Latin runs.
//
// The language is read straight from config.json, without the settings subsystem: its failing to
// load is the likeliest reason these run at all.
#include <cxxabi.h>
#include <unistd.h>

#include <cstdlib>
#include <typeinfo>

#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "core/errors.hpp"
#include "launcher/run_internal.hpp"
#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/msgbox.hpp"
#include "settings/paths.hpp"

namespace pelorin::run {
namespace {

// Turns a start-up failure into a log file and a message box. fatal and _last_resort write the log
// first, then show the message with the log's path; they differ in how they find the folder.
// _failed builds the message from the exception being handled: _trace describes it, its last line
// is kept, and _bilingual picks the text by the saved language. Latin text for a right-to-left box
// goes through _ltr, which cuts it into lines of at most WIDTH code points and marks each one.
// Reading the language, writing the log and showing the box swallow their own exceptions, so a
// second fault does not hide the first.
constexpr size_t WIDTH = 46;
// The Unicode marks that open a left-to-right embedding and close it again.
constexpr char32_t LRE = 0x202A, PDF = 0x202C;

constexpr const char* FA_SUPPORT_HEAD = "\nاگه دوباره پیش اومد، فایل زیر رو توی تلگرام برای ";
constexpr const char* FA_SUPPORT_TAIL = " بفرست تا درستش کنیم.";
constexpr const char* EN_SUPPORT_HEAD = "\nIf it happens again, send the file below to ";
constexpr const char* EN_SUPPORT_TAIL = " on Telegram.";

// White space as the wrap's line-end trimming sees it (Python's str.isspace).
bool py_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// True for an empty string as well.
bool blank(const std::u32string& s) {
  for (char32_t c : s)
    if (!py_space(c)) return false;
  return true;
}

std::u32string strip(const std::u32string& s) {
  size_t a = 0, b = s.size();
  while (a < b && py_space(s[a])) ++a;
  while (b > a && py_space(s[b - 1])) --b;
  return s.substr(a, b - a);
}

std::string demangled(const char* name) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so it is released with free. It answers null
  // on failure; the raw name is used then, and free accepts the null.
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = d ? d : name;
  std::free(d);
  return out;
}

// "std::out_of_range" -> "out_of_range"; "pelorin::json::ParseError" -> "ParseError".
std::string bare(std::string name) {
  // Template arguments go first, otherwise the search for the last "::" could land inside them:
  // "a::Box<b::C>" becomes "a::Box", then "Box".
  size_t t = name.find('<');
  if (t != std::string::npos) name.erase(t);
  size_t c = name.rfind("::");
  return c == std::string::npos ? name : name.substr(c + 2);
}

// Strict decoding: an odd byte count or an unpaired surrogate refuses the whole text. The caller
// has already seen the byte order mark, so reading starts at byte 2.
std::optional<std::string> decode_utf16(const std::string& b, bool little) {
  if (b.size() % 2) return std::nullopt;
  std::u32string out;
  for (size_t i = 2; i + 1 < b.size(); i += 2) {
    auto unit = [&](size_t at) {
      unsigned char lo = b[at], hi = b[at + 1];
      return little ? char16_t(lo | (hi << 8)) : char16_t((lo << 8) | hi);
    };
    char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= b.size()) return std::nullopt;
      char16_t v = unit(i + 2);
      if (v < 0xDC00 || v > 0xDFFF) return std::nullopt;
      // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of 2
      // below skips the second unit.
      out.push_back(0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(v) - 0xDC00));
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      out.push_back(u);
    }
  }
  return _utf8(out);
}


}  // namespace

// ---- text helpers -------------------------------------------------------------------------
std::u32string _u32(const std::string& s) {
  // Widths and cuts in this code are counted in code points, so text is widened before it is
  // measured and a cut cannot split a UTF-8 sequence.
  std::vector<char32_t> cps = core::unicode::code_points(s);
  return std::u32string(cps.begin(), cps.end());
}

std::string _utf8(const std::u32string& t) {
  std::string out;
  out.reserve(t.size());
  for (char32_t c : t) core::utf8::append(out, uint32_t(c));
  return out;
}

std::vector<std::u32string> _wrap(const std::u32string& line, size_t width) {
  // Tabs to stops every 8 columns (a carriage return starts the count again), then every white
  // space character among \t \n \v \f \r and the space becomes one space.
  std::u32string t;
  size_t col = 0;
  for (char32_t c : line) {
    if (c == U'\t') {
      // A tab at column 3 becomes 5 spaces and ends at column 8; one already on a stop becomes a
      // full 8.
      size_t n = 8 - col % 8;
      t.append(n, U' ');
      col += n;
    } else if (c == U'\n' || c == U'\r') {
      t.push_back(U' ');
      col = 0;
    } else {
      t.push_back(c == U'\v' || c == U'\f' ? U' ' : c);
      ++col;
    }
  }
  // Chunks alternate between runs of spaces and runs of everything else. Joined they give the text
  // back, and the pointers taken below stay valid because the list no longer changes.
  std::vector<std::u32string> chunks;
  for (size_t i = 0; i < t.size();) {
    size_t j = i;
    bool space = t[i] == U' ';
    while (j < t.size() && (t[j] == U' ') == space) ++j;
    chunks.push_back(t.substr(i, j - i));
    i = j;
  }
  std::vector<std::u32string> lines;
  size_t next = 0;
  while (next < chunks.size()) {
    std::vector<const std::u32string*> cur;
    size_t len = 0;
    // White space at a break is dropped at the start of each later line, while the first line
    // keeps its indent.
    if (blank(chunks[next]) && !lines.empty()) ++next;
    // A chunk that ends exactly at the width still fits: 40 + 1 + 5 = 46 fills a line of 46. A
    // space that would be the 47th moves to the next round and is skipped there.
    while (next < chunks.size() && len + chunks[next].size() <= width) {
      len += chunks[next].size();
      cur.push_back(&chunks[next++]);
    }
    // A word wider than the line: on a line of its own, never broken.
    if (next < chunks.size() && chunks[next].size() > width && cur.empty()) cur.push_back(&chunks[next++]);
    // Drops the trailing space. A line of nothing but white space becomes empty and is not added,
    // so blank input gives no lines at all; _ltr allows for that.
    if (!cur.empty() && blank(*cur.back())) cur.pop_back();
    if (!cur.empty()) {
      std::u32string l;
      for (const auto* c : cur) l += *c;
      lines.push_back(std::move(l));
    }
  }
  return lines;
}

// Cuts a token that is too long for one line, keeping each separator at the end of its part so
// that the pieces joined together give the token back. Slashes are preferred; the other marks
// serve only when the token has no slash.
std::vector<std::u32string> _at_slashes(const std::u32string& token) {
  const bool slashes = token.find_first_of(U"\\/") != std::u32string::npos;
  const std::u32string seps = slashes ? U"\\/" : U"-_.:";
  std::vector<std::u32string> parts;
  std::u32string cur;
  for (char32_t c : token) {
    cur.push_back(c);
    if (seps.find(c) != std::u32string::npos) {
      parts.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  std::vector<std::u32string> sliced;
  // A part with no separator for more than WIDTH characters is cut by count, so 100 characters
  // become 46, 46 and 8.
  for (const auto& p : parts)
    for (size_t i = 0; i < p.size(); i += WIDTH) sliced.push_back(p.substr(i, WIDTH));
  std::vector<std::u32string> out;
  std::u32string piece;
  for (const auto& p : sliced) {
    // Parts are packed greedily: 30 and 10 share a line, but a following 20 would make 60 and
    // starts a new one.
    if (!piece.empty() && piece.size() + p.size() > WIDTH) {
      out.push_back(std::move(piece));
      piece.clear();
    }
    piece += p;
  }
  out.push_back(std::move(piece));
  return out;
}

std::string _ltr(const std::string& text) {
  std::u32string all = _u32(text);
  std::vector<std::u32string> pieces;
  size_t start = 0;
  while (true) {
    size_t nl = all.find(U'\n', start);
    std::u32string line = all.substr(start, nl == std::u32string::npos ? std::u32string::npos : nl - start);
    std::vector<std::u32string> wrapped;
    // A line that fits is kept as it is, with its inner spacing; wrapping would turn its tabs into
    // spaces.
    if (line.size() <= WIDTH) wrapped.push_back(line);
    else {
      wrapped = _wrap(line, WIDTH);
      // Wrapping a long line of nothing but white space gives no lines, so the line itself is put
      // back and cut by _at_slashes.
      if (wrapped.empty()) wrapped.push_back(line);
    }
    for (auto& w : wrapped) {
      if (w.size() > WIDTH)
        for (auto& p : _at_slashes(w)) pieces.push_back(std::move(p));
      else
        pieces.push_back(std::move(w));
    }
    if (nl == std::u32string::npos) break;
    start = nl + 1;
  }
  std::u32string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out.push_back(U'\n');
    // An embedding ends with its paragraph, and a line break ends the paragraph, so each line
    // needs its own pair of marks. Empty lines get none.
    if (!pieces[i].empty()) out += LRE + pieces[i] + PDF;
  }
  return _utf8(out);
}

// ---- the language and the box -------------------------------------------------------------
std::string _profile_folder() {
  // The first non-empty answer wins: the environment variable, then the platform's folder, then
  // the home folder.
  std::string base = platform::env("LOCALAPPDATA");
  if (base.empty()) base = platform::local_appdata();
  if (base.empty()) base = platform::home();
  return base + "/" + paths::PROFILE_NAME;
}

// Answers "" when the file cannot be read, decoded or parsed, or has no language. Callers treat ""
// as unknown, which makes _bilingual show both languages.
std::string _saved_language() noexcept {
  try {
    platform::ReadResult r = platform::read_file(_profile_folder() + "/config.json");
    if (r.err) return {};
    std::string text;
    const std::string& b = r.bytes;
    // The byte order mark chooses the decoding; without a UTF-16 mark the bytes must be valid
    // UTF-8, whose own mark is removed before parsing.
    if (b.size() >= 2 && (uint8_t(b[0]) == 0xFF && uint8_t(b[1]) == 0xFE)) {
      auto t = decode_utf16(b, true);
      if (!t) return {};
      text = *t;
    } else if (b.size() >= 2 && (uint8_t(b[0]) == 0xFE && uint8_t(b[1]) == 0xFF)) {
      auto t = decode_utf16(b, false);
      if (!t) return {};
      text = *t;
    } else {
      text = b.starts_with("\xEF\xBB\xBF") ? b.substr(3) : b;
      if (!core::utf8::valid(text)) return {};
    }
    json::Value v = json::parse(text);
    const json::Value* lang = v.is_object() ? v.get("language") : nullptr;
    if (!lang) return {};
    // Values that are not strings become text, with false, zero and empty containers counting as
    // no language. Such text matches neither "en" nor "fa", so it too leads to both languages.
    switch (lang->type()) {
      case json::Type::String: return lang->as_string();
      case json::Type::Null: return {};
      case json::Type::Bool: return lang->as_bool() ? "True" : "";
      case json::Type::Int: return lang->as_int() == 0 ? "" : std::to_string(lang->as_int());
      case json::Type::Double: return lang->as_double() == 0.0 ? "" : json::dump_compact(*lang);
      case json::Type::Array: return lang->as_array().empty() ? "" : json::dump_line(*lang);
      case json::Type::Object: return lang->as_object().empty() ? "" : json::dump_line(*lang);
      default: return json::dump_compact(*lang);
    }
  } catch (...) {
    return {};
  }
}

void _tell(const std::string& text, int icon) noexcept {
  try {
    platform::Box box;
    box.title = WINDOW_TITLE;
    box.text = text;
    // Bit 0x40 picks the information icon: 64 has it set, while the default 16 does not and gives
    // the error icon.
    box.icon = (icon & 0x40) ? platform::BoxIcon::Info : platform::BoxIcon::Error;
    // Right-to-left for everything but "en", since the text for an unknown language opens with the
    // Persian half.
    box.rtl = _saved_language() != "en";
    platform::show_box(box);
  } catch (...) {
  }
}

std::string _bilingual(const std::string& fa, const std::string& en) {
  std::string lang = _saved_language();
  if (lang == "en") return en;
  if (lang == "fa") return fa;
  // The English half is marked line by line because the box around it runs right to left.
  return fa + "\n\n" + _ltr(en);
}

// ---- the report ---------------------------------------------------------------------------
std::string _trace(std::exception_ptr fault) {
  if (!fault) return {};
  std::string kind = "?", msg, place;
  try {
    // Rethrowing is the way to reach the object behind an exception_ptr. core::Failure is caught
    // first because it carries its own kind and place; other standard exceptions give their type
    // and message.
    std::rethrow_exception(fault);
  } catch (const core::Failure& e) {
    kind = e.kind();
    msg = e.what();
    const auto& w = e.where();
    place = std::string("  File \"") + w.file_name() + "\", line " + std::to_string(w.line()) + ", in " +
            w.function_name() + "\n";
  } catch (const std::exception& e) {
    kind = bare(demangled(typeid(e).name()));
    msg = e.what();
  } catch (...) {
    // Something thrown that is not a std::exception, such as an int, still has a type to name but
    // no message.
    const std::type_info* t = fault.__cxa_exception_type();
    kind = t ? bare(demangled(t->name())) : "?";
  }
  return "Traceback (most recent call last):\n" + place + kind + (msg.empty() ? "" : ": " + msg);
}

std::string _failed(const std::string& fa, const std::string& en) {
  std::string last;
  if (std::exception_ptr e = std::current_exception()) {
    // Trimmed first, since a message ending in a line break would otherwise leave an empty last
    // line.
    std::u32string trace = strip(_u32(_trace(e)));
    size_t nl = trace.rfind(U'\n');
    std::u32string tail = nl == std::u32string::npos ? trace : trace.substr(nl + 1);
    // Only the last line goes into the box, cut at 300 code points. For a message of several lines
    // that is the message's own last line, without the kind.
    last = _utf8(tail.substr(0, 300));
    // Error texts may quote a path with every backslash doubled.
    std::string single;
    for (size_t i = 0; i < last.size(); ++i) {
      single.push_back(last[i]);
      // Skips the second of each pair, so two backslashes become one and four become two.
      if (last[i] == '\\' && i + 1 < last.size() && last[i + 1] == '\\') ++i;
    }
    last = single;
  }
  // The account name is Latin inside a Persian sentence, so it gets its own marks there. The
  // English text is passed plain, as _bilingual marks it when both languages are shown.
  std::string body = _bilingual(fa + FA_SUPPORT_HEAD + _ltr(SUPPORT_ACCOUNT) + FA_SUPPORT_TAIL,
                                en + EN_SUPPORT_HEAD + SUPPORT_ACCOUNT + EN_SUPPORT_TAIL);
  return last.empty() ? body : body + "\n\n" + _ltr(last);
}

void _write_error_log(const std::string& path, const std::string& message, const std::string& detail) noexcept {
  try {
    size_t slash = path.rfind('/');
    // The folder may not exist yet when the start fails early. A slash at position 0 means the
    // file sits in the root, where there is nothing to make.
    if (slash != std::string::npos && slash > 0) paths::make_folder(path.substr(0, slash), 0700);
    std::string text = detail.empty() ? message : message + "\n\n" + detail;
    std::string crlf;
    crlf.reserve(text.size() + text.size() / 16);
    for (char c : text) {
      if (c == '\n') crlf.push_back('\r');
      crlf.push_back(c);
    }
    platform::write_file(path, crlf, 0600);
  } catch (...) {
  }
}

void fatal(const std::string& message, const std::string& detail) {
  // Asks the settings for the folder, so this needs paths::root() to work.
  std::string path = paths::root() + "/error.log";
  _write_error_log(path, message, detail);
  _tell(message + "\n\n" + _ltr(path));
}

void _last_resort(const std::string& message, const std::string& detail) {
  // Works the folder out without paths::root(), so a failure to bring up the settings can still be
  // logged and shown.
  std::string path = _profile_folder() + "/error.log";
  _write_error_log(path, message, detail);
  _tell(message + "\n\n" + _ltr(path));
}

}  // namespace pelorin::run
