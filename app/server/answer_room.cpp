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

#include "server/server.hpp"

namespace pelorin::server {
namespace {

struct Shared {
  uint64_t bytes = 0;
  int holders = 0;
};

struct Count {
  std::mutex m;
  std::condition_variable freed;
  uint64_t held = 0;   // every share's bytes, shared buffers once
  uint64_t large = 0;  // shares above SMALL_ANSWER
  uint64_t most = ANSWERS_MOST;
  uint64_t high = 0;   // the most held since the heap was last trimmed
  int waiting = 0;
  uint64_t waited = 0;
  std::unordered_map<const void*, Shared> shared;
};
Count& tally() {
  static Count& c = *new Count;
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

Room::Room(Room&& o) noexcept : bytes_(o.bytes_), shared_(o.shared_) {
  o.bytes_ = 0;
  o.shared_ = nullptr;
}

Room& Room::operator=(Room&& o) noexcept {
  if (this != &o) {
    release();
    bytes_ = o.bytes_;
    shared_ = o.shared_;
    o.bytes_ = 0;
    o.shared_ = nullptr;
  }
  return *this;
}

Room Room::try_take(uint64_t bytes) {
  Room r;
  auto& c = tally();
  std::lock_guard g(c.m);
  if (!fits(c, bytes, false)) return r;
  add(c, bytes);
  r.bytes_ = bytes;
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

Room Room::take(uint64_t bytes, double deadline, const std::function<bool()>& gone, bool* taken) {
  Room r;
  if (taken) *taken = false;
  auto& c = tally();
  std::unique_lock lk(c.m);
  if (!wait_until(c, lk, [&] { return fits(c, bytes, true); }, deadline, gone)) return r;
  add(c, bytes);
  r.bytes_ = bytes;
  if (taken) *taken = true;
  return r;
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
  if (taken) *taken = true;
  return r;
}

Room Room::count(uint64_t bytes) {
  Room r;
  auto& c = tally();
  std::lock_guard g(c.m);
  add(c, bytes);
  r.bytes_ = bytes;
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
  return r;
}

void Room::resize(uint64_t bytes) {
  if (shared_) release();
  if (bytes == bytes_) return;
  auto& c = tally();
  bool trim = false;
  const bool freed = is_large(bytes_) && bytes < bytes_;
  {
    std::lock_guard g(c.m);
    add(c, bytes);
    trim = sub(c, bytes_);
    bytes_ = bytes;
  }
  if (freed) c.freed.notify_all();
  if (trim) trim_heap();
}

void Room::release() noexcept {
  if (!bytes_ && !shared_) return;
  auto& c = tally();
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
  if (freed) c.freed.notify_all();
  if (trim) trim_heap();
}

uint64_t answers_held() noexcept {
  auto& c = tally();
  std::lock_guard g(c.m);
  return c.held;
}

uint64_t answers_most() noexcept {
  auto& c = tally();
  std::lock_guard g(c.m);
  return c.most;
}

void _set_answers_most(uint64_t bytes) noexcept {
  auto& c = tally();
  {
    std::lock_guard g(c.m);
    c.most = bytes;
  }
  c.freed.notify_all();
}

int _answers_waiting() noexcept {
  auto& c = tally();
  std::lock_guard g(c.m);
  return c.waiting;
}

uint64_t _answers_waited() noexcept {
  auto& c = tally();
  std::lock_guard g(c.m);
  return c.waited;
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
