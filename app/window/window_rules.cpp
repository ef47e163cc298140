// The window's rules that need no window: the marked address, the saved placement and its fitting
// to the screens, the caption colours, the bridge's commands and the largest-window choice.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "window/window.hpp"
#include "window/window_internal.hpp"

namespace pelorin::window {

namespace {

// Saved coordinates are clamped to this before they become ints, so that the fitting's sums
// (x + w, area + width) can never overflow whatever a hand-edited settings file holds.
constexpr long long COORD_LIMIT = 1LL << 30;

int clamp_coord(long double v) noexcept {
  if (v > COORD_LIMIT) return int(COORD_LIMIT);
  if (v < -COORD_LIMIT) return int(-COORD_LIMIT);
  return int(v);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string _marked(const std::string& url) {
  const size_t hash = url.find('#');
  const std::string base = hash == std::string::npos ? url : url.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  const char* joiner = base.find('?') == std::string::npos ? "?" : "&";
  return base + joiner + NATIVE_MARK + fragment;
}

double _start_timeout() noexcept {
  const char* v = std::getenv("CORVANE_WINDOW_START_TIMEOUT");
  if (!v || !*v) return START_TIMEOUT;
  double d = 0;
  std::string_view s(v);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d) || d <= 0) return START_TIMEOUT;
  return d;
}

std::string _seconds_text(double s) {
  char buf[64];
  if (s == std::floor(s) && std::fabs(s) < 1e15) {
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(s));
    return std::string(buf, r.ptr);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, s);
  return std::string(buf, r.ptr);
}

std::string _stillborn_note(double timeout) {
  return "the page had not loaded after " + _seconds_text(timeout) + " seconds; falling back to the browser window";
}

// ---- placement ------------------------------------------------------------------------------

std::optional<int> _whole(const json::Value& v) noexcept {
  try {
    if (v.is_bool()) return v.as_bool() ? 1 : 0;
    if (v.is_int()) return clamp_coord(static_cast<long double>(v.as_int()));
    if (v.is_bigint()) return clamp_coord(v.as_double());
    if (v.is_double()) {
      const double d = v.as_double();
      if (!std::isfinite(d)) return std::nullopt;
      return clamp_coord(std::trunc(static_cast<long double>(d)));
    }
    if (!v.is_string()) return std::nullopt;
    std::string_view s = v.as_string();
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
      negative = s.front() == '-';
      s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    long double value = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      // Past the limit the exact value no longer matters: it is clamped anyway.
      if (value <= COORD_LIMIT) value = value * 10 + (c - '0');
    }
    return clamp_coord(negative ? -value : value);
  } catch (...) {
    return std::nullopt;
  }
}

bool _truth(const json::Value& v) noexcept {
  try {
    switch (v.type()) {
      case json::Type::Null: return false;
      case json::Type::Bool: return v.as_bool();
      case json::Type::Int: return v.as_int() != 0;
      case json::Type::BigInt: return true;
      case json::Type::Double: return v.as_double() != 0;  // NaN is true, as 0.0 is not
      case json::Type::String: return !v.as_string().empty();
      case json::Type::Array: return !v.as_array().empty();
      case json::Type::Object: return !v.as_object().empty();
    }
  } catch (...) {
  }
  return false;
}

std::optional<Rect> _work_area(const std::vector<Monitor>& screens, Rect r) noexcept {
  if (screens.empty()) return std::nullopt;
  const long long rl = r.x, rt = r.y, rr = rl + r.w, rb = rt + r.h;
  // The monitor the rectangle overlaps most; at equal overlap the first.
  long long best_overlap = 0;
  const Monitor* best = nullptr;
  for (const Monitor& m : screens) {
    const long long ml = m.geometry.x, mt = m.geometry.y;
    const long long mr = ml + m.geometry.w, mb = mt + m.geometry.h;
    const long long w = std::min(rr, mr) - std::max(rl, ml), h = std::min(rb, mb) - std::max(rt, mt);
    if (w > 0 && h > 0 && w * h > best_overlap) {
      best_overlap = w * h;
      best = &m;
    }
  }
  if (!best) {
    // On no screen at all (a zero-sized rectangle too): the nearest monitor, by the gap between
    // the rectangles.
    long long best_gap = std::numeric_limits<long long>::max();
    for (const Monitor& m : screens) {
      const long long ml = m.geometry.x, mt = m.geometry.y;
      const long long mr = ml + m.geometry.w, mb = mt + m.geometry.h;
      const long long dx = std::max({0LL, ml - rr, rl - mr}), dy = std::max({0LL, mt - rb, rt - mb});
      const long long gap = dx * dx + dy * dy;
      if (gap < best_gap) {
        best_gap = gap;
        best = &m;
      }
    }
  }
  return best->work;
}

Rect _fit(const std::optional<Rect>& area, Rect r) noexcept {
  if (!area) return r;
  const long long ax = area->x, ay = area->y, aw = area->w, ah = area->h;
  const long long w = std::max<long long>(MIN_SIZE.width, std::min<long long>(r.w, aw));
  const long long h = std::max<long long>(MIN_SIZE.height, std::min<long long>(r.h, ah));
  const long long x = std::max(ax, std::min<long long>(r.x, ax + aw - w));
  const long long y = std::max(ay, std::min<long long>(r.y, ay + ah - h));
  return Rect{int(x), int(y), int(w), int(h)};
}

