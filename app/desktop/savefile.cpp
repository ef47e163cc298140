#include "desktop/savefile.hpp"

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/errors.hpp"
#include "core/unicode.hpp"
#include "platform/fs.hpp"
#include "platform/folders.hpp"
#include "settings/paths.hpp"

namespace pelorin::savefile {
namespace {

// Each kind saved, and the stem a name of that kind takes when nothing of its own is left (a name
// made only of emoji or of slashes).
struct Kind {
  const char* ending;
  const char* stem;
};
constexpr Kind KINDS[] = {{".html", "report"}, {".cvchallenge", "challenge"}, {".txt", "results"}};

// The zero-width non-joiner and joiner: inside a Persian word they choose the letters' shapes
// ("گزارش‌ها" is not "گزارشها"), so they are part of the name, never a gap in it.
bool joiner(char32_t c) { return c == 0x200C || c == 0x200D; }

bool ends_with(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

std::string join(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

std::string _folder() {
  const std::string home = platform::home();
  const std::string downloads = platform::known_folder("downloads");
  if (!downloads.empty() && platform::is_folder(downloads)) return downloads;
  const std::string documents = paths::known_folder("documents");
  if (!documents.empty() && platform::is_folder(documents)) return documents;
  return home;
}

std::string _clean(const std::string& name) {
  std::string kind, fallback;
  for (const Kind& k : KINDS)
    if (ends_with(name, k.ending)) kind = k.ending, fallback = k.stem;
  if (kind.empty()) return {};
  // Letters and digits of any script, and a few marks, kept; every other run (a slash, a control,
  // a quote) becomes one "-", so the name can only ever be a file in the folder. A combining mark
  // (a vowel sign) or a joiner stays with the letter it follows.
  std::vector<char32_t> kept;
  auto word = [&] {
    if (kept.empty()) return false;
    const char32_t b = kept.back();
    return core::unicode::letter_or_number(b) || core::unicode::combining_mark(b) || joiner(b);
  };
  for (char32_t c : core::unicode::code_points(name.substr(0, name.size() - kind.size()))) {
    const bool plain = core::unicode::letter_or_number(c) || c == '-' || c == '_' || c == '.' || c == ' ' || c == '(' || c == ')';
    if (plain || ((core::unicode::combining_mark(c) || joiner(c)) && word())) kept.push_back(c);
    else if (kept.empty() || kept.back() != '-') kept.push_back('-');
  }
  auto loose = [](char32_t c) { return c == '.' || c == ' ' || c == '-' || joiner(c); };
  while (!kept.empty() && loose(kept.front())) kept.erase(kept.begin());
  if (kept.size() > MOST_NAME_CHARS) kept.resize(MOST_NAME_CHARS);
  // Letters of two to four bytes: a name of fewer characters can still pass the name limit once
  // " (n)" and the kind are added, and the file system would refuse it.
  const size_t room = MOST_NAME_BYTES - MOST_NUMBER_BYTES - kind.size();
  size_t bytes = 0, fit = 0;
  for (; fit < kept.size(); ++fit) {
    const char32_t c = kept[fit];
    const size_t n = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if (bytes + n > room) break;
    bytes += n;
  }
  kept.resize(fit);
  while (!kept.empty() && loose(kept.back())) kept.pop_back();
  if (kept.empty()) return fallback + kind;
  return core::unicode::to_utf8(kept) + kind;
}

json::Object save(const std::string& name, const std::string& text) {
  const std::string clean = _clean(name);
  if (clean.empty()) throw core::Refusal(NOT_A_KIND);
  const size_t dot = clean.rfind('.');
  const std::string stem = clean.substr(0, dot), kind = clean.substr(dot);
  const std::string dir = _folder();
  for (int n = 1; n <= 999; n++) {
    const std::string path = join(dir, n == 1 ? clean : stem + " (" + std::to_string(n) + ")" + kind);
    platform::File f;
    const int err = f.open(path, platform::Access::CreateNew, 0644);
    if (err == EEXIST) continue;
    int werr = err ? err : f.write_all(text);
    if (!werr) werr = f.sync();
    const int cerr = f.is_open() ? f.close() : 0;
    if (!werr) werr = cerr;
    if (werr) {
      if (!err) platform::remove_file(path);
      const std::system_error e(werr, std::generic_category(), path);
      throw core::Refusal(paths::disk_said(e).value_or(NOT_SAVED));
    }
    return json::Object{{"saved", true}, {"where", path}};
  }
  throw core::Refusal(NOT_SAVED);
}

}  // namespace pelorin::savefile
