#include "platform/x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace pelorin::platform::x11 {
namespace {

// The functions we use, resolved from libX11.so.6 once.
struct Lib {
  bool ok = false;
  decltype(&XOpenDisplay) open_display = nullptr;
  decltype(&XCloseDisplay) close_display = nullptr;
  decltype(&XSetErrorHandler) set_error_handler = nullptr;
  decltype(&XInternAtom) intern_atom = nullptr;
  decltype(&XGetWindowProperty) get_property = nullptr;
  decltype(&XFree) free = nullptr;
  decltype(&XQueryTree) query_tree = nullptr;
  decltype(&XGetWindowAttributes) get_attributes = nullptr;
  decltype(&XFetchName) fetch_name = nullptr;
  decltype(&XGetClassHint) get_class_hint = nullptr;
  decltype(&XMapRaised) map_raised = nullptr;
  decltype(&XSendEvent) send_event = nullptr;
  decltype(&XFlush) flush = nullptr;
  decltype(&XSync) sync = nullptr;
};

std::mutex& lock() {
  static std::mutex& m = *new std::mutex;
  return m;
}

int quiet_errors(Display*, XErrorEvent*) { return 0; }

template <class F>
bool resolve(void* h, const char* name, F& into) {
  into = reinterpret_cast<F>(::dlsym(h, name));
  return into != nullptr;
}

const Lib& lib() {
  static Lib& l = *[] {
    auto* x = new Lib;
    void* h = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!h) return x;
    x->ok = resolve(h, "XOpenDisplay", x->open_display) && resolve(h, "XCloseDisplay", x->close_display) &&
            resolve(h, "XSetErrorHandler", x->set_error_handler) && resolve(h, "XInternAtom", x->intern_atom) &&
            resolve(h, "XGetWindowProperty", x->get_property) && resolve(h, "XFree", x->free) &&
            resolve(h, "XQueryTree", x->query_tree) && resolve(h, "XGetWindowAttributes", x->get_attributes) &&
            resolve(h, "XFetchName", x->fetch_name) && resolve(h, "XGetClassHint", x->get_class_hint) &&
            resolve(h, "XMapRaised", x->map_raised) && resolve(h, "XSendEvent", x->send_event) &&
            resolve(h, "XFlush", x->flush) && resolve(h, "XSync", x->sync);
    return x;
  }();
  return l;
}

bool display_named() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

// One connection, closed on scope exit.
class Conn {
 public:
  Conn() {
    if (!display_named()) return;
    const Lib& x = lib();
    if (!x.ok) return;
    x.set_error_handler(quiet_errors);
    d_ = x.open_display(nullptr);
  }
  ~Conn() {
    if (d_) lib().close_display(d_);
  }
  Display* get() const { return d_; }

 private:
  Display* d_ = nullptr;
};

// A property as bytes (format 8) or longs (format 32); empty when absent.
struct Prop {
  Atom type = None;
  int format = 0;
  std::vector<unsigned char> bytes;
  std::vector<unsigned long> longs;
};

Prop property(Display* d, Window w, Atom name, Atom type = AnyPropertyType) {
  const Lib& x = lib();
  Prop p;
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (x.get_property(d, w, name, 0, 1 << 16, False, type, &actual, &format, &n, &after, &data) != Success) return p;
  p.type = actual;
  p.format = format;
  if (data) {
    if (format == 8) p.bytes.assign(data, data + n);
    else if (format == 32)
      p.longs.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + n);
    x.free(data);
  }
  return p;
}

bool describe(Display* d, Window w, TopWindow& out) {
  const Lib& x = lib();
  out = TopWindow{};
  out.id = w;
  Atom net_name = x.intern_atom(d, "_NET_WM_NAME", False);
  Atom utf8 = x.intern_atom(d, "UTF8_STRING", False);
  Prop name = property(d, w, net_name, utf8);
  if (!name.bytes.empty()) {
    out.caption.assign(name.bytes.begin(), name.bytes.end());
  } else {
    char* legacy = nullptr;
    if (x.fetch_name(d, w, &legacy) && legacy) {
      out.caption = legacy;
      x.free(legacy);
    }
  }
  XClassHint hint{nullptr, nullptr};
  if (x.get_class_hint(d, w, &hint)) {
    out.klass = std::string(hint.res_name ? hint.res_name : "") + "." + (hint.res_class ? hint.res_class : "");
    if (hint.res_name) x.free(hint.res_name);
    if (hint.res_class) x.free(hint.res_class);
  }
  Atom wm_state = x.intern_atom(d, "WM_STATE", False);
  Prop state = property(d, w, wm_state, wm_state);
  out.iconic = !state.longs.empty() && state.longs[0] == IconicState;
  XWindowAttributes attrs{};
  if (!x.get_attributes(d, w, &attrs)) return false;
  out.visible = attrs.map_state == IsViewable || out.iconic;
  return true;
}

std::vector<Window> children(Display* d, Window w) {
  const Lib& x = lib();
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  std::vector<Window> out;
  if (x.query_tree(d, w, &root, &parent, &kids, &n) && kids) {
    out.assign(kids, kids + n);
    x.free(kids);
  }
  return out;
}

}  // namespace

bool available() noexcept {
  try {
    std::lock_guard g(lock());
    Conn c;
    return c.get() != nullptr;
  } catch (...) {
    return false;
  }
}

std::vector<TopWindow> top_windows() noexcept {
  std::vector<TopWindow> found;
  try {
    std::lock_guard g(lock());
    Conn c;
    Display* d = c.get();
    if (!d) return found;
    const Lib& x = lib();
    Window root = DefaultRootWindow(d);
    Prop list = property(d, root, x.intern_atom(d, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW);
    if (list.longs.empty()) list = property(d, root, x.intern_atom(d, "_NET_CLIENT_LIST", False), XA_WINDOW);
    std::vector<Window> ids(list.longs.begin(), list.longs.end());
    if (ids.empty()) {
      // No EWMH window manager: the root's children, or under a reparenting one their children.
      for (Window w : children(d, root)) {
        ids.push_back(w);
        for (Window k : children(d, w)) ids.push_back(k);
      }
    }
    for (Window w : ids) {
      TopWindow t;
      if (describe(d, w, t)) found.push_back(std::move(t));
    }
  } catch (...) {
  }
  return found;
}

bool bring_to_front(uint64_t id) noexcept {
  try {
    std::lock_guard g(lock());
    Conn c;
    Display* d = c.get();
    if (!d) return false;
    const Lib& x = lib();
    Window w = Window(id);
    XWindowAttributes attrs{};
    if (!x.get_attributes(d, w, &attrs)) return false;
    x.map_raised(d, w);  // also de-iconifies under the ICCCM
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = x.intern_atom(d, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 1;  // from an application
    e.xclient.data.l[1] = CurrentTime;
    x.send_event(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    x.sync(d, False);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace pelorin::platform::x11
