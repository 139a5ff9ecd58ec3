// The floor under the program's start: a bare GTK window with one WebKit web view that shows a
// blank page, shown once the page has loaded, as the program shows its own. It writes the same
// start-up trace lines as the program (with "--startup-trace"), so that the start-up bench sets
// the two side by side in one run. Quits at once after the window is shown with --quit.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

#include "common/startup_trace.hpp"

namespace {

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer window) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  common::startup_trace("page-loaded");
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present(GTK_WINDOW(window));
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer) {
  static bool traced = false;
  if (!traced) common::startup_trace("window-shown");
  traced = true;
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  common::enable_startup_trace_if_requested(argc, argv);
  common::startup_trace("main");
  if (!gtk_init_check(&argc, &argv)) return 1;
  common::startup_trace("gtk-ready");
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window);
  webkit_web_view_load_html(view, "<!doctype html><html><body></body></html>", "about:blank");
  gtk_main();
  return 0;
}
