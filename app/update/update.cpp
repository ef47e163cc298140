// This version reads no update manifest, so nothing is ever withdrawn.
#include "update/update.hpp"

#include <string>

#include "settings/version.hpp"

namespace pelorin::update {

json::Object standing() noexcept {
  try {
    return json::Object{{"state", "ok"}, {"current", std::string(version::VERSION)}};
  } catch (...) {
    return {};
  }
}

}  // namespace pelorin::update
