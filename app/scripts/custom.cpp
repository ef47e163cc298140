/*
 * Keeps a folder of .js files and hands their contents out through one-time addresses. Calls that
 * take a file name pass it through _named, join the result to the path folder returns, and reach
 * the disk through the platform layer. ticket reads a file and parks its bytes in memory under a
 * random token; redeem gives those bytes back once. The ticket list, its index and the byte total
 * describe the same tickets, so they change together under _tickets_lock. save works under a mutex
 * kept for its folder; the other calls take no such lock.
 */
#include "scripts/custom.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/errors.hpp"
#include "platform/fs.hpp"
#include "platform/spawn.hpp"
#include "settings/paths.hpp"
#include "settings/paths_internal.hpp"

namespace pelorin::custom {
namespace {

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// ASCII only: the bytes of an accented letter in UTF-8 fall outside these ranges. Neither slash is
// in the set, so an accepted name stays one path component when joined to a folder.
bool safe_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '.' ||
         c == '_' || c == '-';
}

bool safe(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), safe_char); }

// The three tests the listing applies: the ending, the characters, no leading dot.
bool plain(std::string_view s) { return ends_with(s, SUFFIX) && safe(s) && s.front() != '.'; }

// The part before the first dot decides, without trailing spaces and in any letter case. "Com1
// .old.js" is cut to "Com1 ", then "Com1", then "com1", which matches; "com10.js" leaves five
// characters and does not.
bool device(std::string_view name) {
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (auto& c : base)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (base == "con" || base == "prn" || base == "aux" || base == "nul" || base == "conin$" || base == "conout$" ||
      base == "clock$")
    return true;
  return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '0' && base[3] <= '9';
}

