// Message boxes for the moments nothing else can speak (a failed start, a second launch): zenity
// when a display is present, and always also the text on standard error, so a start from a
// terminal or a headless machine still says what happened. show() blocks until the box closes.
//
// Tests set a hook, which takes the box instead of zenity and standard error, so no test ever
// waits on a person. Any thread may call these.
#pragma once

#include <functional>
#include <string>

namespace pelorin::platform {

enum class BoxIcon { Error, Info };

struct Box {
  std::string title;
  std::string text;
  BoxIcon icon = BoxIcon::Error;
  bool rtl = false;  // the text reads right to left
};

// Never raises: a box that cannot be shown is skipped silently.
void show_box(const Box& box) noexcept;

using BoxHook = std::function<void(const Box& box)>;
// While set, show_box hands every box to the hook and shows nothing. Empty restores.
void set_box_hook(BoxHook hook);

}  // namespace pelorin::platform
