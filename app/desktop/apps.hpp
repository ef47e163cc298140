// The chat programs the page may bring up, found by the handler registered for their URL scheme
// (xdg-mime), and Telegram opened on one chat. Nothing from the page reaches an opener but a
// name from KNOWN or a Telegram name and start parameter that passed Telegram's own rules.
// No state, no lock; never raises.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace pelorin::apps {

struct Known {
  std::string_view name, address, scheme;
};
inline constexpr std::array<Known, 2> KNOWN{{
    {"telegram", "tg://", "tg"},
    {"whatsapp", "whatsapp://", "whatsapp"},
}};
inline constexpr std::string_view NOT_OFFERED = "not a program this offers";
inline constexpr std::string_view NOT_HERE = "that program is not on this computer";
inline constexpr std::string_view NO_OPENER = "no way to open a program on this system";
// Telegram's public chat pages, for the browser road.
inline constexpr std::string_view TG_WEB_HOST = "t.me";

// A whole Telegram username: a letter, then 4 to 31 letters, digits or single inner underscores.
bool _tg_name(std::string_view name) noexcept;
// A whole start parameter: 1 to 64 of A-Z a-z 0-9 _ -.
bool _tg_start(std::string_view start) noexcept;
// The name trimmed of white space and in lower case, as the known list is written.
std::string _plain_name(std::string_view name);
// Whether this desktop has a handler for the URL scheme (xdg-mime's default is not empty).
bool _registered(std::string_view scheme) noexcept;

// {"telegram": bool, "whatsapp": bool}.
json::Object present() noexcept;
// {"ok": true}, or {"ok": false, "error": sentence}.
json::Object open_app(std::string_view name) noexcept;
// {ok, how[, error]}: Telegram on the chat of `name`, else its web page in the browser.
json::Object open_telegram_chat(std::string_view name, std::string_view start = {}) noexcept;

}  // namespace pelorin::apps
