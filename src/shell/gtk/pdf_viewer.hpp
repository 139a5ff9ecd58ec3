#pragma once

#include <webkit2/webkit2.h>

namespace pdf_viewer {

// Turns off the web view's own PDF viewer, which runs the scripts a document carries inside the
// page's process (an open action that never ends froze the whole window). The page draws PDF
// reports itself, without their scripts; with the built-in viewer off, a PDF that reaches a frame
// anyway is not shown at all. Main thread, before the page loads.
void turn_off_builtin(WebKitSettings* settings);

}  // namespace pdf_viewer
