/*
 * Keeps each document as one JSON file and merges what the page sends into it. A write checks and
 * cleans the value, then under the file's lock loads the document, merges, prunes, fits it to its
 * limit and swaps in a finished temporary file. That lock has to span everything from the load to
 * the rename, and _load itself takes none, so its caller must hold it. The state shared between
 * threads is the lock table and the replaceable clock, each behind its own mutex.
 */
#include "account/documents.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/utf8.hpp"
#include "platform/fs.hpp"
#include "settings/paths.hpp"

namespace pelorin::documents {
namespace {

std::optional<size_t> limit_of(std::string_view kind) {
  for (const auto& [k, limit] : KINDS)
    if (k == kind) return limit;
  return std::nullopt;
}

template <size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view kind) {
  return std::find(set.begin(), set.end(), kind) != set.end();
}

size_t name_length(std::string_view kind) {
  for (const auto& [k, n] : _NAME)
    if (k == kind) return n;
  return NAME_DEFAULT;
}

std::mutex& clock_guard() {
  // Allocated once and never destroyed, so a thread still running while the process exits does not
  // meet a dead mutex. The clock slot and the lock table are held the same way.
  static std::mutex& m = *new std::mutex;
  return m;
}
std::function<int64_t()>& clock_slot() {
  static auto& f = *new std::function<int64_t()>;
  return f;
}

int64_t now_ms() {
  {
    std::lock_guard<std::mutex> g(clock_guard());
    // The replacement clock runs with the guard held, so it must not call _set_clock: the mutex is
    // not recursive and the thread would wait for itself.
    if (clock_slot()) return clock_slot()();
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void not_readable() { throw core::Refusal(std::string(NOT_READABLE)); }
[[noreturn]] void too_much() { throw core::Refusal(std::string(TOO_MUCH)); }

// A number as the JSON value a stamp is kept as: whole numbers within 64 bits as integers.
json::Value stamp_value(double d) {
  // The bound lies just under 2^63 (about 9.223e18), so the cast cannot overflow. 5.0 is kept as
  // 5, while 1.5 stays a double.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return int64_t(d);
  return d;
}

using json::truthy;

// Non-finite doubles (NaN, the infinities, 1e999) become null, walking without recursion.
void null_non_finite(json::Value& root) {
  // The stack points into the tree itself. That holds because values are only overwritten in place
  // and no container gains or loses a member during the walk.
  std::vector<json::Value*> stack{&root};
  while (!stack.empty()) {
    json::Value* v = stack.back();
    stack.pop_back();
    if (v->is_double() && !std::isfinite(v->as_double())) {
      *v = nullptr;
    } else if (v->is_array()) {
      for (auto& x : v->as_array()) stack.push_back(&x);
    } else if (v->is_object()) {
      for (auto& [k, x] : v->as_object()) stack.push_back(&x);
    }
  }
}

// Lets _fit refuse numbers that JSON cannot write. _load has already nulled those in the file, so
// a hit comes from what the page sent.
bool holds_non_finite(const json::Object& doc) {
  std::vector<const json::Value*> stack;
  for (const auto& [k, v] : doc) stack.push_back(&v);
  while (!stack.empty()) {
    const json::Value* v = stack.back();
    stack.pop_back();
    if (v->is_double() && !std::isfinite(v->as_double())) return true;
    if (v->is_array())
      for (const auto& x : v->as_array()) stack.push_back(&x);
    else if (v->is_object())
      for (const auto& [k, x] : v->as_object()) stack.push_back(&x);
  }
  return false;
}

// Numbers by value (1 and 1.0 are one), objects member by member whatever their order. Values
// reaching here are bounded by DEEPEST, so the recursion is too.
bool same(const json::Value& a, const json::Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_int() && b.is_int()) return a.as_int() == b.as_int();
    if (a.is_bigint() && b.is_bigint()) return a.as_bigint() == b.as_bigint();
    if (a.is_bigint() || b.is_bigint()) {
      // A big integer is past 64 bits; only a double can hold the same value.
      const json::Value& big = a.is_bigint() ? a : b;
      const json::Value& other = a.is_bigint() ? b : a;
      return other.is_double() && big.as_double() == other.as_double() &&
             json::dump_line(stamp_value(other.as_double())) == big.as_bigint().digits;
    }
    if (a.is_int() || b.is_int()) {
      const int64_t i = a.is_int() ? a.as_int() : b.as_int();
      const double d = a.is_int() ? b.as_double() : a.as_double();
      // Compared as integers, because turning i into a double could round it: 9007199254740993
      // would become 9007199254740992 and seem equal. The upper bound is strict since 2^63 does
      // not fit an int64_t, while -2^63 does. NaN fails the first test.
      return d == std::trunc(d) && d >= -9.223372036854775808e18 && d < 9.223372036854775808e18 && int64_t(d) == i;
    }
    return a.as_double() == b.as_double();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    const auto& x = a.as_array();
    const auto& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!same(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto& x = a.as_object();
    const auto& y = b.as_object();
    // With equal counts, finding each member of x in y is enough; y cannot then hold an extra one.
    if (x.size() != y.size()) return false;
    for (const auto& [k, v] : x) {
      const json::Value* w = y.find(k);
      if (!w || !same(v, *w)) return false;
    }
    return true;
  }
  return a == b;
}

// A lone or paired surrogate's value when s[i] starts a WTF-8 surrogate, else 0.
uint32_t surrogate_at(const std::string& s, size_t i) {
  // Surrogates are ED, then A0 to BF, then a continuation byte: ED A0 BD gives 0xD000 | 0x800 |
  // 0x3D = 0xD83D. A result is at least 0xD800, so 0 can mean none. The length test lets callers
  // pass an index past the end.
  if (i + 2 < s.size() && (unsigned char)s[i] == 0xED && ((unsigned char)s[i + 1] & 0xE0) == 0xA0 &&
      ((unsigned char)s[i + 2] & 0xC0) == 0x80)
    return 0xD000 | (uint32_t((unsigned char)s[i + 1] & 0x3F) << 6) | ((unsigned char)s[i + 2] & 0x3F);
  return 0;
}

// Encoded as UTF-16 with surrogates passed through, then decoded with replacement.
std::string whole_text(const std::string& s) {
  if (core::utf8::valid(s)) return s;
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const uint32_t hi = surrogate_at(s, i);
    if (hi) {
      const uint32_t lo = surrogate_at(s, i + 3);
      // Only a high half directly followed by a low one is joined: D83D and DE00 give 0x10000 +
      // 0xF400 + 0x200 = 0x1F600, using six bytes. Otherwise one half is replaced and the next
      // three bytes are looked at afresh.
      if (hi < 0xDC00 && lo >= 0xDC00) {
        core::utf8::append(out, 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00));
        i += 6;
      } else {
        out += "\xEF\xBF\xBD";
        i += 3;
      }
      continue;
    }
    // One well-formed character, or one stray byte made U+FFFD.
    size_t n = 1;
    unsigned char c = s[i];
    if (c >= 0x80) {
      // The length is guessed from the lead byte. A stray continuation byte is guessed as 2, fails
      // the check and is replaced alone, so a damaged sequence can yield several U+FFFD.
      n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (i + n > s.size() || !core::utf8::valid(std::string_view(s).substr(i, n))) {
        out += "\xEF\xBF\xBD";
        ++i;
        continue;
      }
    }
    out.append(s, i, n);
    i += n;
  }
  return out;
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

constexpr size_t TMP_HEX = 32;  // random hexadecimal digits in a write's temporary name

// Removes <path>.<32 lower-case hex>.tmp files beside `path`. The caller holds the file's lock.
void sweep_own_temporaries(const std::string& path) noexcept {
  // Sweeping is a courtesy to the write that follows; a folder that cannot be listed must not make
  // that write fail, so everything thrown is swallowed.
  try {
    const std::string dir = folder_of(path);
    // Needs a path with a slash in it, as _path builds them: the folder's length plus one skips to
    // the file name.
    const std::string lead = path.substr(dir.size() + 1) + ".";
    for (const auto& e : platform::list_dir(dir).entries) {
      const std::string_view n = e.name;
      // The exact length comes first, which also keeps the cut below within bounds. For diary.json
      // the lead is 11 characters, so only names of 11 + 32 + 4 = 47 qualify, and files set aside
      // as .bad- do not.
      if (n.size() != lead.size() + TMP_HEX + 4 || !n.starts_with(lead) || !n.ends_with(".tmp")) continue;
      const std::string_view hex = n.substr(lead.size(), TMP_HEX);
      if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
      if (e.kind == platform::Kind::File || platform::what_is(dir + "/" + e.name, false).kind == platform::Kind::File)
        platform::remove_file(dir + "/" + e.name);
    }
  } catch (...) {
  }
}

std::string local_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // The _r form fills the caller's own struct; plain localtime shares one between threads.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Entries are added and never erased, so the reference _lock returns stays good after guard is
// released.
struct LocksTable {
  std::mutex guard;  // _LOCKS_GUARD: held only while the table is looked up or extended
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks;
};
LocksTable& _LOCKS() {
  static LocksTable& t = *new LocksTable;
  return t;
}

}  // namespace

