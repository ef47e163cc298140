// The folder cards of the settings window: where each folder is, moving it, opening it, and
// choosing its new place with the system's folder picker.
#include <atomic>
#include <cerrno>

#include "core/errors.hpp"
#include "desktop/folders.hpp"
#include "platform/spawn.hpp"
#include "server/routes/payloads.hpp"
#include "server/routes/routes_internal.hpp"
#include "settings/paths.hpp"

namespace pelorin::server::routes {
namespace {

// Serves the folder list and the actions on it, turning refusals into a 400 answer with an "error"
// sentence the page can show. A move, typed or picked, goes through _move_folder, and the rows are
// read again afterwards so that the answer shows the new state. The picker route holds its request
// until folders::ask returns.
std::atomic<double> pick_seconds{300.0};

void refuse(Handler& h, std::string_view sentence) { h._json(json::Object{{"error", std::string(sentence)}}, 400); }

bool bring_of(const json::Object& body) {
  const json::Value* v = body.find("bring");
  return v && _truthy(*v);
}

json::Object rows() { return json::Object{{"folders", _folders()}}; }

}  // namespace

// Zero, a negative number and NaN all bring back 300 seconds, since none of them is greater than
// zero.
void _set_pick_seconds(double seconds) { pick_seconds = seconds > 0 ? seconds : 300.0; }

void _folders_route(Handler& h, const Query&) {
  h._json(json::Object{{"folders", _folders()}, {"canpick", folders::available()}});
}

void _setfolder(Handler& h, const Query&) {
  const json::Object body = h._body();
  try {
    const std::string id = _text(body, "id"), dir = _text(body, "dir");
    _move_folder(id, dir, bring_of(body));
  } catch (const core::Refusal& e) {
    // A Refusal carries its own sentence and is sent as it is; the handler after it has why_not
    // word the other errors.
    return refuse(h, e.what());
  } catch (const std::exception& e) {  // the file system's refusals, std::filesystem's too
    return refuse(h, paths::why_not(e));
  }
  h._json(rows());
}

void _openfolder(Handler& h, const Query&) {
  std::string dir;
  try {
    const json::Object body = h._body();
    // folder_to_open creates the folder when it is missing, so this can fail on the file system as
    // well as on an unknown id.
    dir = folder_to_open(_text(body, "id"));
  } catch (const core::Refusal& e) {
    return refuse(h, e.what());
  } catch (const std::exception& e) {
    return refuse(h, paths::why_not(e));
  }
  const std::string opener = platform::which("xdg-open");
  if (opener.empty()) return refuse(h, paths::NO_GOOD);
  // Outside the try block, so a failed start leaves the route as an exception and not as a 400
  // answer.
  if (!platform::spawn_and_forget({opener, dir}, {.quiet = true})) throw core::OsError::from_errno(ENOEXEC, opener);
  h._json(json::Object{{"ok", true}, {"opened", dir}});
}

void _pickfolder(Handler& h, const Query&) {
  const json::Object body = h._body();
  std::string id, start;
  try {
    id = _text(body, "id");
    // An unknown id is refused here, before any dialog opens.
    start = _folder_now(id);
  } catch (const core::Refusal& e) {
    return refuse(h, e.what());
  }
  if (!folders::available()) return refuse(h, folders::CANNOT_ASK);
  const std::string title = _text(body, "title"), ok = _text(body, "ok");
  std::string picked;
  try {
    picked = folders::ask(start, title, ok, window_handle(), pick_seconds.load());
  } catch (const folders::CannotAsk&) {
    return refuse(h, folders::CANNOT_ASK);  // the cause is nobody's to read
  }
  // An empty path means nothing was chosen. That is no error: the answer is a normal one with
  // "picked" false, and no folder moves.
  if (picked.empty()) {
    json::Object o{{"picked", false}};
    o.set("folders", _folders());
    return h._json(o);
  }
  try {
    _move_folder(id, picked, bring_of(body));
  } catch (const core::Refusal& e) {
    return refuse(h, e.what());
  } catch (const std::exception& e) {
    return refuse(h, paths::why_not(e));
  }
  json::Object o{{"picked", true}};
  o.set("folders", _folders());
  h._json(o);
}

}  // namespace pelorin::server::routes
