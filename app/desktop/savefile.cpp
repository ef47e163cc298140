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

constexpr const char* KINDS[] = {".html", ".cvchallenge", ".txt"};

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
  std::string kind;
  for (const char* k : KINDS)
    if (ends_with(name, k)) kind = k;
  if (kind.empty()) return {};
  // Letters and digits of any script, and a few marks, kept; every other run (a slash, a control,
  // a quote) becomes one "-", so the name can only ever be a file in the folder.
  std::vector<char32_t> kept;
  for (char32_t c : core::unicode::code_points(name.substr(0, name.size() - kind.size()))) {
    const bool plain = core::unicode::letter_or_number(c) || c == '-' || c == '_' || c == '.' || c == ' ' || c == '(' || c == ')';
    if (plain) kept.push_back(c);
    else if (kept.empty() || kept.back() != '-') kept.push_back('-');
  }
  auto loose = [](char32_t c) { return c == '.' || c == ' ' || c == '-'; };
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
  if (kept.empty()) return {};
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
