#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace db_integrity {

// Rewrites "viewer.db.meta" in `app_data_dir` with the last-verified time set to now.
Result<void> mark_database_initialized(const std::filesystem::path& app_data_dir);

}  // namespace db_integrity
