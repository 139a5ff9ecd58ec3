#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/invoke.hpp"
#include "common/result.hpp"

// The path plugin's commands: resolve_directory (by the bridge's numeric directory codes; 14 is the
// application data directory), resolve, normalize, join, dirname, extname, basename, is_absolute.
// Pure text operations apart from the directory lookup. Main thread (the lookup reads GLib's folders).
namespace path_plugin {

// Returns the folder of a directory code, or nothing for a code this platform has no folder for.
using DirectoryLookup = std::function<std::optional<std::string>(int code)>;

inline constexpr int app_data_directory = 14;

Response run(const std::string& command, const nlohmann::json& args, const DirectoryLookup& lookup);

// Lexical normalisation: "." dropped, ".." folded, repeated separators collapsed; no trailing "/".
std::string normalize(const std::string& path);

}  // namespace path_plugin
