/*
 * Builds and runs the GTK dialogs the dialog plugin asks for: file choosers for open, folder and
 * save, and message dialogs with one or two buttons. Every option is read through Args, and a
 * missing or wrongly typed option falls back to a default. Each dialog runs in gtk_dialog_run and
 * is destroyed before its result is returned, so no widget outlives the call.
 */
#include "shell/gtk/dialogs.hpp"

#include "common/args.hpp"

namespace dialogs {

namespace {

// A dialog's options are all optional, and one of the wrong type is left at its default.
std::string str(const nlohmann::json& o, const char* key, const std::string& fallback = {}) {
  return Args("dialog", o).get_if<std::string>(key).value_or(fallback);
}

bool boolean(const nlohmann::json& o, const char* key) { return Args("dialog", o).get_if<bool>(key).value_or(false); }

// Each object in "filters" becomes one named filter, and other entries are skipped. Example:
// {"name":"Images","extensions":["png","jpg"]} adds "*.png" and "*.jpg" under "Images"; without a
// name the filter is called "Files".
void add_filters(GtkFileChooser* chooser, const nlohmann::json& options) {
  auto filters = Args("dialog", options).get_if<nlohmann::json>("filters");
  if (!filters || !filters->is_array()) return;
  for (const auto& f : *filters) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, str(f, "name", "Files").c_str());
    if (f.contains("extensions") && f["extensions"].is_array()) {
      for (const auto& e : f["extensions"]) {
        if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

Result<Picked> run_chooser(GtkWindow* parent, const nlohmann::json& options, GtkFileChooserAction action,
                           const char* accept) {
  Picked picked;
  // Marks folder picks so the caller can grant everything below them.
  picked.directories = action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  const char* fallback_title = action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "Select Folder"
                               : action == GTK_FILE_CHOOSER_ACTION_SAVE        ? "Save File"
                                                                               : "Open File";
  auto title = str(options, "title", fallback_title);
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL, accept,
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // Multiple selection is never offered when saving, whatever the options say.
  gtk_file_chooser_set_select_multiple(chooser, boolean(options, "multiple") && action != GTK_FILE_CHOOSER_ACTION_SAVE);
  auto default_path = str(options, "defaultPath");
  if (!default_path.empty()) {
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      // Suggests the last component as the file name. Example: "/home/u/report.pdf" gives
      // "report.pdf", and a path with no "/" is used whole, since npos+1 wraps to 0.
      gtk_file_chooser_set_current_name(chooser, default_path.substr(default_path.find_last_of('/') + 1).c_str());
    }
    // The start folder changes only when defaultPath is an existing directory; a file path leaves
    // it where GTK puts it.
    if (g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(chooser, default_path.c_str());
  }
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  add_filters(chooser, options);
  // Cancelling or closing leaves paths empty, and that still counts as success.
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* it = files; it; it = it->next) {
      // Each name is copied into a std::string before GTK's buffer is freed.
      picked.paths.emplace_back(static_cast<char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(files);
  }
  gtk_widget_destroy(dialog);
  return picked;
}

}  // namespace

Result<Picked> open(GtkWindow* parent, const nlohmann::json& options) {
  bool folders = boolean(options, "directory");
  return run_chooser(parent, options, folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                     folders ? "_Select" : "_Open");
}

Result<Picked> save(GtkWindow* parent, const nlohmann::json& options) {
  return run_chooser(parent, options, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save");
}

// "error" and "warning" choose their icon. Any other kind gives info for "message" and question
// for "ask" and "confirm".
bool message(GtkWindow* parent, const std::string& command, const nlohmann::json& args) {
  auto kind = str(args, "kind", "info");
  GtkMessageType type = kind == "error"        ? GTK_MESSAGE_ERROR
                        : kind == "warning"    ? GTK_MESSAGE_WARNING
                        : command == "message" ? GTK_MESSAGE_INFO
                                               : GTK_MESSAGE_QUESTION;
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", str(args, "message").c_str());
  auto title = str(args, "title");
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  if (command == "message") {
    gtk_dialog_add_button(GTK_DIALOG(dialog), str(args, "okButtonLabel", "OK").c_str(), GTK_RESPONSE_OK);
  } else {
    bool ask = command == "ask";
    gtk_dialog_add_button(GTK_DIALOG(dialog), str(args, "cancelButtonLabel", ask ? "No" : "Cancel").c_str(),
                          GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), str(args, "okButtonLabel", ask ? "Yes" : "OK").c_str(), GTK_RESPONSE_OK);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  // Closing the dialog, or any answer other than OK, gives false.
  bool ok = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK;
  gtk_widget_destroy(dialog);
  return ok;
}

}  // namespace dialogs
