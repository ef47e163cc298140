// The page's side of the one log, report files beside it, and the fault-report switch.
#include <algorithm>

#include "core/errors.hpp"
#include "log/log.hpp"
#include "log/report.hpp"
#include "server/routes/routes_internal.hpp"

namespace pelorin::server::routes {
namespace {

// Writes the page's events into the log, hands back the log's tail, and reads or sets the
// fault-report switch. Event rows are read leniently, with defaults for missing columns, while the
// switch takes nothing but a JSON boolean. Extra fields of a row pass through _event_fields, which
// keeps them apart from the log's own columns.
inline constexpr size_t MOST_EVENTS = 400;
inline constexpr int64_t LINES = 400, MOST_LINES = 4000;

[[noreturn]] void unreadable() { throw core::Refusal(std::string(NOT_READABLE)); }

// A row's column as text: its text form when the value is there and not empty, else `dflt`.
std::string column(const json::Object& row, std::string_view key, std::string_view dflt) {
  const json::Value* v = row.find(key);
  if (!v || !_truthy(*v)) return std::string(dflt);
  return _text_form(*v);
}

}  // namespace

// Merges the object under "d" with the row's other keys, the row's own winning. A row with msg
// "x", a 2 and d holding a 1 and source "y" gives a 2 and source_ "y"; msg is left to the log's
// own column.
json::Object _event_fields(const json::Object& row) {
  json::Object fields;
  if (const json::Value* d = row.find("d"); d && !d->is_null()) {
    if (d->is_object()) fields = d->as_object();
    else fields.set("d", *d);
  }
  for (const auto& [k, v] : row) {
    if (k == "lvl" || k == "area" || k == "msg" || k == "d") continue;
    fields.set(k, v);  // replaces a field of the same name from d, in its place
  }
  // The page's fields must not pose as the row's own columns.
  json::Object out;
  out.reserve(fields.size());
  for (auto& [k, v] : fields) {
    if (k == "source" || k == "level" || k == "area" || k == "msg") out.set(k + "_", std::move(v));
    else out.set(k, std::move(v));
  }
  return out;
}

void _log_post(Handler& h, const Query&) {
  const json::Object body = h._body();
  const json::Value* events = body.find("events");
  size_t kept = 0;
  if (events && _truthy(*events)) {
    if (!events->is_array()) unreadable();
    const json::Array& rows = events->as_array();
    // Rows past the first 400 are dropped: of 500 sent, the answer says 400.
    kept = std::min(rows.size(), MOST_EVENTS);
    for (size_t i = 0; i < kept; ++i) {
      if (!rows[i].is_object()) continue;
      const json::Object& row = rows[i].as_object();
      log::record("page", column(row, "lvl", "info"), column(row, "area", "?"), column(row, "msg", ""),
                  _event_fields(row));
    }
  }
  h._json(json::Object{{"kept", int64_t(kept)}});
}

void _log_get(Handler& h, const Query& q) {
  int64_t lines = LINES;
  if (const std::string* text = q.find("lines")) {
    bool overflow = false;
    // Zero becomes 1 and 9000 becomes 4000; text that is no whole number leaves the default of
    // 400.
    if (auto n = _whole_text(*text, &overflow)) lines = std::clamp<int64_t>(*n, 1, MOST_LINES);
    else if (overflow) lines = text->find('-') != std::string::npos ? 1 : MOST_LINES;
  }
  h._json(json::Object{{"events", log::tail(size_t(lines))}, {"file", log::path()}});
}

void _log_report(Handler& h, const Query&) {
  const json::Object body = h._body();
  const json::Value* text = body.find("text");
  std::string said = text && _truthy(*text) ? _text_form(*text) : std::string();
  h._json(json::Object{{"path", log::write_report(said)}});
}

void _faults_post(Handler& h, const Query&) {
  const json::Object body = h._body();
  const json::Value* on = body.find("on");
  // A missing value, a number or the text "true" is refused, so the switch cannot change by a
  // loose reading.
  if (!on || !on->is_bool()) unreadable();
  report::set_wanted(on->as_bool());
  // Read back from the report module and not echoed from the request.
  h._json(json::Object{{"on", report::wanted()}});
}

void _faults_get(Handler& h, const Query&) {
  const bool on = report::wanted();
  // Only the first eight characters leave here; substr takes a shorter or empty text as it is.
  h._json(json::Object{{"on", on}, {"install", report::installation().substr(0, 8)}});
}

void _log_wipe(Handler& h, const Query&) { h._json(json::Object{{"gone", log::wipe()}}); }

}  // namespace pelorin::server::routes
