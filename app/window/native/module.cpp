// The native-window module: a GTK 3 window without decorations holding a WebKitWebView, the
// script bridge as a script message handler, moves and resizes handed to the window manager,
// monitors from GDK. Built as libpelorin_window.so and loaded by the program at run time; it
// keeps no rules of its own (see native.h).
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "window/native/native.h"

// The program hands us GdkWindowEdge numbers from its own table; they must be GDK's.
static_assert(GDK_WINDOW_EDGE_NORTH_WEST == 0 && GDK_WINDOW_EDGE_NORTH == 1 && GDK_WINDOW_EDGE_NORTH_EAST == 2 &&
              GDK_WINDOW_EDGE_WEST == 3 && GDK_WINDOW_EDGE_EAST == 4 && GDK_WINDOW_EDGE_SOUTH_WEST == 5 &&
              GDK_WINDOW_EDGE_SOUTH == 6 && GDK_WINDOW_EDGE_SOUTH_EAST == 7);

// One window, and the data pointer of the signal handlers below. Once gone is set the widgets
// behind window and view are destroyed, so code that touches them checks gone first.
struct pw_window {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  pw_host host{};
  std::string origin;
  std::string handler;
  // Written on the main thread, read from any.
  std::atomic<bool> gone{false};
  // An int because pw_maximized returns it as it is, beside -1 for a window that has gone.
  std::atomic<int> maximized{0};
  std::atomic<bool> visible{false};
  // 0 until the first map; see on_map for what it holds on a display that is not X11.
  std::atomic<int64_t> xid{0};
  std::atomic<int64_t> area{0};
  // Main thread only.
  pw_rect normal{};
  // The last state on_state was told of. note_geometry and pw_get_placement read it.
  GdkWindowState state = GdkWindowState(0);
  // Set at the first map and never cleared, unlike visible, which follows each map and unmap.
  bool shown = false;
  bool load_failed = false;
  // Counts reloads over the window's whole life; a page that loads well does not set it back.
  int revived = 0;
};

namespace {

// Text too long for the buffer is cut to cap - 1 characters and still terminated. A caller that
// passes no buffer gets no message.
void put(char* err, size_t cap, const std::string& text) {
  if (!err || cap == 0) return;
  std::snprintf(err, cap, "%s", text.c_str());
}

bool starts_with(const char* s, const char* prefix) { return s && std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// A bare prefix test would take port 8080 for port 80, so the character after the origin must end
// it: there it is '8', and the address is refused. An empty origin matches nothing.
bool same_origin(const pw_window* w, const char* uri) {
  if (!uri || w->origin.empty()) return false;
  const size_t n = w->origin.size();
  if (std::strncmp(uri, w->origin.c_str(), n) != 0) return false;
  const char next = uri[n];
  return next == '\0' || next == '/' || next == '?' || next == '#';
}

// States in which the current rectangle is not the one to restore the window to.
constexpr int NOT_NORMAL = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED |
                           GDK_WINDOW_STATE_TILED | GDK_WINDOW_STATE_WITHDRAWN;

// Refreshes area each time, but normal only for a shown window in its ordinary state, so
// maximising or tiling leaves the last ordinary rectangle in place.
void note_geometry(pw_window* w) {
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  // Widened before the multiplication, so the product is not limited to the range of int.
  w->area = int64_t(width) * height;
  if ((w->state & NOT_NORMAL) == 0 && w->shown) w->normal = pw_rect{x, y, width, height};
}

// ---- window signals ---------------------------------------------------------------------------

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<pw_window*>(data);
  // The host is called while the window still exists, so it can still ask for the placement.
  // Returning FALSE then lets GTK go on to destroy the window, which leads to on_destroy.
  if (w->host.closing) w->host.closing(w->host.ctx, w);
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<pw_window*>(data);
  // Set before the loop is told to quit, so later calls and jobs still queued see that the widgets
  // are no longer to be touched. Quitting the loop is what makes pw_run return.
  w->gone = true;
  w->visible = false;
  gtk_main_quit();
}

gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* w = static_cast<pw_window*>(data);
  w->visible = true;
  // A window is mapped again after being hidden; the host hears only of the first time.
  if (w->shown) return FALSE;
  // Must come before note_geometry, which records no normal rectangle until shown is set.
  w->shown = true;
  // Without an X11 window the address of the pw_window serves as the id, which is unique since the
  // struct is never freed.
  int64_t id = reinterpret_cast<intptr_t>(w);
#ifdef GDK_WINDOWING_X11
  GdkWindow* gw = gtk_widget_get_window(widget);
  if (gw && GDK_IS_X11_WINDOW(gw)) id = int64_t(gdk_x11_window_get_xid(gw));
#endif
  w->xid = id;
  if ((w->state & NOT_NORMAL) == 0) note_geometry(w);
  if (w->host.shown) w->host.shown(w->host.ctx, w, id);
  return FALSE;
}

gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<pw_window*>(data)->visible = false;
  return FALSE;
}

// Runs for moves and resizes alike. FALSE lets GTK do its own handling of the event as well.
gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  note_geometry(static_cast<pw_window*>(data));
  return FALSE;
}

gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  auto* w = static_cast<pw_window*>(data);
  w->state = e->new_window_state;
  // A copy of one bit of state for pw_maximized, which may be asked from other threads while state
  // belongs to the main thread.
  w->maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) ? 1 : 0;
  return FALSE;
}

// ---- web view signals -------------------------------------------------------------------------

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<pw_window*>(data);
  if (event == WEBKIT_LOAD_STARTED) w->load_failed = false;
  // WebKit reports a load as finished after a failure too, so the flag set by on_load_failed keeps
  // a failed load from being announced as loaded. Each new start clears it.
  if (event == WEBKIT_LOAD_FINISHED && !w->load_failed && w->host.loaded) w->host.loaded(w->host.ctx, w);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
  static_cast<pw_window*>(data)->load_failed = true;
  return FALSE;
}

// A page whose web process died leaves an empty window with no title bar to close it by: load it
// again, a few times at most.
void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<pw_window*>(data);
  // A process ended on request is not brought back. With the limit of 3, the fourth crash leaves
  // the view as it is, so a page that crashes on every load cannot reload for ever.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || w->revived >= 3) return;
  ++w->revived;
  webkit_web_view_reload(view);
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // no browser menu: the page has its own
}

// Returning FALSE leaves the choice to WebKit's default; TRUE says the decision was made here.
// Response decisions take the first way.
gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<pw_window*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  // The cast holds only for the two navigation types, so the test of type above must stay in front
  // of it.
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool web = starts_with(uri, "http://") || starts_with(uri, "https://");
  // A request for a new window skips this block, so even an address of our own origin goes outside
  // instead of opening here.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // Must come before the next test, which lets through whatever is not http or https and would
    // therefore admit file addresses.
    if (starts_with(uri, "file:")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (!web || same_origin(w, uri)) return FALSE;  // our own page, about:, data:, blob:
  }
  // A link leaving the page (or asking for a new window) goes to the default browser when the
  // person followed it; a page cannot send itself elsewhere on its own.
  if (web && (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || webkit_navigation_action_is_user_gesture(action) ||
              webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)) {
    if (w->host.open_outside) w->host.open_outside(w->host.ctx, uri);
  }
  // Reached by whatever was not let through above, whether or not the browser was asked: the view
  // itself stays on its page.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_bridge(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<pw_window*>(data);
  const char* answer = nullptr;
  // Only our own page speaks to the window.
  if (same_origin(w, webkit_web_view_get_uri(w->view)) && w->host.message) {
    // A value with no JSON form, such as undefined, gives no text and is passed on as "null".
    char* text = jsc_value_to_json(value, 0);
    // The answer stays the host's: it is not freed here, and it must remain valid until it has
    // been parsed below.
    answer = w->host.message(w->host.ctx, w, text ? text : "null");
    g_free(text);
  }
  // Every message gets a reply, JSON null when the sender was refused or the host had no answer;
  // without one the page's promise would stay pending. An answer that yields no value is replaced
  // by null as well.
  JSCValue* out = jsc_value_new_from_json(jsc_value_get_context(value), answer ? answer : "null");
  if (!out) out = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, out);
  g_object_unref(out);
  return TRUE;
}

// ---- work handed to the main loop -------------------------------------------------------------

