/*
 * Tracks one drag at a time over the web view in a DragState owned by the view's object data and
 * freed with the view. The first motion asks for the uri-list, and its arrival emits drag-enter;
 * later motion emits drag-over. A drop asks for the data again, and its arrival grants the paths
 * and emits drag-drop. A leave is delayed by a timer so that a drop right after it can suppress
 * it. A drag whose source is inside this program is refused by every handler.
 */
#include "shell/gtk/drag_drop.hpp"

#include <gtk/gtk.h>

#include "shell/plugins/drop.hpp"

namespace {

// inside is true once the enter has been requested for the current drag. dropping is true from the
// drop until its data arrives. x and y are the last pointer position in widget units. leave_source
// is the pending leave timer, or 0.
struct DragState {
  DragEmit emit;
  DropGrant grant;
  bool inside = false;
  bool dropping = false;
  int x = 0;
  int y = 0;
  guint leave_source = 0;
};

nlohmann::ordered_json position(const DragState& s, GtkWidget* w) {
  // Converts to device pixels, so (10,20) at scale 2 becomes (20,40).
  int scale = gtk_widget_get_scale_factor(w);
  return nlohmann::ordered_json{{"x", s.x * scale}, {"y", s.y * scale}};
}

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// A drag that started inside this program is the page's own: its uri-list is whatever the page's
// script put there, so it must never become a drop (the drop would grant those paths).
bool from_this_program(GdkDragContext* ctx) { return gtk_drag_get_source_widget(ctx) != nullptr; }

gboolean on_motion(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto* s = static_cast<DragState*>(data);
  if (from_this_program(ctx)) {
    // An action of zero tells the source the drop is refused here.
    gdk_drag_status(ctx, static_cast<GdkDragAction>(0), time);
    return TRUE;
  }
  s->x = x;
  s->y = y;
  // Motion cancels a pending leave, so leaving and coming back within 50 ms sends neither a leave
  // nor a second enter.
  if (s->leave_source) {
    g_source_remove(s->leave_source);
    s->leave_source = 0;
  }
  if (!s->inside) {
    s->inside = true;
    s->dropping = false;
    // The enter event carries the paths, so the data is asked for now; it arrives in on_received.
    gtk_drag_get_data(w, ctx, uri_list_atom(), time);
  } else {
    s->emit("runtime://drag-over", nlohmann::ordered_json{{"position", position(*s, w)}});
  }
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_leave(GtkWidget*, GdkDragContext* ctx, guint, gpointer data) {
  auto* s = static_cast<DragState*>(data);
  if (from_this_program(ctx)) return;
  // GTK sends a leave just before a drop; the page hears of a leave only when no drop follows.
  if (s->leave_source) g_source_remove(s->leave_source);
  // When the timer fires after a drop has started, dropping is set and no leave is sent. Either
  // way the drag counts as outside afterwards.
  s->leave_source = g_timeout_add(
      50,
      [](gpointer p) -> gboolean {
        auto* st = static_cast<DragState*>(p);
        st->leave_source = 0;
        if (st->inside && !st->dropping) st->emit("runtime://drag-leave", nlohmann::ordered_json::object());
        st->inside = false;
        return G_SOURCE_REMOVE;
      },
      s);
}

gboolean on_drop(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto* s = static_cast<DragState*>(data);
  if (from_this_program(ctx)) {
    gtk_drag_finish(ctx, FALSE, FALSE, time);
    return TRUE;
  }
  s->x = x;
  s->y = y;
  s->dropping = true;
  gtk_drag_get_data(w, ctx, uri_list_atom(), time);
  return TRUE;
}

void on_received(GtkWidget* w, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint, guint time,
                 gpointer data) {
  auto* s = static_cast<DragState*>(data);
  // Stopping the emission keeps the web view's own handler from receiving the dropped data.
  g_signal_stop_emission_by_name(w, "drag-data-received");
  if (from_this_program(ctx)) return;
  const guchar* raw = gtk_selection_data_get_data(sel);
  gint length = gtk_selection_data_get_length(sel);
  std::string text =
      raw && length > 0 ? std::string(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(length)) : "";
  auto paths = drop::paths_from_uri_list(text);
  if (s->dropping) {
    // The drop event carries the granted, canonical paths. The enter event below carries the raw
    // paths.
    auto granted = s->grant(paths);
    s->emit("runtime://drag-drop", nlohmann::ordered_json{{"paths", granted}, {"position", position(*s, w)}});
    // Marks the drop as accepted, without asking the source to delete anything.
    gtk_drag_finish(ctx, TRUE, FALSE, time);
    s->dropping = false;
    s->inside = false;
  } else {
    s->emit("runtime://drag-enter", nlohmann::ordered_json{{"paths", paths}, {"position", position(*s, w)}});
  }
}

}  // namespace

void attach_drag_drop(WebKitWebView* view, DragEmit emit, DropGrant on_drop_paths) {
  auto* state = new DragState{std::move(emit), std::move(on_drop_paths)};
  g_object_set_data_full(G_OBJECT(view), "quillora-drag-state", state,
                         [](gpointer p) { delete static_cast<DragState*>(p); });
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), state);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), state);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), state);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_received), state);
}
