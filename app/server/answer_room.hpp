// The one bound on the bytes of answers in flight, and the pages answers are sent from.
//
// Every answer a connection holds while it is sent counts against one bound, whatever its kind:
// stored bars read whole, the piece buffer of an answer sent from its file, rolled windows, JSON
// text. A route about to make a large answer first takes room for it (Room::take), waiting while
// the answers already in flight hold the bound, so a crowd of slow readers holds the bound and
// no more. A small answer (at most SMALL_ANSWER bytes) never waits, so the heartbeat and every
// ordinary reply go out whatever the crowd holds; an answer larger than the whole bound is let in
// alone. An answer shared by many connections (a rolled window kept for repeats, the journal's
// text) is counted once for as long as any of them holds it; the first of them waits for room.
//
// Bodies being parsed have a bound of their own, counted in what a body's parse may hold at its
// height (body_cost), so a crowd of slow readers never keeps a write from being read and many
// large bodies at once never hold more than BODIES_MOST: past it the next parse waits
// (Room::take_parsing) as a large answer does. A small cost never waits.
//
// Memory given back: large answers take their pages from one pool, which keeps a few mappings and
// unmaps the rest when their answers have gone, and the heap's large blocks are mappings of their
// own (fix_heap), so a burst leaves nothing behind in the connection threads' malloc arenas. Once the room falls empty after holding much, the heap's
// free pages go back to the system as well.
//
// Threads: any thread. One lock and one condition variable, never held over I/O or a trim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace pelorin::server {

inline constexpr uint64_t ANSWERS_MOST = uint64_t(64) << 20;
inline constexpr uint64_t SMALL_ANSWER = 65536;
// Once the room has held this much and falls empty, the heap's free pages are given back.
inline constexpr uint64_t TRIM_AFTER = uint64_t(16) << 20;
// Any body the page sends parses within this alone (a saved run at the body limit, about 250 MB);
// a body that would need more is refused as too large, whatever its length.
inline constexpr uint64_t BODIES_MOST = uint64_t(384) << 20;

struct _Budget;

// A share of the bound, given back when it goes. Move-only.
class Room {
 public:
  Room() = default;
  Room(Room&& o) noexcept;
  Room& operator=(Room&& o) noexcept;
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;
  ~Room() { release(); }

  // `bytes` now when they fit under the bound (or are small); an empty share otherwise. `alone`:
  // an answer larger than the whole bound is given now too while nothing else large is held, as a
  // wait for it would be at once.
  static Room try_take(uint64_t bytes, bool alone = false);
  // `bytes`, waiting while they do not fit. The wait ends early, with an empty share, once
  // `deadline` (mono_now seconds) passes or `gone()` (asked every WAIT_LOOK seconds) says the
  // asker has left. `taken` is set when the share was given.
  static Room take(uint64_t bytes, double deadline, const std::function<bool()>& gone, bool* taken = nullptr);
  // `bytes` at once, whatever is held: for bytes that exist already.
  static Room count(uint64_t bytes);
  // The bytes of a buffer many answers send, counted once while any share of `key` lives.
  static Room count_shared(const void* key, uint64_t bytes);
  // Room for parsing a body of `cost` (body_cost) from the bodies' own bound, waiting as take()
  // does.
  static Room take_parsing(uint64_t cost, double deadline, const std::function<bool()>& gone, bool* taken = nullptr);
  // The same, waiting as take() does while no share of `key` lives and `bytes` do not fit.
  static Room take_shared(const void* key, uint64_t bytes, double deadline, const std::function<bool()>& gone,
                          bool* taken = nullptr);

  // The share set to `bytes`, at once (for an answer whose size is known once it is made).
  void resize(uint64_t bytes);
  void release() noexcept;
  uint64_t bytes() const noexcept { return bytes_; }
  bool held() const noexcept { return bytes_ > 0 || shared_; }

 private:
  static Room _take(_Budget& of, uint64_t bytes, double deadline, const std::function<bool()>& gone, bool* taken);
  uint64_t bytes_ = 0;
  const void* shared_ = nullptr;
  _Budget* of_ = nullptr;  // the bound the share counts against
};
inline constexpr double WAIT_LOOK = 1.0;

// Bytes counted now, and the bound in force (ANSWERS_MOST unless a test sets another).
uint64_t answers_held() noexcept;
uint64_t answers_most() noexcept;
void _set_answers_most(uint64_t bytes) noexcept;
// Askers waiting for room now, and how many waits have begun since the program started.
int _answers_waiting() noexcept;
uint64_t _answers_waited() noexcept;
// The same of bodies being parsed; the most counted at once since the peak was last forgotten.
uint64_t bodies_held() noexcept;
uint64_t bodies_most() noexcept;
void _set_bodies_most(uint64_t cost) noexcept;
int _bodies_waiting() noexcept;
uint64_t _bodies_peak() noexcept;
void _forget_bodies_peak() noexcept;
// The most reading `body` may hold at once, in bytes: the body beside its text decoded in any
// coding the reader takes (body_text), the tree parsing that text builds and the reader's buffers
// at their height. One pass over the decoded characters, none of them kept: nothing held but a
// record per open container. Never raises.
uint64_t body_cost(std::string_view body) noexcept;
// How many times the heap's free pages were given back.
uint64_t _heap_trims() noexcept;
// Gives the heap's free pages back now: a large value made of many small blocks (a parsed JSON
// tree) has just gone, and its pages would otherwise stay with the thread's arena while its
// answer is sent. One trim at a time; never raises.
void give_heap_back() noexcept;
// The text size from which a JSON answer's freed value is worth giving back at once.
inline constexpr uint64_t LARGE_VALUE_TEXT = uint64_t(1) << 20;

// Large heap blocks mapped on their own and unmapped when freed, whatever size was freed before
// (glibc otherwise raises its mapping threshold to the largest block freed, and later blocks of
// that size stay in the arena of the thread that made them). Once per process; never raises.
void fix_heap() noexcept;

// Room for one answer's bytes. From POOLED_FROM bytes on it is a mapping from one pool shared by
// every connection: at most KEPT_MAPS mappings are kept for the next answers (their pages stay in
// place, so a repeated large answer costs no page faults), every other one is unmapped when its
// answer has gone. Below that it is an ordinary heap block. Raises std::bad_alloc.
inline constexpr size_t POOLED_FROM = size_t(1) << 20;
inline constexpr size_t KEPT_MAPS = 4;
class AnswerPages {
 public:
  explicit AnswerPages(size_t bytes);
  ~AnswerPages();
  AnswerPages(const AnswerPages&) = delete;
  AnswerPages& operator=(const AnswerPages&) = delete;
  char* data() noexcept { return data_; }
  size_t size() const noexcept { return size_; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0, mapped_ = 0;  // mapped_ 0: a heap block
};
// Bytes of the mappings the pool keeps now.
size_t _kept_answer_maps() noexcept;

}  // namespace pelorin::server
