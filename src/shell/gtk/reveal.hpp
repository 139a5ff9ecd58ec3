#pragma once

#include <filesystem>
#include <functional>

#include "common/result.hpp"

// Shows a path in the desktop's file manager: a file selected in its folder, a folder opened.
// Through the file manager's D-Bus interface when one answers, else the default handler of the
// folder (never the file itself, never through a shell). Main thread; never waits: the answer
// comes later, on the main thread, once the file manager has replied or the fallback is known.
namespace reveal {

using Done = std::function<void(Result<void>)>;

void show_in_file_manager(const std::filesystem::path& canonical, bool is_directory, Done done);

}  // namespace reveal
