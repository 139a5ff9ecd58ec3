#include "shell/gtk/script_dialogs.hpp"

namespace script_dialogs {

namespace {

struct Owner {
  GtkWindow* parent;
  std::string title;
};

// One open dialog: the page waits for its answer, which is given when the dialog closes, however
// it closes (a button, Escape, the window going away).
struct Open {
  WebKitScriptDialog* script;
  GtkWidget* entry;  // the prompt's text field, else null
};

std::size_t open_dialogs = 0;

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* open = static_cast<Open*>(data);
  const bool accepted = response == GTK_RESPONSE_OK;
  switch (webkit_script_dialog_get_dialog_type(open->script)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(open->script, accepted);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // A prompt left without OK answers null to the page: its text is not set.
      if (accepted && open->entry)
        webkit_script_dialog_prompt_set_text(open->script, gtk_entry_get_text(GTK_ENTRY(open->entry)));
      break;
    default:
      break;
  }
  webkit_script_dialog_close(open->script);
  webkit_script_dialog_unref(open->script);
  delete open;
  --open_dialogs;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* script, gpointer data) {
  const auto* owner = static_cast<const Owner*>(data);
  const auto type = webkit_script_dialog_get_dialog_type(script);
  const bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* dialog =
      gtk_message_dialog_new(owner->parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                             webkit_script_dialog_get_message(script));
  gtk_window_set_title(GTK_WINDOW(dialog), owner->title.c_str());
  gtk_window_set_transient_for(GTK_WINDOW(dialog), owner->parent);
  if (!alert) gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  GtkWidget* entry = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(script));
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    gtk_box_pack_end(GTK_BOX(area), entry, FALSE, FALSE, 0);
    gtk_widget_show(entry);
  }
  // Answered when it closes, not in a nested main loop: the program goes on serving the page's
  // other calls and events meanwhile.
  auto* open = new Open{webkit_script_dialog_ref(script), entry};
  ++open_dialogs;
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), open);
  gtk_window_present(GTK_WINDOW(dialog));
  if (entry) gtk_widget_grab_focus(entry);
  return TRUE;
}

}  // namespace

bool any_open() { return open_dialogs > 0; }

void attach(WebKitWebView* view, GtkWindow* parent, const std::string& title) {
  auto* owner = new Owner{parent, title};
  g_signal_connect_data(
      view, "script-dialog", G_CALLBACK(on_script_dialog), owner,
      +[](gpointer data, GClosure*) { delete static_cast<Owner*>(data); }, GConnectFlags(0));
}

}  // namespace script_dialogs
