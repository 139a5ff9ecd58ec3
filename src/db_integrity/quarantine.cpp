/*
 * Moves the database and its sidecars into a new incident folder under db-quarantine, all together
 * or not at all. quarantine picks a free incident name, moves each existing file with env.rename,
 * undoes every move if one fails, and on success flushes both folders and returns the warning.
 */
#include "db_integrity/quarantine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <utility>
#include <vector>

#include "common/os_error.hpp"
#include "db_integrity/marker.hpp"

namespace db_integrity {

namespace fs = std::filesystem;

namespace {

// Wraps errno in a generic error_code for os_error_text.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Errors are ignored because the moves have already happened; flushing only makes them durable.
void sync_folder_quietly(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

// Appends to the path's text with no separator, so "viewer.db" gives "viewer.db-wal" and
// "viewer.db-shm".
std::array<fs::path, 2> database_sidecar_paths(const fs::path& database) {
  auto wal = database;
  wal += "-wal";
  auto shm = database;
  shm += "-shm";
  return {wal, shm};
}

Result<DbIntegrityWarning> quarantine(const fs::path& dir, const std::string& reason, const Env& env) {
  auto now = env.now();
  auto root = dir / kQuarantineDirName;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(os_error_text(ec));

  auto base = "incident-" + std::to_string(now);
  auto name = base;
  // When incident-5250 is taken, the loop tries incident-5250-1, then incident-5250-2, until a
  // name is free.
  for (std::uint64_t n = 1; exists_following_links(root / name); ++n) name = base + "-" + std::to_string(n);
  auto incident = root / name;
  // A mkdir failure, including a name taken after the check, ends the quarantine before anything
  // moves.
  if (::mkdir(incident.c_str(), 0777) != 0) return fail(os_error_text(last_error()));

  auto database = dir / kDatabaseName;
  auto [wal, shm] = database_sidecar_paths(database);
  std::vector<std::pair<fs::path, fs::path>> moved;
  // Order: database, then write-ahead log, then shared memory. A file that does not exist is
  // skipped, not treated as an error.
  for (const auto& source : {database, wal, shm}) {
    if (!exists_following_links(source)) continue;
    std::error_code failed;
    std::string failure;
    if (!source.has_filename()) {
      failure = "database state file has no name";
    } else {
      auto target = incident / source.filename();
      failed = env.rename(source, target);
      if (!failed) {
        moved.emplace_back(source, target);
        continue;
      }
      failure = os_error_text(failed);
    }
    // Put back what was already moved, newest first, so the database and its sidecars are never
    // split between the two folders.
    std::error_code undo_error;
    // Every move is undone even after an undo fails; only the last undo error is reported.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      if (auto e = env.rename(it->second, it->first)) undo_error = e;
    }
    ::rmdir(incident.c_str());
    if (undo_error) {
      return fail("quarantine failed (" + failure + ") and rollback failed (" + os_error_text(undo_error) + ")");
    }
    return fail(failure);
  }
  sync_folder_quietly(incident);
  sync_folder_quietly(dir);

  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The time is clamped to the int64 maximum that DbIntegrityWarning can hold.
  return DbIntegrityWarning{reason, name, static_cast<std::int64_t>(now > max ? max : now)};
}

}  // namespace db_integrity
