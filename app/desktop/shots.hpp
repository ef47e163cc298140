// Share pictures and screenshots in the person's screenshots folder.
//
// For now only the table of picture types a screenshot may have; saving, revealing and serving
// arrive with the screenshot routes. Read-only, any thread.
#pragma once

#include <array>
#include <string_view>
#include <utility>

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

}  // namespace pelorin::shots
