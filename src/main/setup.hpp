#pragma once

#include <string>

#include "shell/shell.hpp"

// The start-up steps the shell runs on the main thread: the setup step once before anything is
// shown, the page-load step on every page-load event.
Result<void> setup_hook(Shell& shell);
void page_load_hook(Shell& shell, bool finished, const std::string& label);

inline constexpr const char* db_recovery_stopped_title = "Database recovery stopped";
inline constexpr const char* db_recovery_stopped_text =
    "quillora found an unreadable library database but could not preserve it safely. The app will close without "
    "modifying your database or imaging files.";
