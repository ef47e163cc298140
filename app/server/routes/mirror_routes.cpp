// The history-server routes (the setting, the listing, the fetch job) and the network diagnosis.
#include "core/errors.hpp"
#include "download/diagnose.hpp"
#include "download/fetch.hpp"
#include "published/portable.hpp"
#include "server/routes/download_routes.hpp"
#include "server/routes/payloads.hpp"
#include "server/routes/routes_internal.hpp"
#include "settings/paths.hpp"

namespace pelorin::server::routes {

// Changes the history-server setting, lists what the set server offers, and passes fetch and
// diagnosis requests on to their jobs. A changed setting also ages the offered list kept for the
// instrument rows, so the two stay in step.
void _mirror_post(Handler& h, const Query&) {
  const json::Object body = h._body();
  // Presence is tested and not truth, so an empty url still reaches set_mirror, while an absent
  // key leaves that setting alone.
  if (body.contains("url")) paths::set_mirror(_text(body, "url"));
  if (body.contains("choice")) paths::set_mirror_choice(_text(body, "choice"));
  {
    std::lock_guard hold(_available_lock());
    // A time of zero makes the next available() call see the list as expired; the old entries are
    // served until the refresh replaces them.
    _available().at = 0.0;  // what is offered may now come from another server
  }
  h._json(json::Object{{"url", paths::mirror()},
                       {"mirrors", paths::mirrors_json(paths::mirrors())},
                       {"choice", paths::mirror_choice()}});
}

void _mirror_listing(Handler& h, const Query&) {
  const std::string url = paths::mirror();
  // No server set is answered with an empty list and not an error.
  if (url.empty()) {
    h._json(json::Object{{"url", ""}, {"instruments", json::Array{}}});
    return;
  }
  json::Object index;
  try {
    index = portable::mirror_index(url);
  } catch (const core::Refusal&) {
    throw;  // its own sentence (the not-found kind included)
  } catch (...) {
    throw core::Refusal(fetch::why_it_stopped(std::current_exception()));
  }
  json::Object out{{"url", url}};
  // Copied after "url", so an index with a "url" field of its own replaces the one above.
  for (auto& [k, v] : index) out.set(k, std::move(v));
  h._json(out);
}

void _mirror_get(Handler& h, const Query&) { _start_mirror_get(h, h._body_strict()); }

void _diagnose_post(Handler& h, const Query&) { h._json(diagnose::start_diagnose()); }

void _diagnose_get(Handler& h, const Query&) { h._json(diagnose::diagnose_state()); }

}  // namespace pelorin::server::routes
