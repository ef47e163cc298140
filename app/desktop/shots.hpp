// Trade screenshots and share cards in the person's screenshots folder: written under names of
// our own making, read back, opened and deleted only behind the folder fence. No state and no
// lock: every call may run on any request thread beside any other.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"

namespace pelorin::shots {

// Extension (lower case, with the dot) -> the content type it is served with.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> _SERVABLE{{
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".png", "image/png"},
}};
// Whether `ext` (lower case, with the dot) is a picture a screenshot may be.
constexpr bool _servable(std::string_view ext) noexcept {
  for (const auto& [e, type] : _SERVABLE)
    if (e == ext) return true;
  return false;
}

// Where a picture landed: its full path, its file name, its folder.
struct SavedPicture {
  std::string path, name, dir;
  json::Object to_json() const;
};

// One trade screenshot. `open_time` and `ticket` are the JSON values as the page sent them.
SavedPicture save(const std::string& symbol, const json::Value& open_time, const std::string& which,
                  const std::string& data_url, const json::Value& ticket = {});
// One share card, named by its kind, language and the moment it was saved.
SavedPicture card(const std::string& kind, const std::string& lang, const std::string& data_url);
// The one clipboard copy of a card of this kind and language (the share folder is made).
std::string for_share(const std::string& kind, const std::string& lang);
// Writes the card's clipboard copy (replacing the last) and puts it on the clipboard: the
// clipboard's answer with `path` and `name` added. A clipboard failure is an answer.
json::Object to_clipboard(const std::string& kind, const std::string& lang, const std::string& data_url);
// Opens a saved picture, or the screenshots folder for an empty path: {ok, opened}.
json::Object reveal(const std::string& path = {});
// A saved picture's bytes and its content type.
std::pair<std::string, std::string> read(const std::string& path);
// Deletes a saved picture: {ok, gone}.
json::Object remove(const std::string& path);

// ---- parts, for the tests ----
std::string _safe(std::string_view name);
std::pair<std::string, std::string> _decode(const json::Value& data_url);
std::pair<std::string, std::string> _fresh(const std::string& folder, const std::string& base,
                                           const std::string& ext, std::string_view data);
std::string _inside(const std::string& path);
// The clock names are stamped with (Unix seconds); empty restores the system's.
void _set_clock(std::function<double()> now);

}  // namespace pelorin::shots