struct Job {
  // Stays valid however long the job waits, because a pw_window is never freed. The function that
  // runs the job deletes it.
  pw_window* w;
  // The script for run_eval, copied so that the caller's buffer may go at once; empty for the
  // other jobs.
  std::string text;
  // For run_paint, nonzero means dark; the other jobs pass 0.
  int flag;
};

// Checks gone again when it runs, since the person may have closed the window while the job
// waited, or pw_destroy may have been called twice. Destroying runs on_destroy, which ends the
// main loop.
gboolean run_destroy(gpointer data) {
  auto* job = static_cast<Job*>(data);
  if (!job->w->gone.load()) gtk_widget_destroy(job->w->window);
  delete job;
  return G_SOURCE_REMOVE;
}

// No callback is given, so the script's result and its errors are dropped. G_SOURCE_REMOVE makes
// the job run once; a second run would use the deleted job.
gboolean run_eval(gpointer data) {
  auto* job = static_cast<Job*>(data);
  if (!job->w->gone.load())
    webkit_web_view_evaluate_javascript(job->w->view, job->text.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  delete job;
  return G_SOURCE_REMOVE;
}

gboolean run_paint(gpointer data) {
  auto* job = static_cast<Job*>(data);
  pw_window* w = job->w;
  if (!w->gone.load()) {
    // A setting of the whole process, not of this window.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", job->flag ? TRUE : FALSE, nullptr);
#ifdef GDK_WINDOWING_X11
    GdkWindow* gw = gtk_widget_get_window(w->window);
    // _GTK_THEME_VARIANT: the window managers that draw captions take dark or light from it.
    if (gw && GDK_IS_X11_WINDOW(gw)) gdk_x11_window_set_theme_variant(gw, const_cast<char*>(job->flag ? "dark" : "light"));
#endif
  }
  delete job;
  return G_SOURCE_REMOVE;
}

// Adding an idle source is allowed from any thread, and the function then runs on the thread of
// the main loop. Default priority puts it ahead of ordinary idle work. There is no destroy notify,
// so a job is freed only by running.
void later(GSourceFunc fn, Job* job) { g_idle_add_full(G_PRIORITY_DEFAULT, fn, job, nullptr); }

// The pointer now: a move or resize starts where the person pressed, and only while the button
// is still down (a click released before the page's message arrived starts nothing).
bool pointer_down(pw_window* w, int* x, int* y) {
  GdkDisplay* display = gtk_widget_get_display(w->window);
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  GdkWindow* gw = gtk_widget_get_window(w->window);
  if (!pointer || !gw) return false;
  // Gives root window coordinates, which are what the begin-drag calls of GTK expect.
  gdk_device_get_position(pointer, nullptr, x, y);
  GdkModifierType mask = GdkModifierType(0);
  gdk_device_get_state(pointer, gw, nullptr, &mask);
  return (mask & GDK_BUTTON1_MASK) != 0;
}

// A display may name no primary monitor, and then the first one is used. With no display or no
// monitor the rectangle is all zeros.
GdkRectangle first_work_area() {
  GdkRectangle r{0, 0, 0, 0};
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return r;
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  if (m) gdk_monitor_get_workarea(m, &r);
  return r;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int pw_abi(void) { return PW_ABI; }

__attribute__((visibility("default"))) int pw_open(char* err, size_t cap) {
  // Our numbers are written without locale; GTK must not switch the process's locale.
  gtk_disable_setlocale();
  // Unlike gtk_init, this returns FALSE without a usable display instead of ending the program, so
  // the caller gets a message.
  if (!gtk_init_check(nullptr, nullptr)) {
    put(err, cap, "GTK could not open the display");
    return 0;
  }
  return 1;
}

// Returns how many entries were written, at most cap, not how many monitors exist. Before pw_open
// has opened a display the answer is 0.
__attribute__((visibility("default"))) int pw_monitors(pw_monitor* out, int cap) {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return 0;
  const int n = gdk_display_get_n_monitors(d);
  int k = 0;
  // k moves on only for a monitor that was found, so out has no gaps.
  for (int i = 0; i < n && k < cap; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    if (!m) continue;
    GdkRectangle g, wa;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &wa);
    out[k++] = pw_monitor{{g.x, g.y, g.width, g.height}, {wa.x, wa.y, wa.width, wa.height}};
  }
  return k;
}

// Builds the window and starts loading the page, but shows nothing: that is left to pw_run. It
// needs a successful pw_open first and belongs on the thread that will run the main loop. On
// failure it returns null with the reason in err.
__attribute__((visibility("default"))) pw_window* pw_make(const pw_options* opts, const pw_host* host, char* err,
                                                          size_t cap) {
  if (!opts || !host || !opts->url) {
    put(err, cap, "no address to show");
    return nullptr;
  }
  auto* w = new pw_window;  // never freed: other threads may still ask after the window has gone
  // The table is copied, so the caller's struct may go, but its ctx and functions are used for as
  // long as the window lives.
  w->host = *host;
  // Without an origin same_origin matches nothing: the bridge answers null, and on_policy refuses
  // http and https pages.
  w->origin = opts->origin ? opts->origin : "";
  w->handler = opts->bridge_name ? opts->bridge_name : "pelorin";

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", opts->profile_dir, "base-cache-directory",
      (std::string(opts->profile_dir ? opts->profile_dir : "") + "/cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Registered before the page is loaded, so the handler is there when the first script looks for
  // it.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, w->handler.c_str(), nullptr)) {
    put(err, cap, "the script bridge could not be registered");
    return nullptr;
  }
  // The part after "::" limits the signal to messages sent to this handler's name.
  g_signal_connect(content, ("script-message-with-reply-received::" + w->handler).c_str(), G_CALLBACK(on_bridge), w);
  // Injected before the page's own scripts run, and into the top frame only, so embedded frames do
  // not get it.
  if (opts->bridge_script) {
    WebKitUserScript* script =
        webkit_user_script_new(opts->bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  w->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  // The view holds its own references to both by now.
  g_object_unref(context);
  g_object_unref(content);
  if (!w->view) {
    put(err, cap, "the web view could not be made");
    return nullptr;
  }
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  g_object_set(settings, "enable-developer-extras", FALSE, "allow-file-access-from-file-urls", FALSE,
               "allow-universal-access-from-file-urls", FALSE, "javascript-can-open-windows-automatically", FALSE,
               "enable-back-forward-navigation-gestures", FALSE, nullptr);
  GdkRGBA bg{};
  // A colour that is missing or does not parse leaves WebKit's default background.
  if (opts->background && gdk_rgba_parse(&bg, opts->background)) webkit_web_view_set_background_color(w->view, &bg);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!w->window) {
    put(err, cap, "the window could not be made");
    return nullptr;
  }
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, opts->title ? opts->title : "Pelorin");
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_default_size(win, opts->width, opts->height);
  GdkGeometry hints{};
  hints.min_width = opts->min_width;
  hints.min_height = opts->min_height;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  int x = opts->x, y = opts->y;
  if (!opts->has_position) {
    // The restored rectangle of a window opened maximised: centred in the first work area.
    const GdkRectangle a = first_work_area();
    // In a work area of 1920 by 1050 at (0, 30), a window of 1200 by 800 lands at x = 360 and y =
    // 30 + 125 = 155.
    x = a.x + (a.width - opts->width) / 2;
    y = a.y + (a.height - opts->height) / 2;
    // A window larger than the area would start outside it: 1200 wide in 1000 gives -100. It is
    // moved back so that its top left corner can be seen.
    if (x < a.x) x = a.x;
    if (y < a.y) y = a.y;
  }
  gtk_window_move(win, x, y);
  // Set by hand because note_geometry records nothing before the first map, and a window opened
  // maximised would otherwise have no rectangle to restore.
  w->normal = pw_rect{x, y, opts->width, opts->height};
  w->area = int64_t(opts->width) * opts->height;
  if (opts->maximized) gtk_window_maximize(win);
  if (opts->icon) gtk_window_set_icon_from_file(win, opts->icon, nullptr);

  // Connected before the load starts and before the window is shown, so the first load and the
  // first map are not missed.
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
  g_signal_connect(w->window, "map-event", G_CALLBACK(on_map), w);
  g_signal_connect(w->window, "unmap-event", G_CALLBACK(on_unmap), w);
  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w);
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_state), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load), w);
  g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), w);
  g_signal_connect(w->view, "context-menu", G_CALLBACK(on_context_menu), w);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_terminated), w);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_policy), w);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  webkit_web_view_load_uri(w->view, opts->url);
  return w;
}

