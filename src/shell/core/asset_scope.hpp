#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

// Decides which file an asset-protocol URL path names, and whether it may be served: the path is
// percent-decoded, must be absolute, is made canonical (links resolved) and must lie inside the
// canonical "reports" folder of the application data directory and be a regular file. Blocks on the disk; any thread.
namespace asset_scope {

Result<std::filesystem::path> resolve(std::string_view url_path, const std::filesystem::path& app_data_dir);

// A resolved asset opened for reading beneath the reports folder without following any link, so
// a link swapped in after the check is refused; its bytes, read whole.
Result<std::vector<std::uint8_t>> read(std::string_view url_path, const std::filesystem::path& app_data_dir);

// Percent-decoding; fails on a malformed escape or an encoded NUL.
Result<std::string> percent_decode(std::string_view text);

}  // namespace asset_scope
