// The native window's program side: loading the module, the window's life (made, waiting,
// dressed, loaded, closing, or stillborn), the placement kept in the settings, the failure note,
// the theme watcher, the follower and finding our window.
#include "window/window.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/thread.hpp"
#include "log/log.hpp"
#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/spawn.hpp"
#include "settings/paths.hpp"
#include "window/native/native.h"
#include "window/window_internal.hpp"

namespace pelorin::window {

namespace {

// The run-time soname rather than the bare .so link, which distributions ship with the development
// package.
constexpr const char* WEBKIT_LIBRARY = "libwebkit2gtk-4.1.so.0";
// Goes to the module as bridge_name and into _bridge_script, so the page's script and the
// registered handler agree on one name.
constexpr const char* HANDLER = "pelorin";

// The module's functions by field. _module publishes a table only when each pointer is bound, so
// callers test the table for null and never a single field.
struct Module {
  pw_open_fn open = nullptr;
  pw_monitors_fn monitors = nullptr;
  pw_make_fn make = nullptr;
  pw_run_fn run = nullptr;
  pw_destroy_fn destroy = nullptr;
  pw_eval_fn eval = nullptr;
  pw_paint_fn paint = nullptr;
  pw_maximized_fn maximized = nullptr;
  pw_shape_fn shape = nullptr;
  pw_act_fn begin_move = nullptr, minimize = nullptr, maximize = nullptr, unmaximize = nullptr, close = nullptr;
  pw_resize_fn begin_resize = nullptr;
  pw_placement_fn placement = nullptr;
};

// The field passed as `into` fixes the function type, and dlsym cannot check it against the real
// signature; the PW_ABI comparison is what guards that.
template <typename F>
bool bind(void* handle, const char* name, F& into) {
  into = reinterpret_cast<F>(::dlsym(handle, name));
  return into != nullptr;
}

// Set after the last symbol is bound, so a reader on another thread sees either null or a complete
// table.
std::atomic<const Module*> g_loaded{nullptr};

// Loaded once per process; a failed load stays failed. The handle is never closed: GTK and
// WebKit cannot be unloaded once started.
const Module* _module() noexcept {
  // The language runs this initialiser once and makes concurrent callers wait. The lambda turns
  // exceptions into nullptr because one that escaped would leave the static unset, and in a
  // noexcept function would end the process.
  static const Module* loaded = []() -> const Module* {
    try {
      const std::string dir = platform::exe_dir();
      if (dir.empty()) return nullptr;
      // The full path beside the executable keeps dlopen from searching the library path. RTLD_NOW
      // makes an unresolved function fail here, where it means "no module", instead of at its
      // first call.
      void* h = ::dlopen((dir + "/" + MODULE_FILE).c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!h) return nullptr;
      pw_abi_fn abi = nullptr;
      // The number is compared before any other function is looked up, since a different PW_ABI
      // means the signatures below may not match.
      if (!bind(h, "pw_abi", abi) || abi() != PW_ABI) return nullptr;
      Module& m = *new Module;
      const bool all = bind(h, "pw_open", m.open) && bind(h, "pw_monitors", m.monitors) &&
                       bind(h, "pw_make", m.make) && bind(h, "pw_run", m.run) && bind(h, "pw_destroy", m.destroy) &&
                       bind(h, "pw_eval", m.eval) && bind(h, "pw_paint", m.paint) &&
                       bind(h, "pw_maximized", m.maximized) && bind(h, "pw_shape", m.shape) &&
                       bind(h, "pw_begin_move", m.begin_move) && bind(h, "pw_minimize", m.minimize) &&
                       bind(h, "pw_maximize", m.maximize) && bind(h, "pw_unmaximize", m.unmaximize) &&
                       bind(h, "pw_close", m.close) && bind(h, "pw_begin_resize", m.begin_resize) &&
                       bind(h, "pw_get_placement", m.placement);
      if (!all) return nullptr;
      g_loaded = &m;
      return &m;
    } catch (...) {
      return nullptr;
    }
  }();
  return loaded;
}

// The module when something has loaded it already: finding or painting a window never loads GTK.
const Module* loaded_module() noexcept { return g_loaded.load(); }

// Every window this process has made; pw_windows are never freed.
std::mutex& made_lock() {
  // Allocated and never deleted, so no destructor runs at exit while a background thread may still
  // be using the lock or the list.
  static std::mutex& m = *new std::mutex;
  return m;
}
std::vector<pw_window*>& made() {
  static auto& v = *new std::vector<pw_window*>;
  return v;
}

// The display is opened once, on the main thread, by the first show.
std::atomic<bool> g_display_open{false};

bool display_named() noexcept {
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* d = std::getenv(v);
    if (d && *d) return true;
  }
  return false;
}

std::vector<Monitor> _screens() {
  std::vector<Monitor> out;
  const Module* m = loaded_module();
  // Until show has opened the display the answer is an empty list, and the placement functions
  // then work without any monitor.
  if (!m || !g_display_open.load()) return out;
  pw_monitor buf[32];
  const int n = m->monitors(buf, 32);
  // Both bounds matter: a count above 32 must not read past the buffer, and a negative one yields
  // no monitors.
  for (int i = 0; i < n && i < 32; ++i) {
    const auto& g = buf[i].geometry;
    const auto& w = buf[i].work;
    out.push_back(Monitor{Rect{g.x, g.y, g.w, g.h}, Rect{w.x, w.y, w.w, w.h}});
  }
  return out;
}

pw_window* window_of(std::int64_t hwnd) {
  const Module* m = loaded_module();
  // Zero is the id on backends other than X11, so it identifies no window and must not match one
  // whose xid is also 0.
  if (!m || hwnd == 0) return nullptr;
  // The mutex is not recursive: code running under it must not call window_of or _our_window. The
  // pointer returned stays usable after the lock is released because a pw_window is never freed.
  std::lock_guard g(made_lock());
  for (pw_window* w : made()) {
    std::int64_t xid = 0, area = 0;
    if (m->shape(w, &xid, &area) >= 0 && xid == hwnd) return w;
  }
  return nullptr;
}

void open_outside(const std::string& url) noexcept {
  // The check also means the argument begins with "http", so xdg-open cannot read it as an option.
  if (!_leaves_for_browser(url)) return;
  const std::string opener = platform::which("xdg-open");
  if (opener.empty()) return;
  platform::spawn_and_forget({opener, url}, platform::SpawnOptions{.quiet = true});
}

// One show call's shared state. Allocated for the process's life: the watchdog and the follower
// may still hold it after show has returned.
struct Session final : Ops {
  explicit Session(const Module* mod) : m(mod) {}
  const Module* m;
  // Filled in by show once make returns; the callbacks, the Ops methods and the watchdog all go
  // through it.
  pw_window* win = nullptr;
  Controls controls{this};
  std::atomic<std::int64_t> holder{0};
  // Written by the watchdog thread, read on the main thread by on_closing and by show for its
  // result.
  std::atomic<bool> stillborn{false};
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu; cv signals its change to the watchdog.
  bool loaded = false;
  // Holds the last answer so that the pointer on_message returns outlives the call; the next
  // message overwrites it.
  std::string reply;