// Blocks until the window is destroyed, as on_destroy ends the loop. A return of 1 means it ran
// and was closed; 0 means there was no window left to run.
__attribute__((visibility("default"))) int pw_run(pw_window* w, char* err, size_t cap) {
  if (!w || w->gone.load()) {
    put(err, cap, "the window has gone");
    return 0;
  }
  gtk_widget_show_all(w->window);
  gtk_main();
  return 1;
}

// Only queues the work, so other threads may call it; run_destroy copes with a window that has
// gone by then.
__attribute__((visibility("default"))) void pw_destroy(pw_window* w) {
  if (w) later(run_destroy, new Job{w, {}, 0});
}

// 1 means the script was queued, not that it ran: the window may still go before its turn.
__attribute__((visibility("default"))) int pw_eval(pw_window* w, const char* script) {
  if (!w || w->gone.load()) return 0;
  later(run_eval, new Job{w, script ? script : "", 0});
  return 1;
}

__attribute__((visibility("default"))) void pw_paint(pw_window* w, int dark) {
  if (w && !w->gone.load()) later(run_paint, new Job{w, {}, dark});
}

__attribute__((visibility("default"))) int pw_maximized(pw_window* w) {
  if (!w || w->gone.load()) return -1;
  return w->maximized.load();
}