std::optional<Box> _saved_box(const json::Object& stored, const std::vector<Monitor>& screens) {
  if (stored.empty()) return std::nullopt;
  auto member = [&](std::string_view key) -> std::optional<int> {
    const json::Value* v = stored.find(key);
    if (!v) return std::nullopt;
    return _whole(*v);
  };
  const auto w = member("w"), h = member("h"), x = member("x"), y = member("y");
  if (!w || !h || !x || !y) return std::nullopt;
  if (*w < MIN_SIZE.width || *h < MIN_SIZE.height) return std::nullopt;
  const Rect asked{*x, *y, *w, *h};
  const Rect r = _fit(_work_area(screens, asked), asked);
  const json::Value* max = stored.find("maximized");
  return Box{r.x, r.y, r.w, r.h, max && _truth(*max)};
}

json::Object _box_record(const Placement& p) {
  json::Object o;
  o["x"] = p.normal.x;
  o["y"] = p.normal.y;
  o["w"] = p.normal.w;
  o["h"] = p.normal.h;
  // A minimised window comes back restored: only a window maximised when it closed reopens so.
  o["maximized"] = p.maximized && !p.iconic;
  return o;
}

// ---- colours --------------------------------------------------------------------------------

const BarColours& _bar(std::string_view mode) noexcept {
  for (const auto& [name, colours] : BARS)
    if (name == mode) return colours;
  return BARS[0].second;
}

std::uint32_t _colorref(std::string_view hex_colour) {
  while (!hex_colour.empty() && hex_colour.front() == '#') hex_colour.remove_prefix(1);
  if (hex_colour.size() < 6) throw std::invalid_argument("a colour needs six hexadecimal digits");
  std::uint32_t parts[3];
  for (int i = 0; i < 3; ++i) {
    const char* b = hex_colour.data() + 2 * i;
    auto [end, ec] = std::from_chars(b, b + 2, parts[i], 16);
    if (ec != std::errc() || end != b + 2) throw std::invalid_argument("not a hexadecimal colour");
  }
  return (parts[2] << 16) | (parts[1] << 8) | parts[0];
}

const char* _background(std::string_view theme) noexcept { return theme == "light" ? "#ffffff" : "#0c0f15"; }

// ---- the bridge -----------------------------------------------------------------------------

int _gdk_edge(int edge) noexcept {
  // GdkWindowEdge: NORTH_WEST 0, NORTH 1, NORTH_EAST 2, WEST 3, EAST 4, SOUTH_WEST 5, SOUTH 6,
  // SOUTH_EAST 7 (the module checks these against GDK's own header).
  static constexpr int table[9] = {-1, 3, 4, 1, 0, 2, 6, 5, 7};
  return edge >= 1 && edge <= 8 ? table[edge] : -1;
}

void Controls::drag() {
  if (hwnd.load() != 0) ops_->begin_move();
}

void Controls::resize(const json::Value& edge) {
  const std::optional<int> e = _whole(edge);
  if (!e || edge.is_bool()) return;
  if (hwnd.load() != 0 && *e >= 1 && *e <= 8) ops_->begin_resize(_gdk_edge(*e));
}

void Controls::command(const std::string& what) {
  if (hwnd.load() == 0) return;
  if (what == "min") {
    ops_->minimize();
  } else if (what == "max") {
    if (ops_->is_maximized())
      ops_->unmaximize();
    else
      ops_->maximize();
  } else if (what == "close") {
    ops_->close();
  }
}

bool Controls::maximized() { return hwnd.load() != 0 && ops_->is_maximized(); }

json::Value _dispatch(Controls& controls, const json::Value& message) noexcept {
  try {
    if (!message.is_object()) return nullptr;
    const json::Value* op = message.get("op");
    if (!op || !op->is_string()) return nullptr;
    const std::string& name = op->as_string();
    if (name == "drag") {
      controls.drag();
    } else if (name == "resize") {
      const json::Value* edge = message.get("edge");
      controls.resize(edge ? *edge : json::Value());
    } else if (name == "command") {
      const json::Value* what = message.get("what");
      controls.command(what && what->is_string() ? what->as_string() : std::string());
    } else if (name == "maximized") {
      return controls.maximized();
    }
  } catch (...) {
  }
  return nullptr;
}

std::string _bridge_script(const std::string& handler) {
  // The page calls without waiting; only maximized() gives an answer (a promise here).
  return "(function(){\n"
         "  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers['" +
         handler +
         "'];\n"
         "  if (!h) return;\n"
         "  function post(m) { try { return h.postMessage(m); } catch (e) { return undefined; } }\n"
         "  Object.defineProperty(window, '" +
         std::string(BRIDGE_GLOBAL) +
         "', { value: Object.freeze({\n"
         "    drag: function () { post({ op: 'drag' }); },\n"
         "    resize: function (edge) { post({ op: 'resize', edge: edge }); },\n"
         "    command: function (what) { post({ op: 'command', what: String(what) }); },\n"
         "    maximized: function () { return post({ op: 'maximized' }); }\n"
         "  }) });\n"
         "})();\n";
}

std::string _state_script(bool zoomed) {
  return std::string("window.__windowState && window.__windowState(") + (zoomed ? "true" : "false") + ")";
}

// ---- finding our window ---------------------------------------------------------------------

std::int64_t _largest(const std::vector<std::pair<std::int64_t, std::int64_t>>& found) noexcept {
  if (found.empty()) return 0;
  auto best = found.front();
  for (const auto& f : found)
    if (f > best) best = f;
  return best.second;
}

bool has_dotnet() noexcept { return false; }

}  // namespace pelorin::window