  // The module accepts these window actions on the main thread only, which is where on_message
  // runs _dispatch.
  void begin_move() override { m->begin_move(win); }
  void begin_resize(int gdk_edge) override { m->begin_resize(win, gdk_edge); }
  void minimize() override { m->minimize(win); }
  void maximize() override { m->maximize(win); }
  void unmaximize() override { m->unmaximize(win); }
  void close() override { m->close(win); }
  bool is_maximized() override {
    const int z = m->maximized(win);
    // A negative answer is neither state, so it becomes an exception instead of passing for "not
    // maximised".
    if (z < 0) throw std::runtime_error("the window has gone");
    return z != 0;
  }

  std::int64_t handle() {
    const std::int64_t h = holder.load();
    // Before on_shown has run, or when the backend gave xid 0, the search over all made windows
    // stands in for the stored id.
    return h != 0 ? h : _our_window();
  }
};

void on_shown(void* ctx, pw_window*, int64_t xid) {
  auto& s = *static_cast<Session*>(ctx);
  // Dressing: from now on the bridge acts.
  s.holder = xid;
  s.controls.hwnd = xid;
  // Finds the window through made(), so show must have registered it before the event loop
  // delivers this callback.
  paint_title_bar(xid, paths::theme());
  const Module* m = s.m;
  pw_window* w = s.win;
  try {
    // The follower's thread keeps a reference to s.controls beyond this call, which holds because
    // a Session is never freed.
    _follow_window_state([m, w](const std::string& script) { return m->eval(w, script.c_str()) != 0; }, s.controls);
  } catch (...) {
    // Without the follower the page's button only keeps the face it has.
  }
}

void on_closing(void* ctx, pw_window*) {
  auto& s = *static_cast<Session*>(ctx);
  // A window that the watchdog gave up on must not replace the placement saved from an earlier,
  // working one.
  if (s.stillborn.load()) return;
  // The placement has to be read here, while the window is still valid.
  remember_box(s.handle());
}

void on_loaded(void* ctx, pw_window*) {
  auto& s = *static_cast<Session*>(ctx);
  // Changing the flag under the lock keeps the watchdog from missing the signal between testing it
  // and going to sleep.
  std::lock_guard g(s.mu);
  s.loaded = true;
  s.cv.notify_all();
}

const char* on_message(void* ctx, pw_window*, const char* text) {
  auto& s = *static_cast<Session*>(ctx);
  try {
    s.reply = json::dump_compact(_dispatch(s.controls, json::parse(text ? text : "null")));
  } catch (...) {
    // Bad JSON or a failing command answers null; an exception must not travel through the
    // module's C frames.
    s.reply = "null";
  }
  return s.reply.c_str();
}

void on_outside(void*, const char* url) { open_outside(url ? url : ""); }

}  // namespace

