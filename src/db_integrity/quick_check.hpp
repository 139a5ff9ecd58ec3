#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"
#include "db_integrity/env.hpp"
#include "db_integrity/preflight_outcome.hpp"

// Main thread, at start-up, from the database preflight (db_integrity/preflight.hpp).
namespace db_integrity {

enum class QuickCheck { Passed, Failed };

// Runs "PRAGMA quick_check" on a private read-only connection that never creates a file (not the
// SQL plugin's). Passed only when every row reads "ok"; a row naming damage is Failed even when the
// check then ends in an error. An error before any such row (opening or querying the file) is the
// error, so a database SQLite cannot even read stays where it is.
Result<QuickCheck> run_quick_check(const std::filesystem::path& database, const Env& env = {});

// Passed: Healthy; failed: Corrupt "quick-check-failed"; error: Inconclusive with its text.
PreflightOutcome classify_quick_check_result(const Result<QuickCheck>& result);

}  // namespace db_integrity
