#pragma once

#include <filesystem>
#include <optional>

#include "common/result.hpp"
#include "db_integrity/env.hpp"
#include "db_integrity/preflight_outcome.hpp"
#include "db_integrity/warning.hpp"

namespace db_integrity {

// The start-up check of "viewer.db" in `app_data_dir`, run once on the main thread by the setup
// step before anything opens the database. A healthy database is never changed (only its marker is
// rewritten); an unreadable one is moved with its sidecars into db-quarantine and the warning
// returned; when no verdict can be reached nothing is touched. The error is the fatal text: an
// unreadable database that could not be moved aside completely.
Result<std::optional<DbIntegrityWarning>> prepare_database(const std::filesystem::path& app_data_dir,
                                                           const Env& env = {});

// The checks alone, without acting on the verdict. `marker_existed` is evidence of an earlier
// database.
PreflightOutcome classify_database(const std::filesystem::path& database, bool marker_existed, const Env& env = {});

}  // namespace db_integrity
