// This version asks no web host: every answer is the neutral one.
#include "feeds/livefeed.hpp"

namespace pelorin::livefeed {

bool remote(std::string_view) noexcept { return false; }

bool watches_any() noexcept { return false; }

BarsAnswer bars(const std::vector<std::pair<std::string, std::string>>&) noexcept {
  try {
    return BarsAnswer{503, {}, std::string(NOT_NOW)};
  } catch (...) {
    return {};
  }
}

std::optional<json::Object> rate(std::string_view, std::string_view) noexcept { return std::nullopt; }

}  // namespace pelorin::livefeed
