#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "db_integrity/env.hpp"
#include "db_integrity/warning.hpp"

namespace db_integrity {

inline constexpr const char* kDatabaseName = "viewer.db";
inline constexpr const char* kMarkerName = "viewer.db.meta";
inline constexpr const char* kQuarantineDirName = "db-quarantine";
// A marker this program writes is a few hundred bytes; the page can write the folder it lies in.
inline constexpr std::size_t kMaxMarkerBytes = 64u * 1024;

// The content of "viewer.db.meta": when the database was first seen, last verified, and the last
// recovery incident.
struct DbMarker {
  std::uint32_t version = 1;
  std::uint64_t created_at_ms = 0;
  std::uint64_t last_verified_at_ms = 0;
  std::optional<DbIntegrityWarning> last_incident;
  bool operator==(const DbMarker&) const = default;
};

// Pretty JSON: keys in the order above, two spaces per level, no newline after the closing brace.
std::string serialize_marker(const DbMarker& marker);

// Accepts any key order, ignores unknown keys, reads an absent `lastIncident` as null; the other
// three keys are required and a repeated key is an error. The error is the parser's message.
Result<DbMarker> parse_marker(const std::string& text);

// The marker at `path`, or none (with a line on the log when it exists but cannot be used).
std::optional<DbMarker> read_marker(const std::filesystem::path& path, const Env& env = {});

// Replaces the marker at `path`: created time kept from `existing` (else now), verified now, the
// incident `incident` or else the existing one. The new text is flushed to disk in a temporary
// sibling, the old marker moved to a backup, the new one renamed into place and the folder flushed;
// a failed install puts the backup back. The error is the system's description.
Result<void> write_marker(const std::filesystem::path& path, const std::optional<DbMarker>& existing,
                          const std::optional<DbIntegrityWarning>& incident, const Env& env = {});

// Rewrites "viewer.db.meta" in `app_data_dir` with the last-verified time set to now, keeping its
// created time and last incident. Called on the main thread by "mark_desktop_database_initialized".
Result<void> mark_database_initialized(const std::filesystem::path& app_data_dir);
Result<void> mark_database_initialized(const std::filesystem::path& app_data_dir, const Env& env);

}  // namespace db_integrity
