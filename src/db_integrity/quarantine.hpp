#pragma once

#include <array>
#include <filesystem>
#include <string>

#include "common/result.hpp"
#include "db_integrity/env.hpp"
#include "db_integrity/warning.hpp"

// Main thread, at start-up, from the database preflight (db_integrity/preflight.hpp).
namespace db_integrity {

// The write-ahead-log and shared-memory sidecars: the database path's text followed by "-wal" and
// "-shm".
std::array<std::filesystem::path, 2> database_sidecar_paths(const std::filesystem::path& database);

// Moves the database and its two sidecars (those that exist) into a new folder
// db-quarantine/incident-<now>[-<n>] of `dir`, keeping their names. When a move fails the moves
// made are undone, the empty folder removed, and the error returned (naming a failed undo too).
Result<DbIntegrityWarning> quarantine(const std::filesystem::path& dir, const std::string& reason, const Env& env);

}  // namespace db_integrity
