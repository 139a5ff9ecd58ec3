#pragma once

#include <filesystem>

#include "db_integrity/env.hpp"
#include "db_integrity/preflight_outcome.hpp"

namespace db_integrity {

// Reads the migration runner's record in a physically healthy "viewer.db" on a private read-only
// connection, as the runner will at the page's first load, and answers what the runner would:
// Healthy when it would go on, Corrupt "migration-record-refused" when it would refuse the
// database (a changed, failed or unknown migration) or when a migration it would run again fails on
// the database's own schema (rows deleted from the record: the migration would fail at every start;
// the record is not mended, since nothing shows which of the rows' data changes were made), and
// Inconclusive when the record or the schema cannot be read.
// A refused database would otherwise stay in place and be refused at every start, the library
// empty and no way back; moved aside, it is kept and named like an unreadable one. Main thread,
// during the preflight.
PreflightOutcome check_migration_record(const std::filesystem::path& database, const Env& env = {});

}  // namespace db_integrity
