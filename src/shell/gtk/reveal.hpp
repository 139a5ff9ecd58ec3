#pragma once

#include <filesystem>

#include "common/result.hpp"

// Shows a path in the desktop's file manager: a file selected in its folder, a folder opened.
// Through the file manager's D-Bus interface when one answers, else the default handler of the
// folder (never the file itself, never through a shell). Fails when neither could show it. Main
// thread; waits at most a few seconds for the file manager's answer.
namespace reveal {

Result<void> show_in_file_manager(const std::filesystem::path& canonical, bool is_directory);

}  // namespace reveal
