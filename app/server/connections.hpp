// The server's state of each connection, from accept to close, and the one rule of who is cut
// to make a place.
//
// A connection is in one stage at a time. Parked: accepted, waiting in the accept loop without a
// thread for its first bytes or a place under the cap (the accept loop owns its parked list, one
// _Parked each, on its own thread). Then, with a place and a thread: reading its head, reading
// its body, working (the route), sending. The stages of the connections with a place sit in one
// table under one lock: the connection's own thread moves its stage, the watchdog reads the head
// deadlines, the accept loop asks the table for a place when the cap is full.
//
// Who goes (_who_goes), the same rule for the cap and for the parking room: of the connections
// that have brought or taken nothing for their grace, the one quiet the longest without the key;
// one that carried the key (the page's own) only when no connection without it can go, now or
// later, so a newcomer waits its own time rather than taking a place the page uses. Never one
// that is working, nor one whose unread bytes may hold a whole request.
//
// Threads: any thread. One plain lock, held for the table's reads and writes and never across a
// socket call but FIONREAD; cut-offs happen after it is released, under the connection's own lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace pelorin::server {

enum class Stage : uint8_t { Parked, Head, Body, Working, Sending };

// How long a connection may bring or take nothing before it may go to make a place.
struct Graces {
  double head = 1.0;   // a head not whole since its request began; a body that brought nothing
  double stall = 2.0;  // an answer the client has taken nothing of
};

// One connection as the rule sees it.
struct Seen {
  Stage stage = Stage::Working;
  bool keyed = false;   // a request on it carried the run's key
  bool idle = false;    // reading its head: answered before, nothing of its next head yet
  bool unread = false;  // bytes wait unread in its socket (parked: its first bytes came)
  // mono_now since when it has brought or taken nothing: a head's request began, a body's last
  // bytes came, a send found the socket full (0: the send moves), a parked one was accepted.
  double since = 0;
};

// Whether `c` may go now: a parked one that has said nothing; an idle one at once; a head or a
// body quiet for the head's grace; a send stuck for the stall grace. Never working, never unread.
bool _may_go(const Seen& c, double now, const Graces& g) noexcept;
// Which of `held` goes to make a place, by the rule above; none when the newcomer must wait.
std::optional<size_t> _who_goes(std::span<const Seen> held, double now, const Graces& g) noexcept;

// One connection's socket and stage, shared by its thread, the watchdog and the cap, so that a
// cut-off never reaches a descriptor that was closed and handed to another connection.
struct _Conn {
  int fd = -1;
  std::mutex m;  // held while the descriptor is shut down or closed
  bool open = true;
  // Set by the connection's thread: a request was answered on it; bytes of the next head came;
  // a request on it carried the run's key (the page's own connection).
  std::atomic<bool> served{false}, began{false}, keyed{false};
  // mono_now since the answer being sent has found the socket full, with nothing taken since; 0
  // while sending moves (or nothing is sent).
  std::atomic<double> stalled_since{0};
  // mono_now when the body being read last brought bytes.
  std::atomic<double> heard{0};
  // Kept by the table, under its lock.
  Stage stage = Stage::Working;
  bool in_table = false;
  bool watched = false;  // its head is awaited, by `deadline`
  bool late = false;     // cut off (by the watchdog or for a place) and its request not ended
  double deadline = 0, since = 0;
};

// An accepted connection the accept loop holds without a thread.
struct _Parked {
  int fd = -1;  // -1: cut to make room, gone at the end of the turn
  std::string client;
  double since = 0;       // mono_now when accepted
  bool ready = false;     // bytes came (or it closed): it holds a request, or the start of one
  double full_since = 0;  // mono_now when it first found the cap full; each waits cap_wait its own
  Seen seen() const noexcept { return Seen{Stage::Parked, false, false, ready, since}; }
};

// ---- the table, moved by the connection's own thread ----
// Reading its head, by `seconds` from now (the watchdog's deadline); starts the watchdog once.
void _watch(const std::shared_ptr<_Conn>& conn, double seconds);
// The head came: no longer watched, working. False when the watchdog or the cap let it go.
bool _unwatch(const std::shared_ptr<_Conn>& conn);
// Reading its body, working or sending; false when the connection was cut off.
bool _stage(const std::shared_ptr<_Conn>& conn, Stage stage);
// The connection's request step has ended: the cut-off, if any, is spent.
bool _is_late(const std::shared_ptr<_Conn>& conn);
void _forget_late(const std::shared_ptr<_Conn>& conn);
// Out of the table: the connection gives its place up.
void _let_go(const std::shared_ptr<_Conn>& conn);
// Marks a send that finds its socket full (`stuck`), or takes the mark off once it takes bytes.
void _mark_stalled(const std::shared_ptr<_Conn>& conn, bool stuck);

// ---- the cap ----
// Cuts the connection _who_goes names among those with a place (as the watchdog cuts a late
// head), with `grace` for heads and bodies and `stall_grace` for sends. False when none may go.
bool _cut_oldest_waiting(double grace, double stall_grace);

}  // namespace pelorin::server
