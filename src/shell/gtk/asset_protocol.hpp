#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>

// The scoped local-file scheme through which the page shows attached report files: only regular
// files inside "reports" of the application data directory, after resolving links. Main thread.
namespace asset_protocol {

void serve(WebKitURISchemeRequest* request, const std::optional<std::filesystem::path>& app_data_dir,
           const char* page_origin);

}  // namespace asset_protocol