std::string _origin_of(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  const size_t end = url.find_first_of("/?#", scheme + 3);
  return url.substr(0, end == std::string::npos ? url.size() : end);
}

bool _leaves_for_browser(const std::string& url) noexcept {
  // Only web addresses; anything else a page might name (a file, a custom scheme) is dropped.
  return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

// ---- can this machine host it -----------------------------------------------------------------

std::string runtime_version() noexcept {
  try {
    // Kept for the process's life, and a failed load is remembered as well, so installing the
    // library takes effect at the next start.
    static void* const lib = ::dlopen(WEBKIT_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
    if (!lib) return "";
    using Part = unsigned (*)();
    auto major = reinterpret_cast<Part>(::dlsym(lib, "webkit_get_major_version"));
    auto minor = reinterpret_cast<Part>(::dlsym(lib, "webkit_get_minor_version"));
    auto micro = reinterpret_cast<Part>(::dlsym(lib, "webkit_get_micro_version"));
    if (!major || !minor || !micro) return "";
    return std::to_string(major()) + "." + std::to_string(minor()) + "." + std::to_string(micro());
  } catch (...) {
    return "";
  }
}

bool available() noexcept {
  try {
    // The cheap questions first: nothing of GTK is loaded on a machine without a display.
    if (!display_named()) return false;
    if (runtime_version().empty()) return false;
    // True means the module is bound, not that a window will open: the display is first opened in
    // show, which can still fail.
    return _module() != nullptr;
  } catch (...) {
    return false;
  }
}

// ---- the failure note -------------------------------------------------------------------------

void _note(const std::string& message) {
  const std::string root = paths::root();
  log::warn("window", "the native window gave way", {{"why", message}});
  // The folder comes first because the note is written inside it. Both the main thread and the
  // watchdog get here.
  paths::make_folder(root, 0700);
  platform::write_file(root + "/window.log", message, 0644);
}

// ---- placement --------------------------------------------------------------------------------

std::optional<Rect> work_area(int x, int y, int w, int h) noexcept {
  try {
    // _screens calls pw_monitors, so once the display is open this belongs on the main thread.
    return _work_area(_screens(), Rect{x, y, w, h});
  } catch (...) {
    return std::nullopt;
  }
}

Rect fit_to_screen(int x, int y, int w, int h) { return _fit(work_area(x, y, w, h), Rect{x, y, w, h}); }

std::optional<Box> saved_box() { return _saved_box(paths::window_box(), _screens()); }

void remember_box(std::int64_t hwnd) noexcept {
  if (hwnd == 0) return;
  try {
    const Module* m = loaded_module();
    pw_window* w = window_of(hwnd);
    if (!m || !w) return;
    pw_placement p{};
    // Main thread only, like pw_get_placement itself; a zero answer leaves the saved record
    // untouched.
    if (!m->placement(w, &p)) return;
    // The normal rectangle is kept even while maximised. A window of 1200x800 at (100, 50) that is
    // then maximised is recorded with those four numbers plus the flag, so its unmaximised size is
    // not lost.
    Placement got{Rect{p.normal.x, p.normal.y, p.normal.w, p.normal.h}, p.maximized != 0, p.iconic != 0};
    paths::set_window_box(_box_record(got));
  } catch (...) {
    // The previous record stays.
  }
}

// ---- colours ----------------------------------------------------------------------------------

void paint_title_bar(std::int64_t hwnd, const std::string& mode) noexcept {
  if (hwnd == 0) return;
  try {
    // An empty mode means the theme currently in the settings.
    const std::string theme = mode.empty() ? paths::theme() : mode;
    const BarColours& colours = _bar(theme);
    // The window manager here takes only dark or light; the exact colours are still checked, so
    // a broken row shows up in the tests rather than as a half-painted caption.
    (void)_colorref(colours.caption);
    (void)_colorref(colours.text);
    (void)_colorref(colours.border);
    const Module* m = loaded_module();
    pw_window* w = window_of(hwnd);
    // Every theme name other than "light" is painted dark.
    if (m && w) m->paint(w, theme == "light" ? 0 : 1);
  } catch (...) {
  }
}

// ---- the follower -----------------------------------------------------------------------------

void _follow_window_state(std::function<bool(const std::string& script)> eval, Controls& controls,
                          double interval) {
  core::start_thread("window-follow", [eval = std::move(eval), &controls, interval] {
    // Empty at first, so the first poll always sends. Polls of false, false, true send false,
    // nothing, then true.
    std::optional<bool> sent;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::duration<double>(interval));
      bool now = false;
      try {
        now = controls.maximized();
      } catch (...) {
        // An exception here, or a false answer from eval below, is how the thread ends; nothing
        // else stops it.
        return;
      }
      if (sent && *sent == now) continue;
      sent = now;
      try {
        if (!eval(_state_script(now))) return;
      } catch (...) {
        return;
      }
    }
  });
}

