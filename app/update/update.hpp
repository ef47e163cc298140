// Self-update: whether this copy may keep working and whether a newer one is offered.
//
// This version reads no update manifest: it is always in good standing and nothing newer is
// offered.
#pragma once

#include "core/json.hpp"

namespace pelorin::update {

// {"state": "ok", "current": VERSION}; once updates land, "blocked" with `version` and `url`
// when this version was withdrawn. Never asks the network, never raises.
json::Object standing() noexcept;

}  // namespace pelorin::update
