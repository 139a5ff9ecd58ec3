/*
 * Decides whether viewer.db is fresh, healthy, corrupt or inconclusive, then acts on that verdict.
 * classify_database runs the cheap checks first (existence, file type, size and the 16-byte
 * header), then quick_check, then the migration record, and returns the first verdict that is not
 * healthy. prepare_database reads the marker before classifying. It rewrites the marker for a
 * healthy database, quarantines a corrupt one and records the incident, and touches nothing when
 * the database is fresh or the verdict is inconclusive.
 */
#include "db_integrity/preflight.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "common/os_error.hpp"
#include "db_integrity/marker.hpp"
#include "db_integrity/quarantine.hpp"
#include "db_integrity/quick_check.hpp"
#include "db_integrity/record_check.hpp"

namespace db_integrity {

namespace fs = std::filesystem;

namespace {

// The 16 bytes, including the final NUL, that begin every SQLite 3 database file.
constexpr std::array<char, 16> kSqliteHeader{'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                             'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

// Reads exactly the first 16 bytes; a short file is an error, as it is for any exact read.
Result<std::array<char, 16>> read_header(const fs::path& database) {
  int fd = ::open(database.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  std::array<char, 16> header{};
  std::size_t done = 0;
  while (done < header.size()) {
    auto n = ::read(fd, header.data() + done, header.size() - done);
    // EINTR is retried; any other failure, or end of file (n == 0) before 16 bytes, ends the read.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : 0;
      ::close(fd);
      // End of file gives a fixed message, because errno means nothing then.
      return fail(n < 0 ? os_error_text(err) : std::string("failed to fill whole buffer"));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return header;
}

}  // namespace

PreflightOutcome classify_database(const fs::path& database, bool marker_existed, const Env& env) {
  auto [wal, shm] = database_sidecar_paths(database);
  // A sidecar or a marker shows that a database once existed, so an absent database is "missing"
  // rather than fresh.
  bool evidence = exists_following_links(wal) || exists_following_links(shm) || marker_existed;

  struct stat st {};
  if (::stat(database.c_str(), &st) != 0) {
    int err = errno;
    // Only ENOENT decides between missing and fresh; any other stat error, such as EACCES, is
    // inconclusive and nothing is moved.
    if (err == ENOENT) return evidence ? PreflightOutcome::corrupt("missing") : PreflightOutcome::fresh();
    return PreflightOutcome::inconclusive(os_error_text(err));
  }
  // A directory or special file under the database name cannot hold a SQLite header.
  if (!S_ISREG(st.st_mode)) return PreflightOutcome::corrupt("bad-header");
  // 100 bytes is the size of the SQLite database header, so a smaller file cannot be complete.
  if (st.st_size < 100) return PreflightOutcome::corrupt("truncated");
  auto header = read_header(database);
  // A header that cannot be read, even from a file of 100 bytes or more, gives no verdict.
  if (!header) return PreflightOutcome::inconclusive(header.error());
  if (*header != kSqliteHeader) return PreflightOutcome::corrupt("bad-header");
  auto physical = classify_quick_check_result(run_quick_check(database, env));
  // Only a database that passes quick_check has its migration record read.
  if (physical.kind != PreflightOutcome::Kind::Healthy) return physical;
  return check_migration_record(database, env);
}

Result<std::optional<DbIntegrityWarning>> prepare_database(const fs::path& dir, const Env& env) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // A folder that cannot be created skips the preflight with no warning instead of stopping
  // start-up.
  if (ec) {
    env.line("[db-integrity] unable to prepare app data directory; continuing without preflight: " + os_error_text(ec));
    return std::nullopt;
  }
  auto database = dir / kDatabaseName;
  auto marker_path = dir / kMarkerName;
  // Taken before read_marker, so even a marker that read_marker rejects still counts as evidence
  // of an earlier database.
  bool marker_existed = exists_following_links(marker_path);
  auto existing = read_marker(marker_path, env);

  auto outcome = classify_database(database, marker_existed, env);
  switch (outcome.kind) {
    case PreflightOutcome::Kind::Fresh:
      return std::nullopt;
    case PreflightOutcome::Kind::Healthy:
      // A failed marker update is only logged; the healthy database still opens.
      if (auto written = write_marker(marker_path, existing, std::nullopt, env); !written) {
        env.line("[db-integrity] unable to update database marker: " + written.error());
      }
      return std::nullopt;
    case PreflightOutcome::Kind::Inconclusive:
      env.line("[db-integrity] preflight was inconclusive; preserving the database unchanged: " + outcome.message);
      return std::nullopt;
    case PreflightOutcome::Kind::Corrupt:
      break;
  }
  // Only a Corrupt verdict reaches this point; outcome.reason becomes the warning's reason.
  auto warning = quarantine(dir, outcome.reason, env);
  if (!warning) {
    return fail(
        "Database recovery stopped before startup because the unreadable database could not be preserved safely: " +
        warning.error());
  }
  // The marker keeps its creation time and gets the new incident; failing to record it does not
  // hide the warning.
  if (auto written = write_marker(marker_path, existing, *warning, env); !written) {
    env.line("[db-integrity] unable to record the recovery incident: " + written.error());
  }
  return std::optional<DbIntegrityWarning>(*warning);
}

}  // namespace db_integrity