// ---- finding our window -----------------------------------------------------------------------

std::int64_t _our_window() noexcept {
  try {
    const Module* m = loaded_module();
    if (!m) return 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> found;
    std::lock_guard g(made_lock());
    for (pw_window* w : made()) {
      std::int64_t xid = 0, area = 0;
      // Stricter than window_of, which takes any non-negative answer: here only exactly 1 with a
      // real xid is a candidate.
      if (m->shape(w, &xid, &area) == 1 && xid != 0) found.emplace_back(area, xid);
    }
    return _largest(found);
  } catch (...) {
    return 0;
  }
}

// ---- the window -------------------------------------------------------------------------------

bool show(const std::string& url, const std::string& title) {
  // Runs on the main thread and blocks until the window's loop ends. True means the loop ran
  // properly and the page was not given up on; a missing module returns false without a note.
  const Module* m = _module();
  if (!m) return false;
  char err[4096] = "";
  // The flag is set only on success, so a later show tries again after a failure. This must
  // precede saved_box and fit_to_screen, which see no monitors until the display is open.
  if (!g_display_open.load()) {
    if (!m->open(err, sizeof err)) {
      _note(std::string("the display could not be opened: ") + err);
      return false;
    }
    g_display_open = true;
  }
  const std::string theme = paths::theme();
  const std::optional<Box> box = saved_box();
  std::string icon = paths::APP_DIR() + "/installer/corvane.ico";
  if (!platform::is_file(icon)) icon.clear();

  Session& s = *new Session(m);
  const std::string marked = _marked(url);
  const std::string profile = paths::root() + "/" + PROFILE_DIR;
  const std::string script = _bridge_script(HANDLER);
  const std::string origin = _origin_of(url);
  // The options carry bare pointers into marked, profile, script, origin, icon and title, so those
  // strings must outlive the make call; as locals and a parameter of show they last until it
  // returns.
  pw_options opts{};
  opts.url = marked.c_str();
  opts.title = title.c_str();
  opts.profile_dir = profile.c_str();
  opts.icon = icon.empty() ? nullptr : icon.c_str();
  opts.background = _background(theme);
  opts.bridge_name = HANDLER;
  opts.bridge_script = script.c_str();
  opts.origin = origin.c_str();
  opts.min_width = MIN_SIZE.width;
  opts.min_height = MIN_SIZE.height;
  if (box) {
    opts.has_position = 1;
    opts.x = box->x;
    opts.y = box->y;
    opts.width = box->width;
    opts.height = box->height;
    opts.maximized = box->maximized ? 1 : 0;
  } else {
    // With nothing saved, has_position stays 0 and the fitted size is passed along with the
    // maximised flag.
    const Rect r = fit_to_screen(0, 0, DEFAULT_SIZE.width, DEFAULT_SIZE.height);
    opts.width = r.w;
    opts.height = r.h;
    opts.maximized = 1;
  }
  // Positional, so the order must follow pw_host's fields; ctx is filled in per call.
  static const pw_host host_template{nullptr, on_shown, on_closing, on_loaded, on_message, on_outside};
  pw_host host = host_template;
  host.ctx = &s;

  s.win = m->make(&opts, &host, err, sizeof err);
  if (!s.win) {
    _note(std::string("the window could not be made: ") + err);
    return false;
  }
  {
    std::lock_guard g(made_lock());
    // Must happen before run: on_shown, the theme watcher and remember_box all find the window
    // through this list.
    made().push_back(s.win);
  }
  const paths::WatcherId watcher = paths::on_theme_change([&s](const std::string& mode) {
    // Before dressing the handle is looked for afresh (and nothing is painted while there is none).
    paint_title_bar(s.handle(), mode);
  });

  const double timeout = _start_timeout();
  // Started before run because run blocks this thread. The time therefore counts from just before
  // the loop starts.
  core::start_thread("window-watchdog", [&s, timeout] {
    {
      std::unique_lock lk(s.mu);
      // The predicate makes early wake-ups harmless and also catches a page that loaded before the
      // wait began. The lock is released at the end of this block, so on_loaded is not held up
      // during the teardown.
      if (s.cv.wait_for(lk, std::chrono::duration<double>(timeout), [&] { return s.loaded; })) return;
    }
    // Set before destroy so that on_closing, if the teardown triggers it, already sees the flag.
    s.stillborn = true;
    _note(_stillborn_note(timeout));
    try {
      s.m->destroy(s.win);
    } catch (...) {
    }
  });

  const int ran = m->run(s.win, err, sizeof err);
  if (!ran) _note(std::string("the window's event loop failed: ") + err);
  // The callback refers to this call's Session, so it is removed once the loop is over and later
  // theme changes no longer reach this window.
  paths::off_theme_change(watcher);
  // A loop that ended normally because the watchdog destroyed the window still counts as a
  // failure.
  return ran && !s.stillborn.load();
}

}  // namespace pelorin::window
