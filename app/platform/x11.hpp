// The desktop's top-level windows, through libX11 loaded at run time: the program runs where the
// library is absent, and nothing is loaded while no display is named (DISPLAY unset means no
// window can be found). Used by a second launch to find and raise the running copy's window.
//
// Every call opens its own connection to the display and closes it again; X errors (a window that
// vanished while we looked) are swallowed by our own handler instead of ending the process. Calls
// from several threads are serialised by one lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelorin::platform::x11 {

struct TopWindow {
  uint64_t id = 0;
  std::string caption;   // _NET_WM_NAME (UTF-8), else WM_NAME
  std::string klass;     // WM_CLASS: instance and class joined by a dot
  bool visible = false;  // mapped, or reduced to an icon (a minimised window still counts)
  bool iconic = false;
};

// Whether a display is named and libX11 loads and opens it.
bool available() noexcept;
// The managed top-level windows in stacking order (the window manager's client list, else the
// root's children and their children). Empty without a display. Never raises.
std::vector<TopWindow> top_windows() noexcept;
// Restores the window when it is iconic, raises it and asks the window manager to activate it.
// False when there is no display or the window is gone. Never raises.
bool bring_to_front(uint64_t id) noexcept;

}  // namespace pelorin::platform::x11