std::string joined(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

[[noreturn]] void disk(int err, const std::string& path) { throw core::OsError::from_errno(err, path); }

// Every "\n" gains a "\r", even one that already has it, so the input must use bare "\n". The
// extra sixteenth reserved is a guess at the number of line breaks; more of them only cost a
// reallocation.
std::string crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Seeded files are a courtesy: a folder that cannot take them still works.
void write_seed(const std::string& path, std::string_view text) {
  (void)platform::write_file_synced(path, crlf(text), 0644);
}

// Sorted by character code, regular files only (a link to one counts), with each size.
struct Seen {
  std::string name;
  int64_t bytes;
};
// Names that break the character rule are kept here, because listing and unreadable divide this
// one result between them. The ending is matched by case, so "A.JS" is in neither.
std::vector<Seen> js_files(const std::string& dir) {
  platform::Listing l = platform::list_dir(dir);
  if (l.err) disk(l.err, dir);
  std::vector<Seen> out;
  for (const auto& e : l.entries) {
    if (!ends_with(e.name, SUFFIX)) continue;
    platform::PathInfo info = platform::what_is(joined(dir, e.name));
    if (info.kind == platform::Kind::File) out.push_back({e.name, info.size});
  }
  std::sort(out.begin(), out.end(), [](const Seen& a, const Seen& b) { return a.name < b.name; });
  return out;
}

IndicatorFile file_of(const std::string& name, const std::string& path) {
  platform::PathInfo info = platform::what_is(path);
  if (info.err) disk(info.err, path);
  return {name, info.size};
}

// ---- save locks

std::mutex _saving_lock;
// Allocated once and not freed, so a thread still saving while the process exits does not find the
// map destroyed. Entries are not removed either, which keeps the reference _lock_for returns
// valid.
std::map<std::string, std::unique_ptr<std::mutex>>& _saving() {
  static auto& m = *new std::map<std::string, std::unique_ptr<std::mutex>>;
  return m;
}

std::mutex& _lock_for(const std::string& dir) {
  std::string key = paths::_absolute(dir);
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  // This lock covers the lookup alone. The caller takes the folder's mutex after it is released,
  // so a slow save in one folder does not hold up another.
  std::lock_guard g(_saving_lock);
  auto& slot = _saving()[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// ---- tickets

struct Ticket {
  std::string token, body, owner;
  double deadline;
};

std::mutex _tickets_lock;
// Oldest first, as new tickets go to the back. A list keeps its other iterators valid when one
// element is erased, which lets _index store them.
std::list<Ticket>& _order() {
  static auto& l = *new std::list<Ticket>;
  return l;
}
std::unordered_map<std::string, std::list<Ticket>::iterator>& _index() {
  static auto& m = *new std::unordered_map<std::string, std::list<Ticket>::iterator>;
  return m;
}
// The sum of the body sizes in _order; whatever adds or removes a ticket must adjust it.
int64_t _all_bytes = 0;

// The caller holds _tickets_lock. The list node goes last, since the two lines before it still
// read its body and token.
void drop(std::list<Ticket>::iterator it) {
  _all_bytes -= int64_t(it->body.size());
  _index().erase(it->token);
  _order().erase(it);
}

std::function<double()>& clock_fn() {
  static auto& f = *new std::function<double()>;
  return f;
}
double now_s() {
  if (clock_fn()) return clock_fn()();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::function<void(const std::string&)>& opener_fn() {
  static auto& f = *new std::function<void(const std::string&)>;
  return f;
}

std::string token() {
  unsigned char raw[24];
  size_t got = 0;
  // getrandom may be interrupted or give fewer bytes than asked, so the loop continues from what
  // it has.
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw core::OsError::from_errno(errno);
    }
    got += size_t(n);
  }
  static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve(32);
  // Each three bytes become four characters of six bits, so 24 bytes give 32 characters with no
  // padding. The bytes 00 10 83 split into 0, 1, 2, 3 and give "ABCD".
  for (size_t i = 0; i < sizeof raw; i += 3) {
    uint32_t v = uint32_t(raw[i]) << 16 | uint32_t(raw[i + 1]) << 8 | raw[i + 2];
    for (int k = 3; k >= 0; --k) out += A[(v >> (6 * k)) & 63];
  }
  return out;
}

}  // namespace

// ---- the folder

std::string folder(const std::string& where) {
  std::string dir = where.empty() ? paths::indicators_dir() : where;
  // Asked before make_dirs, after which the folder exists in any case. Seeding only a new folder
  // means an EXAMPLE.js the person deleted does not come back.
  const bool was = platform::is_folder(dir);
  if (int err = platform::make_dirs(dir, 0755)) disk(err, dir);
  if (!was) {
    write_seed(joined(dir, "EXAMPLE.js"), EXAMPLE);
    write_seed(joined(dir, "README.txt"), README);
  }
  return dir;
}

std::string _named(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  // A drive letter can stand before a name with no slash: "C:foo.js" becomes "foo.js".
  if (last.size() >= 2 && last[1] == ':' &&
      ((last[0] >= 'A' && last[0] <= 'Z') || (last[0] >= 'a' && last[0] <= 'z')))
    last.remove_prefix(2);
  if (last.size() > NAME_MOST) throw core::Refusal("That name is too long.");
  if (!plain(last)) throw core::Refusal(paths::_quoted(last) + " is not a plain .js filename");
  if (device(last)) throw core::Refusal(paths::_quoted(last) + " is a name Windows keeps for a device");
  return std::string(last);
}

std::vector<IndicatorFile> listing(const std::string& where) {
  std::vector<IndicatorFile> out;
  for (auto& s : js_files(folder(where)))
    if (plain(s.name)) out.push_back({s.name, s.bytes});
  return out;
}

std::vector<std::string> unreadable(const std::string& where) {
  std::vector<std::string> out;
  for (auto& s : js_files(folder(where)))
    if (!safe(s.name) || s.name.front() == '.') out.push_back(s.name);
  return out;
}

std::string read(const std::string& name, const std::string& where) {
  // Only the last component of the name counts, so "../x.js" reads x.js inside the folder.
  const std::string path = joined(folder(where), _named(name));
  if (!platform::is_file(path)) throw core::FileMissing(name);
  platform::ReadResult r = platform::read_file(path);
  if (r.err) disk(r.err, path);
  return std::move(r.bytes);
}

IndicatorFile add(const std::string& source) {
  const std::string path = paths::_normalise(source);
  if (paths::is_network(path)) throw core::Refusal(std::string(NOT_FROM_NETWORK));
  // Compared in lower case so that "A.JS" gets past this sentence; _named then refuses it by name,
  // since its own test of the ending is by case.
  if (!ends_with(paths::_lower(path), SUFFIX)) throw core::Refusal("an indicator is a .js file");
  const std::string name = _named(path);
  platform::PathInfo info = platform::what_is(path);
  if (info.kind != platform::Kind::File) throw core::Refusal("there is no file at " + path);
  if (info.size > ONE_FILE) throw core::Refusal(std::string(TOO_LARGE));
  const std::string dest = joined(folder(), name);
  if (paths::_absolute(dest) != path) {
    // Copied beside the destination first, so a failed copy never leaves half a file in its place.
    const std::string aside = dest + ".part-" + platform::random_hex(8);
    if (int err = platform::copy_file(path, aside)) disk(err, aside);
    if (int err = platform::rename_replace(aside, dest)) {
      (void)platform::remove_file(aside);
      disk(err, dest);
    }
  }
  return file_of(name, dest);
}

IndicatorFile save(const std::string& name, const std::string& text, const std::string& where,
                   std::optional<int64_t> room) {
  if (text.find_first_not_of(" \t\n\r\f\v") == std::string::npos) throw core::Refusal("there is nothing to save");
  if (int64_t(text.size()) > ONE_FILE) throw core::Refusal(std::string(TOO_LARGE));
  const std::string dir = folder(where);
  const std::string accepted = _named(name);
  const std::string dest = joined(dir, accepted);
  // Held from the room count to the end of the write, so two saves cannot both count the same free
  // room. listing does not take this lock, so calling it below cannot deadlock.
  std::lock_guard held(_lock_for(dir));
  if (room) {
    // Small files count as ROOM_FLOOR: a 100-byte text beside a 10000-byte file makes 4096 + 10000
    // = 14096. A file of the same name is left out of the loop, as the new text stands for it.
    int64_t sum = std::max<int64_t>(int64_t(text.size()), ROOM_FLOOR);
    for (const auto& f : listing(where))
      if (f.file != accepted) sum += std::max(f.bytes, ROOM_FLOOR);
    if (sum > *room) throw core::Refusal(std::string(FULL));
  }
  if (platform::is_file(dest)) {
    platform::ReadResult r = platform::read_file(dest);
    if (r.err) disk(r.err, dest);
    // Saving the same text again goes through and rewrites the file, so a repeated request
    // succeeds.
    if (r.bytes != text)
      throw core::Refusal(accepted + " is already there, and it is not written over; remove it first to replace it");
  }
  if (int err = platform::write_file_synced(dest, text, 0644)) disk(err, dest);
  return file_of(accepted, dest);
}

std::string remove(const std::string& name, const std::string& where) {
  const std::string path = joined(folder(where), _named(name));
  // A file already gone is no error, whether it was missing at the test or vanished between the
  // test and the removal.
  if (platform::is_file(path))
    if (int err = platform::remove_file(path); err && err != ENOENT) disk(err, path);
  return name;
}

std::string reveal() {
  const std::string dir = folder();
  if (opener_fn()) {
    opener_fn()(dir);
  } else {
    std::string xdg = platform::which("xdg-open");
    if (!xdg.empty()) (void)platform::spawn_and_forget({xdg, dir}, {.quiet = true});
  }
  return dir;
}

// ---- tickets

std::string ticket(const std::string& name, const std::string& where) {
  // The disk read and the random token come before the lock, so neither makes other ticket calls
  // wait.
  std::string body = read(name, where);
  const std::string tok = token();
  const double now = now_s();
  const int64_t size = int64_t(body.size());
  auto& order = _order();
  std::lock_guard g(_tickets_lock);
  for (auto it = order.begin(); it != order.end();)
    if (it->deadline <= now) drop(it++);
    else ++it;
  auto mine = [&] {
    std::vector<std::list<Ticket>::iterator> v;
    for (auto it = order.begin(); it != order.end(); ++it)
      if (it->owner == where) v.push_back(it);
    return v;
  };
  auto own = mine();
  // own keeps its length while tickets are dropped, hence the "- i". With 64 held, one goes and 63
  // remain, which leaves a place for the new ticket.
  for (size_t i = 0; own.size() - i >= TICKETS_MOST; ++i) drop(own[i]);
  // Collected again because the iterators of dropped tickets are dead.
  own = mine();
  int64_t sum = 0;
  for (auto it : own) sum += int64_t(it->body.size());
  // The owner's oldest go until the new body fits. The loop also ends when none are left, so a
  // body above the limit by itself is still kept.
  for (size_t i = 0; i < own.size() && sum + size > TICKET_BYTES_MOST; ++i) {
    sum -= int64_t(own[i]->body.size());
    drop(own[i]);
  }
  while (!order.empty() && (order.size() >= TICKETS_ALL || _all_bytes + size > TICKET_BYTES_ALL)) {
    // The owner holding most gives up its oldest; on a tie, the owner met first in table order.
    std::vector<std::pair<std::string, int64_t>> sums;
    // Summed afresh on each pass, since the last drop may have changed which owner holds most.
    for (const auto& t : order) {
      auto at = std::find_if(sums.begin(), sums.end(), [&](auto& p) { return p.first == t.owner; });
      if (at == sums.end()) sums.emplace_back(t.owner, int64_t(t.body.size()));
      else at->second += int64_t(t.body.size());
    }
    auto most = sums.begin();
    for (auto at = sums.begin(); at != sums.end(); ++at)
      if (at->second > most->second) most = at;
    auto oldest = std::find_if(order.begin(), order.end(), [&](const Ticket& t) { return t.owner == most->first; });
    drop(oldest);
  }
  order.push_back({tok, std::move(body), where, now + TICKET_LIFE});
  _index()[tok] = std::prev(order.end());
  _all_bytes += size;
  return std::string(SANDBOXED) + tok + std::string(SUFFIX);
}

std::string redeem(const std::string& tail) {
  const std::string tok = ends_with(tail, SUFFIX) ? tail.substr(0, tail.size() - SUFFIX.size()) : std::string();
  std::optional<Ticket> taken;
  if (!tok.empty()) {
    std::lock_guard g(_tickets_lock);
    auto at = _index().find(tok);
    if (at != _index().end()) {
      auto it = at->second;
      // Taking the ticket out under the lock gives it to one caller when two ask at once. The move
      // empties the list node's strings, so the size is read from taken and the index entry is
      // erased by its iterator; drop would read the emptied node.
      taken.emplace(std::move(*it));
      _all_bytes -= int64_t(taken->body.size());
      _index().erase(at);
      _order().erase(it);
    }
  }
  // A late ticket is used up as well. One made at second 100 has the deadline 160: it is good at
  // 159.9 and refused at 160.
  if (!taken || taken->deadline <= now_s()) throw core::FileMissing(std::string(SPENT));
  return std::move(taken->body);
}

void _set_clock(std::function<double()> clock) { clock_fn() = std::move(clock); }
void _set_opener(std::function<void(const std::string&)> opener) { opener_fn() = std::move(opener); }

std::vector<HeldTicket> _held() {
  std::lock_guard g(_tickets_lock);
  std::vector<HeldTicket> out;
  // Tickets past their deadline still show here until the next call of ticket clears them.
  for (const auto& t : _order()) out.push_back({t.token, t.owner, int64_t(t.body.size())});
  return out;
}

void _forget_tickets() {
  std::lock_guard g(_tickets_lock);
  _order().clear();
  _index().clear();
  _all_bytes = 0;
}

}  // namespace pelorin::custom
