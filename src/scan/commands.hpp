#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/app_handle.hpp"
#include "common/decode_error.hpp"
#include "common/result.hpp"
#include "path_util/allowed_paths.hpp"
#include "persistence/loaded_databases.hpp"

// The header read and the folder listings; all run on a worker of the blocking pool.
namespace scan {

Result<std::vector<std::uint8_t>, decode::DecodeError> read_scan_header(const std::string& path, std::size_t max_bytes,
                                                                        const AllowedPaths& allowed,
                                                                        const AppHandle& app);

// Both answer the listing as JSON text, written as a stream (a listing may hold many thousands of
// entries), or a message text.
Result<std::string> read_scan_manifest(const std::vector<std::string>& roots, std::size_t max_depth,
                                       AllowedPaths& allowed, const AppHandle& app);
// "read_scan_manifest" with `packed`: the same listing in the packed form of finish_manifest_packed.
Result<std::vector<std::uint8_t>> read_scan_manifest_packed(const std::vector<std::string>& roots,
                                                            std::size_t max_depth, AllowedPaths& allowed,
                                                            const AppHandle& app);
Result<std::string> read_import_manifest(const std::vector<std::string>& roots, std::size_t max_depth,
                                         AllowedPaths& allowed, const AppHandle& app);

// "read_scan_changes" {roots, maxDepth, reread}: the listing of "read_scan_manifest" (roots
// authorised alike) compared with the index rows of the page's roots and of the listing's own
// canonical roots. Fails when the listing fails or the library database is not loaded.
Result<std::vector<std::uint8_t>> read_scan_changes(const std::vector<std::string>& roots, std::size_t max_depth,
                                                    const std::vector<std::string>& reread, AllowedPaths& allowed,
                                                    const AppHandle& app, persistence::LoadedDatabases* databases);

}  // namespace scan
