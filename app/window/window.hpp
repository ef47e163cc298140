// The native window (a WebKitGTK window loaded at run time). Until that module lands this is a
// stand-in: the native window is never available, so the launcher takes the browser road.
#pragma once

#include <cstdint>
#include <string>

namespace pelorin::window {

// Whether the native window can be had on this machine. Asked before anything is loaded.
bool available() noexcept;
// Opens the window on `url` (with window=native added before the fragment), blocks until it has
// closed and answers true; false when it could not be made or did not load the page in 30 s.
bool show(const std::string& url, const std::string& title);
// The handle of the program's main window on screen (the X11 window id of the native window),
// 0 when there is none or it cannot be found: the owner of the folder picker. Never raises.
std::int64_t _our_window() noexcept;

}  // namespace pelorin::window
