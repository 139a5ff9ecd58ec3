#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "shell/shell.hpp"

// The start-up steps the shell runs on the main thread: the setup step once before anything is
// shown, the page-load step on every page-load event.
Result<void> setup_hook(Shell& shell);
void page_load_hook(Shell& shell, bool finished, const std::string& label);

// A main window whose page has not finished loading this long after the setup step is shown all the
// same, without focus.
inline constexpr std::chrono::milliseconds window_fallback_delay{5000};

// How the window fallback waits, on a thread of its own: the real clock unless a value of this type
// is registered before the setup step (the tests end the wait when they choose).
struct WindowFallbackWait {
  std::function<void(std::chrono::milliseconds)> wait;
};

inline constexpr const char* db_recovery_stopped_title = "Database recovery stopped";
inline constexpr const char* db_recovery_stopped_text =
    "quillora found an unreadable library database but could not preserve it safely. The app will close without "
    "modifying your database or imaging files.";
