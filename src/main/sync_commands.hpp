#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>

#include "common/app_handle.hpp"
#include "common/debug_settings.hpp"
#include "common/result.hpp"
#include "main/pending_db_warning.hpp"
#include "path_util/allowed_paths.hpp"

// The synchronous commands of the shell itself. All run on the main thread and stay short.
namespace commands {

nlohmann::ordered_json get_debug_settings(const DebugSettings& settings);

// The warning or null; the same value on every call of the run.
nlohmann::ordered_json get_pending_db_warning(const PendingDbWarning& pending);

Result<void> mark_desktop_database_initialized(const AppHandle& app);

// The path's checks answer `done` at once when one fails; otherwise the file manager's request answers it
// later (main thread both ways).
void reveal_in_finder(const std::string& path, const AllowedPaths& allowed, AppHandle& app, AppHandle::RevealDone done);

// Writes "[frontend-decode] <message>" to `log` only when the trace is on; long messages are cut to
// 4096 bytes on a character boundary.
void log_frontend_decode_event(const DebugSettings& settings, const std::string& message, std::ostream& log);

// The longest prefix of `text` of at most `max_bytes` that does not split a UTF-8 character.
std::string utf8_prefix(const std::string& text, std::size_t max_bytes);

}  // namespace commands
