#include "platform/msgbox.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/spawn.hpp"

namespace pelorin::platform {
namespace {

struct Hook {
  std::mutex m;
  BoxHook hook;
};
Hook& hook() {
  static Hook& h = *new Hook;
  return h;
}

bool display_present() {
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* d = std::getenv(v);
    if (d && *d) return true;
  }
  return false;
}

void to_stderr(const Box& box) {
  std::string line = box.title + ": " + box.text + "\n";
  size_t at = 0;
  while (at < line.size()) {
    ssize_t n = ::write(2, line.data() + at, line.size() - at);
    if (n <= 0) break;
    at += size_t(n);
  }
}

}  // namespace

void set_box_hook(BoxHook h) {
  std::lock_guard g(hook().m);
  hook().hook = std::move(h);
}

void show_box(const Box& box) noexcept {
  try {
    BoxHook h;
    {
      std::lock_guard g(hook().m);
      h = hook().hook;
    }
    if (h) {
      h(box);
      return;
    }
    to_stderr(box);
    if (!display_present()) return;
    std::string zenity = which("zenity");
    if (zenity.empty()) return;
    // --no-markup: the text is ours, but it quotes error messages and paths, never markup.
    Process p = spawn({zenity, box.icon == BoxIcon::Info ? "--info" : "--error", "--title=" + box.title,
                       "--text=" + box.text, "--no-markup", "--no-wrap"},
                      {.quiet = true});
    p.wait();
  } catch (...) {
  }
}

}  // namespace pelorin::platform
