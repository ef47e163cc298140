// Holds the clipboard for the program: takes the CLIPBOARD selection with the file list
// (text/uri-list, x-special/gnome-copied-files) and, when given, a PNG picture, serves each
// request for them (GTK sends large ones incrementally) and ends when another program takes the
// selection. Prints "ok" once it holds the selection; exits 3 when it could not take it, 2 when
// there is no display.
//   clipholder [--png=<file, read and deleted at once>] -- <absolute path>...
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "desktop/clipfile.hpp"
#include "platform/fs.hpp"

namespace {

enum Target : guint { URI_LIST, GNOME_COPIED, PNG };

struct Held {
  std::string uris, gnome, png;
};

void give(GtkClipboard*, GtkSelectionData* sel, guint info, gpointer data) {
  const Held* h = static_cast<const Held*>(data);
  const std::string& bytes = info == URI_LIST ? h->uris : info == GNOME_COPIED ? h->gnome : h->png;
  gtk_selection_data_set(sel, gtk_selection_data_get_target(sel), 8, reinterpret_cast<const guchar*>(bytes.data()),
                         gint(bytes.size()));
}

void taken_away(GtkClipboard*, gpointer) { gtk_main_quit(); }

}  // namespace

// GTK keeps its caches to the end; under the sanitizer build they are not this program's leaks.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
  // The answer goes out on a descriptor nothing started from here inherits (a bus daemon the
  // toolkit may launch would otherwise hold the caller's pipe open); standard output is /dev/null.
  const int answer = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 2;
  // No accessibility bus: this program shows nothing.
  ::setenv("NO_AT_BRIDGE", "1", 1);
  std::string png_file;
  std::vector<std::string> paths;
  bool rest = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (rest) paths.push_back(a);
    else if (a == "--") rest = true;
    else if (a.rfind("--png=", 0) == 0) png_file = a.substr(6);
  }
  Held held;
  held.uris = pelorin::clipfile::_uri_list_bytes(paths);
  held.gnome = pelorin::clipfile::_gnome_copied_bytes(paths);
  if (!png_file.empty()) {
    pelorin::platform::ReadResult r = pelorin::platform::read_file(png_file);
    pelorin::platform::remove_file(png_file);
    if (!r.err) held.png = std::move(r.bytes);
  }
  if (!gtk_init_check(&argc, &argv)) return 2;
  std::vector<GtkTargetEntry> targets{
      {const_cast<gchar*>("text/uri-list"), 0, URI_LIST},
      {const_cast<gchar*>("x-special/gnome-copied-files"), 0, GNOME_COPIED},
  };
  if (!held.png.empty()) targets.push_back({const_cast<gchar*>("image/png"), 0, PNG});
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!gtk_clipboard_set_with_data(cb, targets.data(), guint(targets.size()), give, taken_away, &held)) return 3;
  if (answer >= 0) {
    (void)!::write(answer, "ok\n", 3);
    // Nobody reads further: the caller has its answer and the pipe may close.
    ::close(answer);
  }
  gtk_main();
  return 0;
}
