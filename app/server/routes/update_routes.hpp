// The update route: the check answer with the installer download's state, the one installer
// download job under "__update__" in the job table, and the guarded hand-over to its installer.
//
// The job is a fetch::Progress whose `extra` holds what only it carries: `installer` (the checked
// file's path), `version` (the release's), `bytes` and `sha256` (what the signed manifest states,
// checked again right before the hand-over) and `handed_over`. Every field is read and written
// under the job's own lock; the table's lock is taken first when both are held, and before the
// update state's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "server/routes/download_routes.hpp"

namespace pelorin::server {

inline constexpr std::string_view UPDATE_JOB = "__update__";

// Whether the finished download `job` is of an older version than `named` (the update state's
// last answer's version when not given); false for an empty or non-text name.
bool _update_job_behind(const Job& job, const std::optional<json::Value>& named = std::nullopt);

// What the route calls of the update module; an empty member is the module's own.
struct UpdateCalls {
  std::function<json::Object(bool force, bool at_startup)> check;
  std::function<std::pair<json::Object, std::string>()> fetch_manifest;
  std::function<bool(const std::string& path, int64_t bytes, const std::string& sha256)> start_installer;
  std::function<void()> stand_down;
};
void _set_update_calls(UpdateCalls calls);

namespace routes {
void _update_get(Handler& h, const Query& q);
void _update_post(Handler& h, const Query& q);
}  // namespace routes

}  // namespace pelorin::server
