// Seams of the download core for its own tests and benchmarks. Not for other modules.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "download/fetch.hpp"

namespace pelorin::fetch {

// Replaces free_space() for the room check of downloads (not for the configuration answer);
// empty restores the drive's own answer. Set it from the test's thread before a download starts.
using FreeSpace = std::function<int64_t(const std::string& at)>;
void _set_free_space(FreeSpace f);
// The room check's answer: the seam when set, else free_space(at).
int64_t _room_at(const std::string& at);

// Replaces the clock of plan()'s default end and of manifest stamps (Unix seconds); empty
// restores the system clock.
void _set_now(std::function<double()> now);
double _now();

// Seconds since 1970 of the moment a unit's period ends; nullopt for a key that is no unit.
std::optional<int64_t> _unit_end(std::string_view unit);

}  // namespace pelorin::fetch
