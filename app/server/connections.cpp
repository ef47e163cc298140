// The table of connections with a place, the watchdog over their heads, and who goes at the cap.
#include "server/connections.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/thread.hpp"
#include "server/server.hpp"
#include "server/server_internal.hpp"

namespace pelorin::server {

bool _may_go(const Seen& c, double now, const Graces& g) noexcept {
  switch (c.stage) {
    case Stage::Parked:
      return !c.unread;
    case Stage::Head:
      // Answered, with nothing of its next head: a client that kept it open opens another when
      // it has something to ask. Else only a head long in coming, however its bytes trickle.
      return !c.unread && (c.idle || now - c.since >= g.head);
    case Stage::Body:
      return !c.unread && now - c.since >= g.head;
    case Stage::Sending:
      // Its client asked and does not read: it holds a thread and an answer.
      return c.since > 0 && now - c.since >= g.stall;
    case Stage::Working:
      return false;
  }
  return false;
}

std::optional<size_t> _who_goes(std::span<const Seen> held, double now, const Graces& g) noexcept {
  std::optional<size_t> open, keyed;
  bool others_may_go = false;  // one without the key that may go later
  const auto older = [&](const std::optional<size_t>& best, size_t i) { return !best || held[i].since < held[*best].since; };
  for (size_t i = 0; i < held.size(); ++i) {
    const Seen& c = held[i];
    if (!c.keyed && c.stage != Stage::Working) others_may_go = true;
    if (!_may_go(c, now, g)) continue;
    std::optional<size_t>& best = c.keyed ? keyed : open;
    if (older(best, i)) best = i;
  }
  if (open) return open;
  return others_may_go ? std::nullopt : keyed;
}

namespace {

struct Table {
  std::mutex m;
  std::unordered_map<_Conn*, std::shared_ptr<_Conn>> held;
  bool started = false;  // the watchdog
};

Table& table() {
  static Table& t = *new Table();
  return t;
}

// Under the table's lock.
void enter(Table& t, const std::shared_ptr<_Conn>& conn) {
  if (!conn->in_table) t.held.emplace(conn.get(), conn);
  conn->in_table = true;
}

void cut_off(_Conn& c) {
  std::lock_guard<std::mutex> lock(c.m);
  if (c.open) ::shutdown(c.fd, SHUT_RDWR);
}

[[noreturn]] void watching() {
  auto& t = table();
  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double now = mono_now();
    std::vector<std::shared_ptr<_Conn>> cut;
    {
      std::lock_guard<std::mutex> lock(t.m);
      for (auto& [raw, conn] : t.held) {
        if (!conn->watched || conn->deadline >= now) continue;
        conn->watched = false;
        conn->late = true;
        cut.push_back(conn);
      }
    }
    // Cut off outside the table's lock; each socket's own lock keeps the descriptor from being
    // closed (and reused by another connection) under the cut.
    for (auto& c : cut) cut_off(*c);
  }
}

}  // namespace

void _watch(const std::shared_ptr<_Conn>& conn, double seconds) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  const double now = mono_now();
  enter(t, conn);
  conn->stage = Stage::Head;
  conn->watched = true;
  conn->deadline = now + seconds;
  conn->since = now;
  if (!t.started) {
    t.started = true;
    core::start_thread("header-watch", [] { watching(); });
  }
}

bool _unwatch(const std::shared_ptr<_Conn>& conn) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  const bool was = conn->watched;
  conn->watched = false;
  conn->stage = Stage::Working;
  return was;
}

bool _stage(const std::shared_ptr<_Conn>& conn, Stage stage) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  const double now = mono_now();
  enter(t, conn);
  conn->stage = stage;
  conn->since = now;
  if (stage == Stage::Body) conn->heard = now;
  return !conn->late;
}

bool _is_late(const std::shared_ptr<_Conn>& conn) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  return conn->late;
}

void _forget_late(const std::shared_ptr<_Conn>& conn) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  conn->late = false;
}

void _let_go(const std::shared_ptr<_Conn>& conn) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  if (conn->in_table) t.held.erase(conn.get());
  conn->in_table = false;
  conn->watched = false;
}

void _mark_stalled(const std::shared_ptr<_Conn>& conn, bool stuck) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  conn->stalled_since = stuck ? mono_now() : 0.0;
}

bool _cut_oldest_waiting(double grace, double stall_grace) {
  auto& t = table();
  std::shared_ptr<_Conn> cut;
  {
    std::lock_guard<std::mutex> lock(t.m);
    const double now = mono_now();
    std::vector<_Conn*> conns;
    std::vector<Seen> seen;
    conns.reserve(t.held.size());
    seen.reserve(t.held.size());
    for (const auto& [raw, conn] : t.held) {
      const _Conn& c = *conn;
      if (c.late || (c.stage == Stage::Head && !c.watched)) continue;  // going already
      Seen s{c.stage, c.keyed, c.stage == Stage::Head && c.served && !c.began, false, c.since};
      if (c.stage == Stage::Body) s.since = std::max(c.since, c.heard.load());
      if (c.stage == Stage::Sending) s.since = c.stalled_since.load();
      conns.push_back(raw);
      seen.push_back(s);
    }
    while (true) {
      const auto pick = _who_goes(seen, now, Graces{grace, stall_grace});
      if (!pick) return false;
      _Conn& c = *conns[*pick];
      if (c.stage == Stage::Head || c.stage == Stage::Body) {
        // Bytes the connection's thread has not read yet may be a whole request, or the body
        // moving again. A descriptor in the table is still open: its thread closes it only
        // after taking it out.
        int unread = 0;
        if (::ioctl(c.fd, FIONREAD, &unread) != 0 || unread > 0) {
          seen[*pick].unread = true;
          continue;
        }
      }
      c.late = true;
      c.watched = false;
      cut = t.held.at(&c);
      break;
    }
  }
  cut_off(*cut);
  return true;
}

size_t _sends_stalled(double at_least) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  const double now = mono_now();
  size_t n = 0;
  for (const auto& [raw, conn] : t.held) {
    const double since = conn->stalled_since.load();
    n += conn->stage == Stage::Sending && since > 0 && now - since >= at_least;
  }
  return n;
}

size_t _heads_awaited() {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  return size_t(std::count_if(t.held.begin(), t.held.end(), [](const auto& kv) { return kv.second->watched; }));
}

bool _watchdog_started() {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  return t.started;
}

}  // namespace pelorin::server
