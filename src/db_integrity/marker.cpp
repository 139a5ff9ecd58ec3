#include "db_integrity/marker.hpp"

// Placeholder until the database guard lands.
namespace db_integrity {

Result<void> mark_database_initialized(const std::filesystem::path&) {
  return fail("database marker is not available in this build");
}

}  // namespace db_integrity
