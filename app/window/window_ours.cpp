// Stand-in until the native window lands: the program has no window of its own on screen.
#include "window/window.hpp"

namespace pelorin::window {

std::int64_t _our_window() noexcept { return 0; }

}  // namespace pelorin::window
