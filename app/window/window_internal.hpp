// Private helpers of the window module, for its tests.
#pragma once

#include <functional>
#include <string>

#include "window/window.hpp"

namespace pelorin::window {

// Seconds as Python prints them: 30 -> "30", 0.25 -> "0.25".
std::string _seconds_text(double s);
// The note the load watchdog leaves when the page did not load within `timeout` seconds.
std::string _stillborn_note(double timeout);

// "scheme://host:port" of an address ("" without a scheme): the page's own origin, which the window
// keeps its navigation to.
std::string _origin_of(const std::string& url);
// Whether a link the page follows out of itself goes to the default browser (http and https only).
bool _leaves_for_browser(const std::string& url) noexcept;

// The maximise follower: on a daemon thread, every `interval` seconds, reads controls.maximized()
// and, on each change (the first reading counts as one), hands _state_script(now) to `eval`. The
// thread ends at the first error or when `eval` answers false (the window has gone).
void _follow_window_state(std::function<bool(const std::string& script)> eval, Controls& controls,
                          double interval = FOLLOW_INTERVAL);

}  // namespace pelorin::window