// Returns 1 when mapped, 0 when hidden and -1 when gone, in which case xid and area are left
// unwritten. Either pointer may be null.
__attribute__((visibility("default"))) int pw_shape(pw_window* w, int64_t* xid, int64_t* area) {
  if (!w || w->gone.load()) return -1;
  if (xid) *xid = w->xid.load();
  if (area) *area = w->area.load();
  return w->visible.load() ? 1 : 0;
}

// Calls GTK directly instead of through later, so it belongs on the main thread, as do the window
// calls below.
__attribute__((visibility("default"))) void pw_begin_move(pw_window* w) {
  int x = 0, y = 0;
  if (w && !w->gone.load() && pointer_down(w, &x, &y))
    gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, gtk_get_current_event_time());
}

// The edge is a GdkWindowEdge number; one outside 0 to 7 is ignored before the cast.
__attribute__((visibility("default"))) void pw_begin_resize(pw_window* w, int gdk_edge) {
  int x = 0, y = 0;
  if (w && !w->gone.load() && gdk_edge >= 0 && gdk_edge <= 7 && pointer_down(w, &x, &y))
    gtk_window_begin_resize_drag(GTK_WINDOW(w->window), GdkWindowEdge(gdk_edge), 1, x, y,
                                 gtk_get_current_event_time());
}

// Only a request to the window manager; state changes when on_state hears of it.
__attribute__((visibility("default"))) void pw_minimize(pw_window* w) {
  if (w && !w->gone.load()) gtk_window_iconify(GTK_WINDOW(w->window));
}

__attribute__((visibility("default"))) void pw_maximize(pw_window* w) {
  if (w && !w->gone.load()) gtk_window_maximize(GTK_WINDOW(w->window));
}

__attribute__((visibility("default"))) void pw_unmaximize(pw_window* w) {
  if (w && !w->gone.load()) gtk_window_unmaximize(GTK_WINDOW(w->window));
}

__attribute__((visibility("default"))) void pw_close(pw_window* w) {
  // As if the person closed it: the delete event runs first, and the placement is saved there.
  if (w && !w->gone.load()) gtk_window_close(GTK_WINDOW(w->window));
}

// For a maximised or minimised window normal is the rectangle to go back to, not the present one,
// and the two flags tell which case it is.
__attribute__((visibility("default"))) int pw_get_placement(pw_window* w, pw_placement* out) {
  if (!w || w->gone.load() || !out) return 0;
  note_geometry(w);
  out->normal = w->normal;
  out->maximized = (w->state & GDK_WINDOW_STATE_MAXIMIZED) ? 1 : 0;
  out->iconic = (w->state & GDK_WINDOW_STATE_ICONIFIED) ? 1 : 0;
  return 1;
}

}  // extern "C"
