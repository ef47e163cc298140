// The chat programs the page may bring up. This build opens none: no program counts as present,
// so a known name answers that it is not on this computer. Never raises; any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace pelorin::apps {

inline constexpr std::array<std::string_view, 2> KNOWN{"telegram", "whatsapp"};
inline constexpr std::string_view NOT_OFFERED = "not a program this offers";
inline constexpr std::string_view NOT_HERE = "that program is not on this computer";

// The name trimmed of ASCII blanks and in lower case, as the known list is written.
std::string _plain_name(std::string_view name);
// {"telegram": bool, "whatsapp": bool}: whether this machine can open each.
json::Object present();
// {"ok": true}, or {"ok": false, "error": sentence}.
json::Object open_app(std::string_view name);

}  // namespace pelorin::apps
