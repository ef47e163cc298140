// Challenge texts: a stretch of one market's history, its account settings and conditions, as the
// Base64 of its one-line JSON, so that it can be saved as a file or put up under a code. Pure: no
// state, no disk, no network.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace pelorin::challenge {

inline constexpr std::string_view KIND = "corvane-challenge/1";
inline constexpr std::string_view SUFFIX = ".cvchallenge";

// The payload, copied as it came, with `kind` set, as challenge text. A refusal names the first
// of symbol, from, to that is missing or empty, or says why the times do not do.
std::string make(const json::Object& payload);

// The body of a challenge text. Anything else, whatever its type, is refused with one sentence.
json::Object open_(const json::Value& data);

}  // namespace pelorin::challenge
