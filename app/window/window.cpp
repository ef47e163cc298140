// Stand-in until the native window lands: never available, never shown.
#include "window/window.hpp"

namespace pelorin::window {

bool available() noexcept { return false; }

bool show(const std::string&, const std::string&) { return false; }

}  // namespace pelorin::window