void _set_clock(std::function<int64_t()> clock) {
  std::lock_guard<std::mutex> g(clock_guard());
  // An empty function tests false in now_ms, which then falls back to the system clock.
  clock_slot() = std::move(clock);
}

// ---- files --------------------------------------------------------------------------------------

std::string _path(const std::string& kind, const std::optional<std::string>& folder) {
  // Checked before the kind becomes part of a file name, so only the names in KINDS can reach the
  // disk.
  if (!limit_of(kind)) throw core::Refusal(std::string(NOT_KEPT_HERE));
  const std::string dir = folder ? *folder : folder_of(paths::config_file());
  // Runs for reads too, so reading a document that does not exist yet still creates its folder.
  if (int err = platform::make_dirs(dir, 0700)) throw core::OsError::from_errno(err, dir);
  return dir + "/" + kind + ".json";
}

std::mutex& _lock(const std::string& path) {
  // Resolving makes two spellings of one path share a mutex. That mutex is not recursive: code
  // holding it must not call read or write for the same document.
  std::string key = platform::resolved(path);
  if (key.empty()) key = path;
  LocksTable& t = _LOCKS();
  std::lock_guard<std::mutex> g(t.guard);
  auto& slot = t.locks[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Tries up to 20 times, 25 ms apart, so a file that stays unreadable costs about half a second
// with the lock held. Text that does not parse is retried as well, since another program may be
// halfway through writing it. `broken` tells only of the latest try.
json::Object _load(const std::string& path) {
  bool broken = false;
  for (int attempt = 0; attempt < _TRIES; ++attempt) {
    platform::ReadResult r = platform::read_file(path);
    if (r.err == 0) {
      // The reader refuses bytes that are not UTF-8 itself; a byte-order mark counts as not parsing.
      const bool bom = r.bytes.compare(0, 3, "\xEF\xBB\xBF") == 0;
      if (!bom) {
        try {
          json::Value v = json::parse(r.bytes);
          // Well-formed JSON of another type counts as an empty document at once, with no retry
          // and nothing set aside.
          if (!v.is_object()) return {};
          // Without this a number such as 1e999 already in the file would make _fit refuse each
          // later write that still holds it.
          null_non_finite(v);
          return std::move(v.as_object());
        } catch (const json::ParseError& e) {
          // Deeper than the reader goes is no broken file to set aside: a fault for the caller.
          if (std::string_view(e.what()).starts_with("Nesting too deep"))
            throw std::runtime_error(path + ": " + e.what());
        }
      }
      broken = true;
    } else if (r.err == ENOENT) {
      broken = false;
      // One miss is not believed, as the file may be in the middle of being replaced. An absent
      // document therefore costs one pause before it is reported empty.
      if (attempt >= 1 && !platform::exists(path)) return {};
    } else {
      broken = false;
    }
    platform::pause(_PAUSE);
  }
  // Answering empty here would let a write replace a document that merely could not be opened with
  // the page's entries alone. The same reason makes a failed rename below a refusal.
  if (!broken) throw Unreadable();
  // The random digits keep two files set aside within one second from taking the same name.
  const std::string aside = path + ".bad-" + local_stamp() + "-" + platform::random_hex(6);
  if (platform::rename_replace(path, aside) != 0) throw Unreadable();
  return {};
}

// Retries only EACCES and EPERM, up to 20 tries with 19 pauses between them; another error is
// thrown at once. The temporary file is left for the caller to remove.
void _replace(const std::string& tmp, const std::string& path) {
  for (int attempt = 0;; ++attempt) {
    const int err = platform::rename_replace(tmp, path);
    if (err == 0) return;
    const bool refused = err == EACCES || err == EPERM;
    if (!refused || attempt + 1 >= _TRIES) throw core::OsError::from_errno(err, tmp, path);
    platform::pause(_PAUSE);
  }
}

json::Object read(const std::string& kind, const std::optional<std::string>& folder) {
  const std::string path = _path(kind, folder);
  // Reading needs the lock as well, because _load may move a broken file aside.
  std::lock_guard<std::mutex> hold(_lock(path));
  return _load(path);
}

// ---- values -------------------------------------------------------------------------------------

double _at(const json::Value& entry) noexcept {
  const json::Value* at = entry.get("at");
  // With 0 for a missing stamp, two unstamped entries compare as equal, and the merge then takes
  // the page's.
  if (!at || !at->is_number()) return 0;
  // A big integer past a double's range converts to an infinity and so counts 0.
  const double d = at->as_double();
  return std::isfinite(d) ? d : 0;
}

// Uses the same writer as the whole text in _fit; with another one the sums kept there would drift
// from the real size.
size_t _size(const json::Value& v) { return json::dump_line_raw(v).size(); }

bool _edited(const json::Value& entry) noexcept {
  const json::Value* ed = entry.get("ed");
  return ed && truthy(*ed);
}

// Recurses, so write calls _too_deep first. Two keys that differ only in their broken characters
// can become one here, and the later value then stands.
json::Value _whole(const json::Value& v) {
  if (v.is_string()) return whole_text(v.as_string());
  if (v.is_array()) {
    json::Array out;
    out.reserve(v.as_array().size());
    for (const auto& x : v.as_array()) out.push_back(_whole(x));
    return out;
  }
  if (v.is_object()) {
    json::Object out;
    out.reserve(v.as_object().size());
    for (const auto& [k, x] : v.as_object()) out.set(whole_text(k), _whole(x));
    return out;
  }
  return v;
}

bool _too_deep(const json::Value& v, size_t most) {
  std::vector<std::pair<const json::Value*, size_t>> stack{{&v, 1}};
  while (!stack.empty()) {
    auto [x, depth] = stack.back();
    stack.pop_back();
    if (!x->is_array() && !x->is_object()) continue;
    // Only containers count: 64 lists inside each other pass, a 65th does not, and a plain value
    // inside the 64th is fine.
    if (depth > most) return true;
    if (x->is_array())
      for (const auto& y : x->as_array()) stack.push_back({&y, depth + 1});
    else
      for (const auto& [k, y] : x->as_object()) stack.push_back({&y, depth + 1});
  }
  return false;
}

// ---- drawings -----------------------------------------------------------------------------------

double _line_at(const json::Value& line) noexcept { return _at(line); }

// Takes either a bare list or an object with `items`. One line without a usable name spoils the
// whole answer, which makes _lay_lines choose between entries instead of lines. The ids 7 and "7"
// are the same name.
std::optional<json::Object> _lines(const json::Value& entry) {
  const json::Value* lines = entry.is_array() ? &entry : entry.get("items");
  if (!lines || !lines->is_array()) return std::nullopt;
  json::Object out;
  for (const auto& line : lines->as_array()) {
    const json::Value* id = line.get("id");
    if (!id) return std::nullopt;
    std::string name;
    if (id->is_string())
      name = id->as_string();
    else if (id->is_int())
      name = std::to_string(id->as_int());
    else if (id->is_bigint())
      name = id->as_bigint().digits;
    else
      return std::nullopt;
    out.set(name, line);
  }
  return out;
}

// A three-way merge: `base` lists the names the page had read, which tells a line deleted there
// from one it never saw. With a, b, c stored, base a, b and the page sending a, d, line b goes, c
// stays and d is added, giving a, c, d. Stamps of 10 and 12 then become 13, because the result is
// not what the page sent.
json::Value _lay_lines(const json::Value& had, const json::Value& page) {
  std::optional<json::Value> base;
  json::Value v = page;
  if (v.is_object()) {
    if (const json::Value* b = v.get("base")) {
      base = *b;
      // Removed before the first return, so the list is never stored whichever way the merge ends.
      v.as_object().erase("base");
    }
  }
  if (had.is_null()) return v;
  std::optional<json::Object> mine = _lines(v), theirs = _lines(had);
  bool whole = !base || !base->is_array() || !mine || !theirs;
  if (!whole)
    for (const auto& name : base->as_array())
      if (!name.is_string()) whole = true;
  // Without a usable base or line names a deletion cannot be recognised, so one entry wins whole:
  // the later stamp, or the page's on a tie.
  if (whole) return _at(v) >= _at(had) ? v : had;

  std::unordered_set<std::string> seen;
  for (const auto& name : base->as_array()) seen.insert(name.as_string());
  json::Object out;
  out.reserve(theirs->size() + mine->size());
  for (auto& [name, line] : *theirs)
    if (!(seen.count(name) && !mine->contains(name))) out.set(name, std::move(line));
  for (const auto& [name, line] : *mine) {
    const json::Value* stored = out.find(name);
    // The stored line wins only when it differs and is strictly newer; on equal stamps the page's
    // line replaces it.
    if (stored && !same(*stored, line) && _line_at(*stored) > _line_at(line)) continue;
    out.set(name, line);
  }
  json::Array items;
  items.reserve(out.size());
  for (auto& [name, line] : out) items.push_back(std::move(line));
  // Compared position by position, so a changed order counts as a difference too.
  bool differs = items.size() != mine->size();
  if (!differs) {
    size_t i = 0;
    for (const auto& [name, line] : *mine)
      if (!same(items[i++], line)) {
        differs = true;
        break;
      }
  }
  double stamp = std::max(_at(v), _at(had));
  // One past both stamps, so the merged entry is newer than either copy it was made from.
  if (differs) stamp += 1;
  // A bare list cannot get this far: it carries no base and was settled whole above.
  json::Object& answer = v.as_object();
  answer.set("items", std::move(items));
  answer.set("at", stamp_value(stamp));
  return v;
}

// ---- within the limits ----------------------------------------------------------------------------

void _prune(const std::string& kind, json::Object& kept) {
  if (kind != "shots") return;
  const double cutoff = double(now_ms() - _GONE_FOR);
  // A removal mark without a stamp reads as 0 and so goes at the first prune. Entries without a
  // truthy `gone` stay, however old.
  auto expired = [&](const json::Value& v) {
    const json::Value* gone = v.get("gone");
    return gone && truthy(*gone) && _at(v) < cutoff;
  };
  if (std::none_of(kept.begin(), kept.end(), [&](const auto& item) { return expired(item.second); })) return;
  json::Object out;
  out.reserve(kept.size());
  for (auto& [k, v] : kept)
    if (!expired(v)) out.set(k, std::move(v));
  kept = std::move(out);
}

// Makes room in one of two ways. Screenshots and reviews lose old entries the page did not send;
// the diary, the kind given a `before`, has its fastest-growing sent entries put back. Drawings
// get neither and go straight to the last check. Both ways keep a running size to avoid writing
// the text anew at each step, then measure the real text.
std::string _fit(const std::string& kind, json::Object& kept, const json::Object& given, const json::Object* before,
                 std::vector<std::string>* refused) {
  if (holds_non_finite(kept)) not_readable();
  std::string text = json::dump_line_raw(kept);
  // Signed, so the subtractions below cannot wrap round. An unknown kind gets limit 0, which even
  // the two bytes of an empty object exceed.
  int64_t size = int64_t(text.size());
  const int64_t limit = int64_t(limit_of(kind).value_or(0));

  if (size > limit && among(_OLDEST_GO, kind)) {
    struct Old {
      double at;
      size_t place;
      const std::string* key;
    };
    std::vector<Old> old;
    size_t place = 0;
    for (const auto& [k, v] : kept) {
      // Entries named in this write are never dropped; if they alone are too large, the write is
      // refused at the end.
      if (!given.contains(k)) old.push_back({_at(v), place, &k});
      ++place;
    }
    // Stable, so among equal stamps the entry standing earlier in the document goes first.
    std::stable_sort(old.begin(), old.end(), [](const Old& a, const Old& b) { return a.at < b.at; });
    std::unordered_set<std::string> drop;
    for (const Old& o : old) {
      // The one-entry document's braces stand for the ", " the entry took in the whole text.
      const json::Value& v = *kept.find(*o.key);
      // Counts the quoted key, the colon and space, the value and the separator: key ab with value
      // 1 takes 4 + 2 + 1 + 2 = 9 bytes.
      size -= int64_t(json::dump_line_raw(json::Value(*o.key)).size() + 2 + _size(v) + 2);
      drop.insert(*o.key);
      if (size <= limit) break;
    }
    json::Object rest;
    rest.reserve(kept.size() - drop.size());
    for (auto& [k, v] : kept)
      if (!drop.count(k)) rest.set(k, std::move(v));
    kept = std::move(rest);
    text = json::dump_line_raw(kept);
    size = int64_t(text.size());
  }

  if (size > limit && before) {
    struct Grown {
      int64_t growth, was;
      const std::string* key;
    };
    std::vector<Grown> grown;
    for (const auto& [k, v] : given) {
      const json::Value* now = kept.find(k);
      if (!now) continue;
      const json::Value* old = before->find(k);
      const int64_t was = old ? int64_t(_size(*old)) : 0;
      // Growth is measured against the document as loaded: an entry going from 40 to 100 bytes
      // gives back 60 when restored. One that is new counts in full.
      grown.push_back({int64_t(_size(*now)) - was, was, &k});
    }
    std::stable_sort(grown.begin(), grown.end(), [](const Grown& a, const Grown& b) { return a.growth > b.growth; });
    for (const Grown& g : grown) {
      json::Value* now = kept.find(*g.key);
      const int64_t grew = int64_t(_size(*now));
      // Putting back an entry that did not grow frees nothing. This also passes over sent copies
      // the merge did not take, so they are not named as refused.
      if (grew <= g.was) continue;
      if (const json::Value* old = before->find(*g.key)) {
        size -= grew - int64_t(_size(*old));
        *now = *old;
      } else {
        // Besides the key and value, the colon and space take two bytes, and a separator two more
        // unless this is the only entry.
        size -= grew + int64_t(json::dump_line_raw(json::Value(*g.key)).size()) + (kept.size() > 1 ? 4 : 2);
        kept.erase(*g.key);
      }
      if (refused) refused->push_back(*g.key);
      if (size <= limit) break;
    }
    text = json::dump_line_raw(kept);
    size = int64_t(text.size());
    if (refused && !given.empty()) {
      bool all = true;
      for (const auto& [k, v] : given)
        if (std::find(refused->begin(), refused->end(), k) == refused->end()) {
          all = false;
          break;
        }
      // When everything sent was put back, nothing of this write is left, so it is refused
      // outright instead of rewriting the file.
      if (all) too_much();
    }
  }

  // Thrown before a temporary file exists, so the document on disk stays as it was.
  if (size > limit) too_much();
  return text;
}

// ---- the write ----------------------------------------------------------------------------------

json::Object write(const std::string& kind, const json::Value& value, const std::optional<std::string>& folder) {
  const std::string path = _path(kind, folder);
  // The depth check does not recurse and has to precede _whole, which does, as does the comparison
  // of lines later.
  if (!value.is_object() || _too_deep(value)) not_readable();
  const size_t key_length = name_length(kind);
  json::Value whole = _whole(value);

  // After the merge only the names in `given` are read again, so its values may be moved on.
  json::Object given;
  given.reserve(whole.as_object().size());
  // Names are cut after cleaning, when they are valid UTF-8. Two names alike in their first 40
  // code points (120 for screenshots) become one entry, the later value standing.
  for (auto& [k, v] : whole.as_object()) given.set(core::utf8::first_chars(k, key_length), std::move(v));

  json::Object stamped;
  std::vector<std::string> refused;
  size_t count = 0;
  {
    // Held until the new file is in place. If it were released after the load, two writes could
    // start from the same document and the second rename would lose the first one's entries.
    std::lock_guard<std::mutex> hold(_lock(path));
    json::Object kept;
    std::optional<json::Object> before;
    if (among(MERGED, kind)) {
      kept = _load(path);
      // Only the diary's fit puts entries back; a copy of a 4 MiB document is no small cost.
      if (kind == "diary") before = kept;
      const int64_t now = now_ms();
      for (auto& [k, v] : given) {
        json::Value* had = kept.find(k);
        if (_edited(v)) {
          // The stamp rises even when the clock has gone back: with a kept stamp of 1500.5 and the
          // clock at 1000, the floor is 1500 + 1 = 1501, and that is used.
          const double floor_at = (had ? std::trunc(_at(*had)) : 0) + 1;
          const json::Value stamp = stamp_value(std::max(double(now), floor_at));
          json::Value entry = v;
          entry.as_object().erase("ed");
          // The names the page had read are a question for the merge, never part of a drawing.
          if (kind == "drawings") entry.as_object().erase("base");
          entry.as_object().set("at", stamp);
          kept.set(k, std::move(entry));
          stamped.set(k, stamp);
        } else if (kind == "drawings") {
          // Stands for an entry not stored yet, which _lay_lines expects as null. Only unmarked
          // drawings come here; one marked edited has already replaced the stored entry whole.
          static const json::Value none;
          kept.set(k, _lay_lines(had ? *had : none, v));
        } else if (!had || _at(v) >= _at(*had)) {
          kept.set(k, std::move(v));
        }
      }
    } else {
      kept = given;
    }
    // Pruned before fitting, so expired marks do not take up room that would cost other entries
    // theirs. Running after the merge, it also removes an expired mark the page has just sent
    // back.
    _prune(kind, kept);
    const std::string text =
        _fit(kind, kept, given, before ? &*before : nullptr, &refused);
    count = kept.size();

    // Under the document's lock no other write of it runs: a temporary of its shape was left by a
    // write that was killed. The kept-file replaces beside it leave theirs for sweep_asides.
    sweep_own_temporaries(path);
    // Every file kept beside a document is JSON (the settings, the server list, the other
    // documents).
    paths::sweep_asides(folder_of(path), [](std::string_view target, bool) { return target.ends_with(".json"); });
    // Put beside the document so that the rename stays within one file system and swaps the file
    // in a single step; a reader sees the old text or the new, never half of one.
    const std::string tmp = path + "." + platform::random_hex(TMP_HEX) + ".tmp";
    try {
      // The contents are synced before the rename. Otherwise a power cut could leave the
      // document's name on a file whose bytes never reached the disk.
      if (int err = platform::write_file_synced(tmp, text, 0600)) throw core::OsError::from_errno(err, tmp);
      _replace(tmp, path);
    } catch (...) {
      // After a failed rename the full temporary is still there, and it is removed before the
      // error goes on.
      if (platform::exists(tmp)) platform::remove_file(tmp);
      throw;
    }
    // The rename is a change to the folder, which needs its own sync to last through a crash.
    platform::sync_dir(folder_of(path));
  }

  json::Object answer{{"kept", count}};
  if (!stamped.empty()) {
    json::Object at;
    // A refused key is left out because its stamp belongs to an entry that was not stored; the
    // page must not take that edit as kept.
    for (auto& [k, v] : stamped)
      if (std::find(refused.begin(), refused.end(), k) == refused.end()) at.set(k, std::move(v));
    answer.set("at", std::move(at));
  }
  if (!refused.empty()) {
    json::Array keys(refused.begin(), refused.end());
    answer.set("refused", std::move(keys));
  }
  return answer;
}

}  // namespace pelorin::documents
