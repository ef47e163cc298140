// The bound on answers in flight: one count under one lock, waiters on one condition variable.
#include "server/answer_room.hpp"

#include <sys/mman.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "server/body_text.hpp"
#include "server/server.hpp"

namespace pelorin::server {
namespace {

struct Shared {
  uint64_t bytes = 0;
  int holders = 0;
};

}  // namespace

// One bound: the answers in flight, or the bodies being parsed.
struct _Budget {
  explicit _Budget(uint64_t bound) : most(bound) {}
  std::mutex m;
  std::condition_variable freed;
  uint64_t held = 0;   // every share's bytes, shared buffers once
  uint64_t large = 0;  // shares above SMALL_ANSWER
  uint64_t most;
  uint64_t high = 0;   // the most held since the heap was last trimmed
  uint64_t peak = 0;   // the most held since the peak was last forgotten
  int waiting = 0;
  uint64_t waited = 0;
  std::unordered_map<const void*, Shared> shared;
};

namespace {

using Count = _Budget;
Count& tally() {
  static Count& c = *new Count(ANSWERS_MOST);
  return c;
}
Count& parsing() {
  static Count& c = *new Count(BODIES_MOST);
  return c;
}
std::atomic<uint64_t> trims{0};
std::atomic<bool> trimming{false};

bool is_large(uint64_t bytes) { return bytes > SMALL_ANSWER; }

// Under the lock. `alone`: an answer larger than the whole bound may go while nothing else large
// is held, so that a waiter for it is never stuck for good.
bool fits(const Count& c, uint64_t bytes, bool alone) {
  return !is_large(bytes) || c.held + bytes <= c.most || (alone && c.large == 0);
}
void add(Count& c, uint64_t bytes) {
  c.held += bytes;
  if (is_large(bytes)) ++c.large;
  if (c.held > c.high) c.high = c.held;
  if (c.held > c.peak) c.peak = c.held;
}
// Answers whether the heap is to be trimmed now.
bool sub(Count& c, uint64_t bytes) {
  c.held -= bytes;
  if (is_large(bytes)) --c.large;
  if (c.large == 0 && c.high >= TRIM_AFTER) {
    c.high = c.held;
    return true;
  }
  return false;
}

// A burst has gone: the pages its answers and their making left free in the arenas go back.
void trim_heap() noexcept {
#if defined(__GLIBC__)
  if (trimming.exchange(true)) return;
  ::malloc_trim(0);
  ++trims;
  trimming = false;
#endif
}

}  // namespace

Room::Room(Room&& o) noexcept : bytes_(o.bytes_), shared_(o.shared_), of_(o.of_) {
  o.bytes_ = 0;
  o.shared_ = nullptr;
  o.of_ = nullptr;
}

Room& Room::operator=(Room&& o) noexcept {
  if (this != &o) {
    release();
    bytes_ = o.bytes_;
    shared_ = o.shared_;
    of_ = o.of_;
    o.bytes_ = 0;
    o.shared_ = nullptr;
    o.of_ = nullptr;
  }
  return *this;
}

Room Room::try_take(uint64_t bytes, bool alone) {
  Room r;
  auto& c = tally();
  std::lock_guard g(c.m);
  if (!fits(c, bytes, alone)) return r;
  add(c, bytes);
  r.bytes_ = bytes;
  r.of_ = &c;
  return r;
}

namespace {

// Waits under `lk` until `ready()`, `deadline` passes or `gone()` says the asker left; answers
// whether it is ready.
template <class Ready>
bool wait_until(Count& c, std::unique_lock<std::mutex>& lk, Ready ready, double deadline,
                const std::function<bool()>& gone) {
  if (ready()) return true;
  ++c.waiting;
  ++c.waited;
  bool left_us = false;
  while (!ready()) {
    const double left = deadline - mono_now();
    if (left <= 0) break;
    c.freed.wait_for(lk, std::chrono::duration<double>(std::min(left, WAIT_LOOK)));
    // Asked before taking what was freed: an answer made for a client that has gone would only
    // hold the room from one still there.
    lk.unlock();
    left_us = gone && gone();
    lk.lock();
    if (left_us) break;
  }
  --c.waiting;
  return !left_us && ready();
}

}  // namespace

Room Room::_take(_Budget& c, uint64_t bytes, double deadline, const std::function<bool()>& gone, bool* taken) {
  Room r;
  if (taken) *taken = false;
  std::unique_lock lk(c.m);
  if (!wait_until(c, lk, [&] { return fits(c, bytes, true); }, deadline, gone)) return r;
  add(c, bytes);
  r.bytes_ = bytes;
  r.of_ = &c;
  if (taken) *taken = true;
  return r;
}

Room Room::take(uint64_t bytes, double deadline, const std::function<bool()>& gone, bool* taken) {
  return _take(tally(), bytes, deadline, gone, taken);
}

Room Room::take_parsing(uint64_t cost, double deadline, const std::function<bool()>& gone, bool* taken) {
  return _take(parsing(), cost, deadline, gone, taken);
}

Room Room::take_shared(const void* key, uint64_t bytes, double deadline, const std::function<bool()>& gone,
                       bool* taken) {
  Room r;
  if (taken) *taken = false;
  auto& c = tally();
  std::unique_lock lk(c.m);
  auto ready = [&] {
    auto it = c.shared.find(key);
    return (it != c.shared.end() && it->second.holders > 0) || fits(c, bytes, true);
  };
  if (!wait_until(c, lk, ready, deadline, gone)) return r;
  Shared& s = c.shared[key];
  if (s.holders++ == 0) {
    s.bytes = bytes;
    add(c, bytes);
  }
  r.shared_ = key;
  r.of_ = &c;
  if (taken) *taken = true;
  return r;
}

Room Room::count(uint64_t bytes) {
  Room r;
  auto& c = tally();
  std::lock_guard g(c.m);
  add(c, bytes);
  r.bytes_ = bytes;
  r.of_ = &c;
  return r;
}

Room Room::count_shared(const void* key, uint64_t bytes) {
  Room r;
  auto& c = tally();
  std::lock_guard g(c.m);
  Shared& s = c.shared[key];
  if (s.holders++ == 0) {
    s.bytes = bytes;
    add(c, bytes);
  }
  r.shared_ = key;
  r.of_ = &c;
  return r;
}

void Room::resize(uint64_t bytes) {
  if (shared_) release();
  if (bytes == bytes_) return;
  auto& c = of_ ? *of_ : tally();
  bool trim = false;
  const bool freed = is_large(bytes_) && bytes < bytes_;
  {
    std::lock_guard g(c.m);
    add(c, bytes);
    trim = sub(c, bytes_);
    bytes_ = bytes;
    of_ = bytes ? &c : nullptr;
  }
  if (freed) c.freed.notify_all();
  if (trim) trim_heap();
}

void Room::release() noexcept {
  if (!bytes_ && !shared_) return;
  auto& c = *of_;
  bool trim = false;
  // Only a large share going makes room a waiter can use: the many small answers (the heartbeat
  // among them) wake nobody.
  bool freed = is_large(bytes_);
  {
    std::lock_guard g(c.m);
    if (shared_) {
      auto it = c.shared.find(shared_);
      if (it != c.shared.end() && --it->second.holders == 0) {
        freed = freed || is_large(it->second.bytes);
        trim = sub(c, it->second.bytes);
        c.shared.erase(it);
      }
    }
    if (bytes_) trim = sub(c, bytes_) || trim;
  }
  bytes_ = 0;
  shared_ = nullptr;
  of_ = nullptr;
  if (freed) c.freed.notify_all();
  if (trim) trim_heap();
}

namespace {

// A field of a bound, read under its lock.
template <class T>
T read_of(Count& c, T Count::*field) noexcept {
  std::lock_guard g(c.m);
  return c.*field;
}

void set_most(Count& c, uint64_t most) noexcept {
  {
    std::lock_guard g(c.m);
    c.most = most;
  }
  c.freed.notify_all();
}

}  // namespace

uint64_t answers_held() noexcept { return read_of(tally(), &Count::held); }
uint64_t answers_most() noexcept { return read_of(tally(), &Count::most); }
void _set_answers_most(uint64_t bytes) noexcept { set_most(tally(), bytes); }
int _answers_waiting() noexcept { return read_of(tally(), &Count::waiting); }
uint64_t _answers_waited() noexcept { return read_of(tally(), &Count::waited); }

uint64_t bodies_held() noexcept { return read_of(parsing(), &Count::held); }
uint64_t bodies_most() noexcept { return read_of(parsing(), &Count::most); }
void _set_bodies_most(uint64_t cost) noexcept { set_most(parsing(), cost); }
int _bodies_waiting() noexcept { return read_of(parsing(), &Count::waiting); }
uint64_t _bodies_peak() noexcept { return read_of(parsing(), &Count::peak); }

void _forget_bodies_peak() noexcept {
  auto& c = parsing();
  std::lock_guard g(c.m);
  c.peak = c.held;
}

namespace {

// What the reader builds, in bytes: a value where it stands, an object's member (its key and its
// value), a container's own block, and a text's heap block past the short-string buffer.
constexpr uint64_t VALUE = sizeof(json::Value);
constexpr uint64_t MEMBER = sizeof(json::Object::Item);
constexpr uint64_t BLOCK = 64;
constexpr uint64_t INDEXED = 80;  // a member's node and bucket in a large object's key index
constexpr size_t SHORT_TEXT = 15;
uint64_t heap_of(size_t length) { return length > SHORT_TEXT ? length + 32 : 0; }

struct Open {
  bool array;
  bool key_next = false;  // an object about to read a member's name
  uint64_t count = 0, key_heap = 0;
};

bool word_char(uint32_t c) {
  return c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

uint64_t body_cost(std::string_view body) noexcept {
  try {
    // The walk is of the decoded text, a character at a time, so that nothing in the bytes of a
    // wider form (a unit of UTF-16 whose low byte is a backslash) can hide values from the count.
    uint64_t cost = 0, decoded = 0;
    uint64_t buffered_values = 0, buffered_members = 0;
    uint64_t most_values = 0, most_members = 0, most_direct = 0;
    std::vector<Open> open;
    enum { BETWEEN, TEXT, ESCAPED, WORD, GAVE_UP } at = BETWEEN;
    uint64_t length = 0;  // of the text or word being read, in UTF-8 bytes
    auto value_starts = [&] {
      if (open.empty()) return;
      Open& o = open.back();
      ++o.count;
      if (o.array) most_values = std::max(most_values, ++buffered_values);
      else if (o.count <= json::Object::INDEX_FROM) most_members = std::max(most_members, ++buffered_members);
      else most_direct = std::max(most_direct, o.count);
    };
    auto text_ends = [&] {
      const uint64_t heap = heap_of(length);
      if (!open.empty() && !open.back().array && open.back().key_next) {
        open.back().key_next = false;
        open.back().key_heap += heap;
      } else {
        value_starts();
        cost += heap;
      }
    };
    auto word_ends = [&] {
      value_starts();
      cost += heap_of(length);  // a whole number past 64 bits keeps its digits
    };
    auto between = [&](uint32_t c) {
      if (c == '"') {
        at = TEXT;
        length = 0;
      } else if (c == '[' || c == '{') {
        if (open.size() >= json::MAX_DEPTH) {  // the reader gives up here
          at = GAVE_UP;
          return;
        }
        value_starts();
        open.push_back(Open{c == '[', c == '{'});
        cost += BLOCK;
      } else if (c == ']' || c == '}') {
        if (open.empty()) return;
        const Open o = open.back();
        open.pop_back();
        if (o.array) {
          cost += o.count * VALUE;
          buffered_values -= std::min(buffered_values, o.count);
        } else if (o.count < json::Object::INDEX_FROM) {
          cost += o.count * MEMBER + o.key_heap;
          buffered_members -= std::min(buffered_members, o.count);
        } else {
          // Moved out of the reader's buffer into an object of its own that grows by doubling
          // and keeps a second copy of each name in its index.
          cost += o.count * (2 * MEMBER + INDEXED) + 2 * o.key_heap;
          buffered_members -= std::min<uint64_t>(buffered_members, json::Object::INDEX_FROM);
        }
      } else if (c == ',') {
        if (!open.empty() && !open.back().array) open.back().key_next = true;
      } else if (word_char(c)) {
        at = WORD;
        length = 1;
      }
    };
    const bool decodes = each_char(coding_of(body), [&](uint32_t c, uint64_t n) {
      decoded += n;
      switch (at) {
        case GAVE_UP: return;
        case TEXT:
          if (c == '"') {
            text_ends();
            at = BETWEEN;
          } else {
            length += n;
            if (c == '\\') at = ESCAPED;
          }
          return;
        case ESCAPED:
          length += n;
          at = TEXT;
          return;
        case WORD:
          if (word_char(c)) {
            ++length;
            return;
          }
          word_ends();
          at = BETWEEN;
          break;
        case BETWEEN: break;
      }
      between(c);
    });
    // A body that does not decode is never parsed: only the body itself is held.
    if (!decodes) return body.size();
    if (at == TEXT || at == ESCAPED) text_ends();
    else if (at == WORD) word_ends();
    // Containers still open at the end (a body that will not parse) hold what they read so far.
    for (const Open& o : open) cost += o.count * (o.array ? VALUE : 2 * MEMBER + INDEXED) + 2 * o.key_heap;
    // The body stays beside its decoded copy while it is read. The reader's buffers of members
    // not yet in their container, and a large object's own items, grow by doubling: at a growth
    // the old block and the new one of twice its size are both held, beside the index rebuilt
    // over them.
    return body.size() + decoded + 1 + cost + 3 * VALUE * most_values + 3 * MEMBER * most_members +
           (MEMBER + 16) * most_direct;
  } catch (...) {
    return UINT64_MAX;  // out of memory for the scan itself: no room for the parse either
  }
}

uint64_t _heap_trims() noexcept { return trims.load(); }

void give_heap_back() noexcept { trim_heap(); }

void fix_heap() noexcept {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    // Setting the threshold turns its growth off: every block of this size or more is a mapping
    // of its own, unmapped when freed.
    ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  });
#endif
}

namespace {

struct Map {
  char* at = nullptr;
  size_t bytes = 0;
};
struct Maps {
  std::mutex m;
  std::vector<Map> kept;
};
Maps& maps() {
  static Maps& k = *new Maps;
  return k;
}

}  // namespace

AnswerPages::AnswerPages(size_t bytes) : size_(bytes) {
  if (bytes == 0) return;
  if (bytes < POOLED_FROM) {
    data_ = new char[bytes];
    return;
  }
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  const size_t want = (bytes + page - 1) / page * page;
  {
    // A kept mapping that fits and is not much larger.
    auto& k = maps();
    std::lock_guard g(k.m);
    for (size_t i = 0; i < k.kept.size(); ++i)
      if (k.kept[i].bytes >= want && k.kept[i].bytes <= 2 * want) {
        data_ = k.kept[i].at;
        mapped_ = k.kept[i].bytes;
        k.kept.erase(k.kept.begin() + long(i));
        return;
      }
  }
  void* p = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  mapped_ = want;
}

AnswerPages::~AnswerPages() {
  if (!data_) return;
  if (!mapped_) {
    delete[] data_;
    return;
  }
  Map drop{data_, mapped_};
  {
    auto& k = maps();
    std::lock_guard g(k.m);
    if (k.kept.size() < KEPT_MAPS) {
      k.kept.push_back(drop);
      drop = {};
    }
  }
  if (drop.at) ::munmap(drop.at, drop.bytes);
}

size_t _kept_answer_maps() noexcept {
  auto& k = maps();
  std::lock_guard g(k.m);
  size_t n = 0;
  for (const Map& m : k.kept) n += m.bytes;
  return n;
}

}  // namespace pelorin::server
