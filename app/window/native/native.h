/* The seam between the program and its native-window module (libpelorin_window.so), a GTK 3 +
 * WebKitGTK 4.1 window loaded at run time with dlopen, so that the program starts and runs where
 * those libraries are absent. Plain C: the module and the program share no C++ types.
 *
 * The module holds no rules of its own: it makes the window, runs the GTK main loop and reports
 * what happens through the host's callbacks; every decision (placement, the bridge's commands,
 * the time limit, the note of a failure) is the program's.
 *
 * Threads: GTK is not thread-safe. Functions marked "main" must be called on the thread that
 * called pw_open (the program's main thread); the callbacks arrive on that thread too. Functions
 * marked "any" may be called from any thread: they read atomic state or hand their work to the
 * main loop. A pw_window is never freed, so a late call from another thread finds it marked gone
 * instead of freed memory. */
#ifndef PELORIN_WINDOW_NATIVE_H
#define PELORIN_WINDOW_NATIVE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bumped whenever any struct or signature below changes; the program refuses another number. */
#define PW_ABI 1

typedef struct pw_rect {
  int x, y, w, h;
} pw_rect;

typedef struct pw_monitor {
  pw_rect geometry; /* the whole monitor, in desktop pixels */
  pw_rect work;     /* without panels and docks, as the window manager reports it */
} pw_monitor;

typedef struct pw_placement {
  pw_rect normal; /* the last rectangle the window had while neither maximised nor minimised */
  int maximized;
  int iconic;
} pw_placement;

typedef struct pw_window pw_window;

typedef struct pw_host {
  void* ctx;
  /* main: once, when the window is on the screen; xid is its X11 window id (0 on other backends) */
  void (*shown)(void* ctx, pw_window* w, int64_t xid);
  /* main: the window is about to close (asked to by the person or by pw_close), still valid */
  void (*closing)(void* ctx, pw_window* w);
  /* main: the page finished loading without failing */
  void (*loaded)(void* ctx, pw_window* w);
  /* main: a message the page posted to the bridge, as JSON text; answers the reply as JSON text
   * (static storage or NULL for null) */
  const char* (*message)(void* ctx, pw_window* w, const char* json);
  /* main: an http or https link that leaves the page, for the default browser */
  void (*open_outside)(void* ctx, const char* url);
} pw_host;

typedef struct pw_options {
  const char* url;
  const char* title;
  const char* profile_dir;   /* the web view's kept storage */
  const char* icon;          /* an image file, or NULL */
  const char* background;    /* "#rrggbb": what shows before the page paints */
  const char* bridge_name;   /* the script message handler's name */
  const char* bridge_script; /* run in the page's top frame before its own scripts */
  const char* origin;        /* "http://127.0.0.1:port": navigation elsewhere leaves the window */
  int has_position;
  int x, y, width, height;
  int maximized;
  int min_width, min_height;
} pw_options;

/* The module's functions, looked up by name after dlopen. */
typedef int (*pw_abi_fn)(void);                                                   /* any */
typedef int (*pw_open_fn)(char* err, size_t cap);                                 /* main */
typedef int (*pw_monitors_fn)(pw_monitor* out, int cap);                          /* main */
typedef pw_window* (*pw_make_fn)(const pw_options* opts, const pw_host* host, char* err, size_t cap); /* main */
typedef int (*pw_run_fn)(pw_window* w, char* err, size_t cap);                    /* main */
typedef void (*pw_destroy_fn)(pw_window* w);                                      /* any */
typedef int (*pw_eval_fn)(pw_window* w, const char* script);                      /* any */
typedef void (*pw_paint_fn)(pw_window* w, int dark);                              /* any */
typedef int (*pw_maximized_fn)(pw_window* w);                                     /* any */
typedef int (*pw_shape_fn)(pw_window* w, int64_t* xid, int64_t* area);           /* any */
typedef void (*pw_act_fn)(pw_window* w);                                          /* main */
typedef void (*pw_resize_fn)(pw_window* w, int gdk_edge);                         /* main */
typedef int (*pw_placement_fn)(pw_window* w, pw_placement* out);                  /* main */

#ifdef __cplusplus
}
#endif

#endif
