/*
 * Turns pictures sent as data addresses into files in the screenshots folder, and reads, deletes
 * or opens what is there. Saving runs in one order: decode the text, build a name from cleaned
 * parts and a UTC stamp, make the folder, then claim the first free name with _fresh. Reading and
 * deleting pass the caller's path through _inside before the file is touched. The clipboard copy
 * goes another way: one fixed name per kind and language in the share folder, replaced each time.
 * The state these calls share in memory is the replaceable clock, kept behind a mutex.
 */
#include "desktop/shots.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "core/base64.hpp"
#include "core/errors.hpp"
#include "core/unicode.hpp"
#include "desktop/clipfile.hpp"
#include "platform/fs.hpp"
#include "platform/spawn.hpp"
#include "settings/paths.hpp"

namespace pelorin::shots {
namespace fs = std::filesystem;
namespace {

std::mutex clock_lock;
std::function<double()>& clock_fn() {
  static std::function<double()> f;
  return f;
}
double now_seconds() {
  {
    // The replacement clock runs with the lock held, so it must not call _set_clock or now_seconds
    // itself: std::mutex cannot be taken twice by one thread.
    std::lock_guard g(clock_lock);
    if (clock_fn()) return clock_fn()();
  }
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The last second of the year 3000: the range a calendar time is made from.
constexpr int64_t LAST_SECOND = 32535215999;

// Formats in UTC, so a name does not depend on the machine's time zone. strftime gives 0 for a
// result that does not fit in buf, which makes the stamp empty.
std::string stamp(int64_t t, const char* format) {
  std::time_t tt = std::time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string lower_ascii(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A whole number written in text: blanks around it, an optional sign, digits.
bool whole_text(const std::string& s, int64_t& out) {
  size_t i = 0, j = s.size();
  while (i < j && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  while (j > i && std::isspace(static_cast<unsigned char>(s[j - 1]))) --j;
  bool neg = false;
  if (i < j && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // Eighteen digits at most keep v below 10^18, well inside int64_t, so the loop needs no overflow
  // check. A lone sign or blank text leaves i == j and is refused.
  if (i == j || j - i > 18) return false;
  int64_t v = 0;
  for (; i < j; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = neg ? -v : v;
  return true;
}

// The open time in whole Unix seconds, or now when it is empty or cannot be a calendar time.
int64_t open_seconds(const json::Value& v) {
  const int64_t now = int64_t(now_seconds());
  int64_t t = 0;
  if (v.is_int()) {
    t = v.as_int();
  } else if (v.is_double()) {
    double d = v.as_double();
    // The range is checked before the cast, since converting a double too large for int64_t is
    // undefined. A fraction is cut off: 1700000000.9 becomes 1700000000, and 0.5 becomes 0, which
    // the last check turns into now.
    if (!std::isfinite(d) || d == 0.0 || d < 0.0 || d > double(LAST_SECOND)) return now;
    t = int64_t(std::trunc(d));
  } else if (v.is_string()) {
    if (v.as_string().empty() || !whole_text(v.as_string(), t)) return now;
  } else {
    return now;  // none, false, true, lists, objects, numbers past 64 bits
  }
  if (t == 0 || t < 0 || t > LAST_SECOND) return now;
  return t;
}

// "_<number>" when the ticket is 1 to 18 ASCII digits, else nothing.
std::string ticket_part(const json::Value& v) {
  std::string text;
  if (v.is_int()) {
    if (v.as_int() == 0) return {};  // no ticket yet
    text = std::to_string(v.as_int());
  }
  else if (v.is_string()) text = v.as_string();
  else return {};  // none, booleans, fractions, numbers past 64 bits: never all digits
  if (text.empty() || text.size() > 18) return {};
  for (char c : text)
    if (c < '0' || c > '9') return {};
  // Leading zeros go, but a text of zeros alone keeps one: "007" gives "_7", "000" gives "_0".
  size_t z = text.find_first_not_of('0');
  return "_" + (z == std::string::npos ? std::string("0") : text.substr(z));
}

// Any text is mapped to one of two fixed words, so the caller's own text never reaches the file
// name: "Journal" and "j" give journal, an empty text gives analysis.
std::string kind_of(const std::string& kind) { return lower_ascii(kind).starts_with("j") ? "journal" : "analysis"; }
std::string lang_of(const std::string& lang) { return lower_ascii(lang).starts_with("fa") ? "fa" : "en"; }

void make_folder(const std::string& dir) {
  if (platform::is_folder(dir)) return;
  if (int e = platform::make_dirs(dir, 0777)) throw core::OsError::from_errno(e, dir);
}

std::string expand_home(const std::string& p) {
  // "~" and "~/x" are expanded, while "~name/x" stays as it is. With HOME unset or empty "/"
  // stands in, and absolute_normal later folds the doubled slash.
  if (p.empty() || p[0] != '~' || (p.size() > 1 && p[1] != '/')) return p;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/") + p.substr(1);
}

// Absolute and lexically normal, without a trailing separator; links untouched.
std::string absolute_normal(const std::string& p) {
  // lexically_normal removes "." and ".." without following links on the disk, so "/shots/../etc"
  // is already "/etc" when within compares it.
  std::string s = fs::absolute(fs::path(p)).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Whether `target` is `folder` or below it, component by component. Letter case counts, as it
// does in this file system: a sibling spelled in other case is another folder.
bool within(const std::string& target, const std::string& folder) {
  // The root already ends in the separator, so the general test, which looks for '/' just past the
  // folder's length, would fail for "/a". For other folders that test keeps "/shots2/a" out of
  // "/shots".
  if (folder == "/") return !target.empty() && target[0] == '/';
  return target == folder ||
         (target.size() > folder.size() && target.compare(0, folder.size(), folder) == 0 && target[folder.size()] == '/');
}

std::string real_of(const std::string& p) {
  std::string r = platform::resolved(p);
  return absolute_normal(r.empty() ? p : r);
}

[[noreturn]] void outside() { throw core::Refusal("outside the screenshots folder"); }

std::string ext_of(const std::string& path) { return lower_ascii(fs::path(path).extension().string()); }

SavedPicture written(const std::string& dir, const std::string& base, const std::string& ext, std::string_view bytes) {
  auto [name, full] = _fresh(dir, base, ext, bytes);
  return {full, name, dir};
}


}  // namespace

json::Object SavedPicture::to_json() const { return json::Object{{"path", path}, {"name", name}, {"dir", dir}}; }

void _set_clock(std::function<double()> now) {
  std::lock_guard g(clock_lock);
  clock_fn() = std::move(now);
}

// Turns each character other than a letter, a digit, '-', '_' or '.' into '_', then strips '_' and
// '.' from both ends, so "EUR/USD" gives "EUR_USD" and the result cannot begin with a dot. A name
// with nothing left becomes "chart". The cut at 48 counts code points, so it never splits a
// character's bytes.
std::string _safe(std::string_view name) {
  std::vector<char32_t> cps = core::unicode::code_points(name);
  for (auto& c : cps)
    if (!(c == '-' || c == '_' || c == '.' || core::unicode::letter_or_number(c))) c = U'_';
  size_t i = 0, j = cps.size();
  while (i < j && (cps[i] == U'_' || cps[i] == U'.')) ++i;
  while (j > i && (cps[j - 1] == U'_' || cps[j - 1] == U'.')) --j;
  if (i == j) return "chart";
  std::vector<char32_t> kept(cps.begin() + i, cps.begin() + std::min(j, i + 48));
  return core::unicode::to_utf8(kept);
}

namespace {

constexpr const auto& B64 = core::base64::DIGITS;

// A data address's picture: a card is megabytes of text, so it is read in place, four digits at
// a time where nothing stray sits between them.
std::pair<std::string, std::string> decode_text(std::string_view text) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos || comma + 1 == text.size()) throw core::Refusal("no image data");
  const std::string ext = text.substr(0, comma).find("image/png") != std::string_view::npos ? "png" : "jpg";
  std::string out;
  // Room for the most the text can yield: three bytes for each four digits, and up to two for a
  // shorter last group. The pointer o writes without bounds checks, so this size must stay an
  // upper bound; the resize at the end cuts it to what was written.
  out.resize((text.size() - comma) / 4 * 3 + 3);
  char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + comma + 1;
  const auto* end = reinterpret_cast<const unsigned char*>(text.data()) + text.size();
  uint32_t acc = 0;
  int have = 0;
  size_t digits = 0;
  while (p < end) {
    if (have == 0 && end - p >= 4) {
      const int a = B64[p[0]], b = B64[p[1]], c = B64[p[2]], d = B64[p[3]];
      // Non-digits are negative in the table, and OR-ing keeps a sign bit, so one comparison
      // rejects a group holding any of them. Its first character then takes the slow path below.
      if ((a | b | c | d) >= 0) {
        const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
        *o++ = char((v >> 16) & 0xFF);
        *o++ = char((v >> 8) & 0xFF);
        *o++ = char(v & 0xFF);
        digits += 4;
        p += 4;
        continue;
      }
    }
    const int v = B64[*p++];
    if (v < 0) continue;  // white space, padding and stray characters are passed over
    acc = (acc << 6) | uint32_t(v);
    ++digits;
    if (++have == 4) {
      *o++ = char((acc >> 16) & 0xFF);
      *o++ = char((acc >> 8) & 0xFF);
      *o++ = char(acc & 0xFF);
      acc = 0;
      have = 0;
    }
  }
  // One digit left over holds 6 bits, too few for a byte. Two hold 12 and yield one byte, three
  // hold 18 and yield two: "QQ" makes acc 1040, and 1040 >> 4 is 65, the letter A.
  if (have == 1 || digits == 0) throw core::Refusal("the picture's data is not Base64");
  if (have == 2) *o++ = char((acc >> 4) & 0xFF);
  if (have == 3) {
    *o++ = char((acc >> 10) & 0xFF);
    *o++ = char((acc >> 2) & 0xFF);
  }
  out.resize(size_t(o - out.data()));
  return {std::move(out), ext};
}

}  // namespace

std::pair<std::string, std::string> _decode(const json::Value& data_url) {
  // Any value that is not a string becomes empty text, which decode_text refuses for want of a
  // comma.
  return decode_text(data_url.is_string() ? std::string_view(data_url.as_string()) : std::string_view());
}

std::pair<std::string, std::string> _fresh(const std::string& folder, const std::string& base, const std::string& ext,
                                           std::string_view data) {
  // CreateNew tests for the name and claims it in one step, so two threads saving at once cannot
  // take the same file; the loser gets EEXIST and tries base_2, then base_3.
  for (int n = 1;; ++n) {
    std::string name = n == 1 ? base + "." + ext : base + "_" + std::to_string(n) + "." + ext;
    std::string full = (fs::path(folder) / name).string();
    platform::File f;
    int e = f.open(full, platform::Access::CreateNew, 0644);
    if (e == EEXIST) continue;
    if (e) throw core::OsError::from_errno(e, full);
    // Claimed: from here on a failure must not leave a half picture under the name.
    e = f.write_all(data);
    if (!e) e = f.close();
    if (e) {
      f.close();
      platform::remove_file(full);
      throw core::OsError::from_errno(e, full);
    }
    return {std::move(name), std::move(full)};
  }
}

SavedPicture save(const std::string& symbol, const json::Value& open_time, const std::string& which,
                  const std::string& data_url, const json::Value& ticket) {
  const std::string w = lower_ascii(which);
  const std::string word = w.starts_with("ex") ? "exit" : w.starts_with("part") ? "partial" : "entry";
  // Decoding comes before make_folder, so a bad picture is refused before a folder is made for it.
  auto [bytes, ext] = decode_text(data_url);
  const std::string when = stamp(open_seconds(open_time), "%Y-%m-%d_%H-%M");
  const std::string dir = paths::shot_dir();
  make_folder(dir);
  return written(dir, _safe(symbol) + "_" + when + ticket_part(ticket) + "_" + word, ext, bytes);
}

SavedPicture card(const std::string& kind, const std::string& lang, const std::string& data_url) {
  const std::string k = kind_of(kind), l = lang_of(lang);
  auto [bytes, ext] = decode_text(data_url);
  const std::string when = stamp(int64_t(now_seconds()), "%Y-%m-%d_%H-%M-%S");
  const std::string dir = paths::shot_dir();
  make_folder(dir);
  return written(dir, "Pelorin_" + k + "_" + l + "_" + when, ext, bytes);
}

std::string for_share(const std::string& kind, const std::string& lang) {
  const std::string dir = paths::share_dir();
  make_folder(dir);
  return (fs::path(dir) / ("Pelorin_" + kind_of(kind) + "_" + lang_of(lang) + ".png")).string();
}

json::Object to_clipboard(const std::string& kind, const std::string& lang, const std::string& data_url) {
  auto [bytes, ext] = decode_text(data_url);
  const std::string path = for_share(kind, lang);
  // Through a fresh name and a rename: a chat program still reading the last copy never meets
  // half of this one.
  const std::string part = path + "." + platform::random_hex(8) + ".part";
  // The part file lies in the same folder as path, so the rename need not cross file systems. Its
  // random piece keeps two copies made at once from writing into each other's part file.
  if (int e = platform::write_file(part, bytes, 0644)) {
    platform::remove_file(part);
    throw core::OsError::from_errno(e, part);
  }
  if (int e = platform::rename_replace(part, path)) {
    platform::remove_file(part);
    throw core::OsError::from_errno(e, path);
  }
  json::Object answer = clipfile::copy_files({path}, 6, bytes);
  answer.set("path", path);
  answer.set("name", fs::path(path).filename().string());
  return answer;
}

std::string _inside(const std::string& path) {
  const std::string folder = absolute_normal(paths::shot_dir());
  const std::string target = path.empty() ? std::string() : absolute_normal(expand_home(path));
  // Decided on the text alone, before the disk is asked anything: merely resolving a network
  // path makes the system contact that host.
  if (target.empty() || !within(target, folder) || paths::is_network(folder)) outside();
  // A link inside the folder may lead anywhere: where it really goes must be inside too.
  if (!within(real_of(target), real_of(folder))) outside();
  return target;
}

std::pair<std::string, std::string> read(const std::string& path) {
  const std::string target = _inside(path);
  const std::string ext = ext_of(target);
  std::string type;
  for (const auto& [e, t] : _SERVABLE)
    if (e == ext) type = t;
  if (type.empty()) throw core::Refusal("not a screenshot");
  if (!platform::is_file(target)) throw core::Refusal("no such screenshot");
  platform::ReadResult r = platform::read_file(target);
  if (r.err) throw core::OsError::from_errno(r.err, target);
  return {std::move(r.bytes), type};
}

json::Object remove(const std::string& path) {
  const std::string target = _inside(path);
  // _inside lets the folder itself through, since within counts equality, so it is refused
  // separately here.
  if (target == absolute_normal(paths::shot_dir())) outside();
  if (!_servable(ext_of(target))) throw core::Refusal("not a screenshot");
  if (!platform::is_file(target)) return json::Object{{"ok", true}, {"gone", false}};
  if (int e = platform::remove_file(target)) {
    if (e == ENOENT) return json::Object{{"ok", true}, {"gone", false}};  // gone meanwhile
    throw core::OsError::from_errno(e, target);
  }
  return json::Object{{"ok", true}, {"gone", true}};
}

json::Object reveal(const std::string& path) {
  const std::string folder = absolute_normal(paths::shot_dir());
  const std::string target = path.empty() ? folder : absolute_normal(expand_home(path));
  if (!within(target, folder)) outside();
  if (!platform::exists(target)) {
    // Only the folder itself is made on demand; a missing picture is refused.
    if (target != folder) throw core::Refusal("no such screenshot");
    make_folder(folder);
  }
  const std::string opener = platform::which("xdg-open");
  if (opener.empty()) throw core::Refusal("cannot open a folder on this system");
  if (!platform::spawn_and_forget({opener, target}, {.quiet = true}))
    throw core::OsError::from_errno(errno ? errno : ENOEXEC, opener);
  return json::Object{{"ok", true}, {"opened", target}};
}

}  // namespace pelorin::shots
