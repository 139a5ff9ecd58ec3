#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

// The page's alert, confirm and prompt as the program's own dialogs: GTK message dialogs titled
// with the product name, modal and transient for the main window, with the page's text and the
// page's answer. The web view's own dialogs would be titled after the page's address. Main thread.
namespace script_dialogs {

// Answers the view's "script-dialog" signal for as long as the view lives; `parent` must outlive
// the view's dialogs (the main window, which holds the view).
void attach(WebKitWebView* view, GtkWindow* parent, const std::string& title);

// Whether one of the page's dialogs is open: the page's thread then waits for the user's answer and
// cannot answer anything else.
bool any_open();

}  // namespace script_dialogs
