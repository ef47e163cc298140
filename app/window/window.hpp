// The native window: the page in a frameless window of the program's own (GTK 3 + WebKitGTK 4.1,
// in the module libpelorin_window.so beside the program, loaded at run time), with the page's own
// title bar, its placement and maximised state remembered and fitted to today's screens, and its
// caption following the page's theme. Whenever no working window can be given, show() answers
// false and the launcher opens the browser window: nothing on this road may stop the program.
//
// Threads: available() and show() run on the main thread, which then runs the window's event
// loop; every GTK call happens there. The load watchdog and the maximise follower run on daemon
// threads of their own; the theme watcher on the thread that changed the theme; _our_window() and
// paint_title_bar() may be called from any thread. Loading this module loads none of GTK: only
// runtime_version(), available() and show() do.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace pelorin::window {

// ---- constants ------------------------------------------------------------------------------
inline constexpr const char* NATIVE_MARK = "window=native";
inline constexpr double START_TIMEOUT = 30;  // seconds the page has to finish loading
inline constexpr const char* PROFILE_DIR = "window-webview2";
struct Size {
  int width, height;
};
inline constexpr Size DEFAULT_SIZE{1500, 940};
inline constexpr Size MIN_SIZE{900, 560};
inline constexpr double FOLLOW_INTERVAL = 0.15;  // seconds between two readings of the maximised state
// The module's file name, looked for beside the program.
inline constexpr const char* MODULE_FILE = "libpelorin_window.so";
// The global under which the page finds the bridge (web/titlebar.js reads the same name).
inline constexpr const char* BRIDGE_GLOBAL = "pelorinWindow";
// The private messages of the bridge (the page posts them; the window's thread acts on them).
inline constexpr int WM_APP_DRAG = 0x8001;
inline constexpr int WM_APP_SIZE = 0x8002;

// ---- the window -----------------------------------------------------------------------------
// Whether this machine can host the window: a display is named, WebKitGTK is installed and the
// module loads. Never raises.
bool available() noexcept;
// Opens the window on `url` (the mark put into its query), blocks until it has closed and answers
// true; false when it could not be made, its loop failed or the page did not load in time.
bool show(const std::string& url, const std::string& title = "Pelorin");
// The installed WebKitGTK's version ("2.50.6"), "" when the library cannot be loaded. Never raises.
std::string runtime_version() noexcept;
// No .NET here: the web view needs none, so the runtime errand has nothing to fetch.
bool has_dotnet() noexcept;
// The address with NATIVE_MARK put into its query, ahead of any fragment.
std::string _marked(const std::string& url);
// Leaves `message` in <root>/window.log, replacing what it held. File-system errors are swallowed.
void _note(const std::string& message);
// The program's window on screen (the native window's X11 id; else the largest visible top-level
// window of this process), 0 when there is none. Never raises.
std::int64_t _our_window() noexcept;
// The start time-out in force: START_TIMEOUT, or CORVANE_WINDOW_START_TIMEOUT (seconds, > 0)
// when a test shortens it.
double _start_timeout() noexcept;

// ---- placement ------------------------------------------------------------------------------
struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};
struct Monitor {
  Rect geometry;
  Rect work;
};
// The fitted placement saved_box answers (in memory only).
struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  bool maximized = false;
  bool operator==(const Box&) const = default;
};
// What the window reports when it closes.
struct Placement {
  Rect normal;
  bool maximized = false;
  bool iconic = false;
};

// The saved placement fitted to the screens of now; none when there is none or it is unusable.
std::optional<Box> saved_box();
std::optional<Box> _saved_box(const json::Object& stored, const std::vector<Monitor>& screens);
// The work area of the monitor the rectangle overlaps most, else of the nearest; none without
// monitors. The live forms ask the open display (empty before show has opened it).
std::optional<Rect> work_area(int x, int y, int w, int h) noexcept;
std::optional<Rect> _work_area(const std::vector<Monitor>& screens, Rect r) noexcept;
// The rectangle trimmed to the work area nearest it and moved inside it (never below MIN_SIZE).
Rect fit_to_screen(int x, int y, int w, int h);
Rect _fit(const std::optional<Rect>& area, Rect r) noexcept;
// Saves the placement of our window `hwnd` (0: nothing) under window_box. Never raises.
void remember_box(std::int64_t hwnd) noexcept;
json::Object _box_record(const Placement& p);
// A JSON number cut toward zero, or text holding a whole decimal number (white space around it
// allowed), clamped into int; none for anything else.
std::optional<int> _whole(const json::Value& v) noexcept;
// Python's truth of a JSON value: false for null, false, 0, "", [] and {}.
bool _truth(const json::Value& v) noexcept;

// ---- colours --------------------------------------------------------------------------------
struct BarColours {
  const char* caption;
  const char* text;
  const char* border;
};
inline constexpr std::pair<std::string_view, BarColours> BARS[] = {
    {"dark", {"#1b1d20", "#ebebec", "#464b54"}},
    {"light", {"#f3f4f4", "#212324", "#b7babd"}},
};
// The row of BARS for `mode`; an unknown mode takes the dark row.
const BarColours& _bar(std::string_view mode) noexcept;
// A CSS hex colour ("#1b1d20", leading #s optional) as 0x00BBGGRR. Raises std::invalid_argument
// for fewer than six digits or a character that is not hexadecimal.
std::uint32_t _colorref(std::string_view hex_colour);
// The window's background before the page paints: white for the light theme, else "#0c0f15".
const char* _background(std::string_view theme) noexcept;
// Gives the caption and border of window `hwnd` the theme `mode` ("" = the saved theme). Here the
// window manager takes only dark or light (the GTK theme variant). Never raises.
void paint_title_bar(std::int64_t hwnd, const std::string& mode = "") noexcept;

// ---- the bridge -----------------------------------------------------------------------------
// What the bridge does to the window; the real one acts on the GTK window on the main thread.
class Ops {
 public:
  virtual ~Ops() = default;
  virtual void begin_move() = 0;
  virtual void begin_resize(int gdk_edge) = 0;
  virtual void minimize() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual void close() = 0;
  virtual bool is_maximized() = 0;
};

// The page's edge numbers (1 left, 2 right, 3 top, 4 top-left, 5 top-right, 6 bottom,
// 7 bottom-left, 8 bottom-right) as GdkWindowEdge values; -1 outside 1 to 8. The one table.
int _gdk_edge(int edge) noexcept;

// The script bridge, one per window. Idle (every method does nothing) until the window has been
// shown and `hwnd` is set.
class Controls {
 public:
  explicit Controls(Ops* ops) : ops_(ops) {}
  std::atomic<std::int64_t> hwnd{0};
  void drag();
  void resize(const json::Value& edge);
  void command(const std::string& what);
  bool maximized();

 private:
  Ops* ops_;
};

// Hands one message the page posted ({"op": "drag" | "resize" | "command" | "maximized", ...}) to
// the bridge; answers the reply (true/false for "maximized", else null). Never raises.
json::Value _dispatch(Controls& controls, const json::Value& message) noexcept;
// The script run in the page's top frame before its own: the global BRIDGE_GLOBAL with drag,
// resize, command and maximized, posting to the script message handler `handler`.
std::string _bridge_script(const std::string& handler);
// The follower's script for a state.
std::string _state_script(bool zoomed);

// ---- finding our window ---------------------------------------------------------------------
// The handle of the greatest (area, handle) pair, 0 for none.
std::int64_t _largest(const std::vector<std::pair<std::int64_t, std::int64_t>>& found) noexcept;

}  // namespace pelorin::window
