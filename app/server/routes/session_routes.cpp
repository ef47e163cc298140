// Saved runs and the journal: each branch hands what the request carries to sessionfiles and
// answers its result; refusals and missing files take the door's error answers.
#include <string>
#include <vector>

#include "runs/sessionfiles.hpp"
#include "server/routes/routes_internal.hpp"

namespace pelorin::server::routes {
namespace {

// The run's name: the decoded path after "sessions/", further slashes included; the name rule of
// sessionfiles keeps it inside the runs folder.
std::string run_name(const Handler& h) {
  constexpr std::string_view head = "/api/sessions/";
  const std::string& p = h.path();
  return p.size() >= head.size() ? p.substr(head.size()) : std::string();
}

}  // namespace

void _sessions_post(Handler& h, const Query&) { h._json(sessionfiles::save_session(h._body(), std::nullopt, SESSIONS_ROOM)); }

void _sessions_list(Handler& h, const Query&) {
  std::vector<std::string> skipped;
  json::Array rows = sessionfiles::list_sessions(std::nullopt, &skipped);
  h._json(json::Object{{"sessions", std::move(rows)}, {"unreadable", int64_t(skipped.size())}});
}

void _session_delete(Handler& h, const Query&) { h._json(sessionfiles::delete_session(run_name(h))); }

// The answer is the run's own text again (the file holds it on one line in the same form), so its
// size is known before the file is read: room for it is taken first, and the parsed run goes as
// soon as its text is made.
void _session_open(Handler& h, const Query&) {
  const std::string name = run_name(h);
  h._make_room(sessionfiles::run_bytes(name));
  h._json(sessionfiles::load_session(name));
}

namespace {
// {keys: [...]} → {held: [...]}: whether a saved run holds each closed row's key; a key that is not
// text is held by none. Keys that are no list, or a list holding lists or objects, are no question
// the page asks: refused, never answered with the whole journal.
void journal_held(Handler& h, const json::Value& given) {
  if (!given.is_array()) throw core::Refusal(std::string(NOT_READABLE));
  const json::Array& asked = given.as_array();
  std::vector<std::string> keys;
  keys.reserve(asked.size());
  for (const json::Value& k : asked) {
    if (k.is_array() || k.is_object()) throw core::Refusal(std::string(NOT_READABLE));
    keys.push_back(k.is_string() ? k.as_string() : std::string());
  }
  std::vector<bool> held = sessionfiles::journal_holds(keys);
  json::Array out;
  out.reserve(held.size());
  for (size_t i = 0; i < held.size(); ++i) out.push_back(held[i] && asked[i].is_string());
  h._json(json::Object{{"held", std::move(out)}});
}
}  // namespace

// The journal can hold 200000 rows: sent as the text its cache keeps, never rebuilt as a value,
// one text shared and counted once however many readers send it. A POST that brings closed rows'
// keys asks only which of them a saved run holds; a body that does not parse (cut short, nested
// too deep) is no question at all, refused rather than answered with the whole journal.
void _journal(Handler& h, const Query&) {
  if (h.command() == "POST") {
    const json::Object body = h._body_strict();
    if (const json::Value* keys = body.find("keys"); keys && !keys->is_null()) return journal_held(h, *keys);
  }
  // A new text is made only once room for it is held: readers of a journal saved again and again
  // wait their turn rather than each making a text of its own. A text larger than the whole bound
  // (200000 rows are past it) is let in at once when nothing else large is held, as the wait would
  // be: its runs' rows, past the cache's bound read from their files, are then gathered once.
  uint64_t taken = 0;
  const auto room = [&](uint64_t bytes, bool wait) {
    if (bytes <= taken) return true;
    if (!wait) {
      if (!h._try_room(bytes, true)) return false;
      taken = bytes;
      return true;
    }
    // A little over: a save while it waits grows the journal by a few rows.
    taken = bytes + bytes / 8;
    h._make_room(taken);
    return true;
  };
  const std::shared_ptr<const std::string> text = sessionfiles::journal_shared(std::nullopt, room);
  h._hold_shared(text.get(), text->size());
  h._send(200, *text, "application/json; charset=utf-8");
}

}  // namespace pelorin::server::routes
