// Measures the start-up preflight of a healthy "viewer.db" against the cost of SQLite's quick check
// on the same file in the same run. The preflight must cost the check and a constant (header read,
// marker write) and nothing that grows with the library.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "db_integrity/preflight.hpp"
#include "db_integrity/quick_check.hpp"
#include "persistence/connection.hpp"
#include "persistence/migrations.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Fills the scan index (the table that grows with the library) until the file reaches `mb`.
bool make_library(const fs::path& file, std::uintmax_t mb) {
  auto c = persistence::Connection::open(file);
  if (!c) return std::fprintf(stderr, "open: %s\n", c.error().c_str()), false;
  if (auto r = persistence::apply_migrations(**c, persistence::library_migrations()); !r) {
    return std::fprintf(stderr, "migrate: %s\n", r.error().c_str()), false;
  }
  sqlite3* db = (*c)->handle();
  std::uintmax_t target = mb * 1024 * 1024;
  int batch = 0;
  while (true) {
    std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
        "INSERT INTO desktop_scan_cache (path, root_path, size, modified_ms, scanner_version, renderable, meta_json, "
        "updated_at) SELECT '/library/study-" +
        std::to_string(batch) +
        "/' || i || '.dcm', '/library', 524288, 1700000000000 + i, 1, 1, "
        "'{\"patientName\":\"' || hex(randomblob(16)) || '\",\"series\":\"' || hex(randomblob(300)) || '\"}', "
        "1700000000000 FROM n";
    if (auto r = persistence::sqlite::exec(db, sql.c_str()); !r) {
      return std::fprintf(stderr, "filling the scan index failed: %s\n", r.error().c_str()), false;
    }
    ++batch;
    // Checkpointing as it grows keeps the file's own size the measure of the library. The
    // connection's authorizer refuses the pragma (it is the backend's, not a statement's), so
    // the checkpoint goes through SQLite's own call.
    if (int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        rc != SQLITE_OK) {
      return std::fprintf(stderr, "checkpoint failed: %s\n", sqlite3_errmsg(db)), false;
    }
    if (fs::file_size(file) >= target) break;
  }
  c->reset();  // the last close checkpoints the log into the file
  return true;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = fs::temp_directory_path() / "quillora-bench-db";
  std::vector<std::uintmax_t> sizes;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      work = argv[++i];
    } else {
      sizes.push_back(std::strtoumax(a.c_str(), nullptr, 10));
    }
  }
  if (sizes.empty()) sizes = {10, 500};

  std::printf("%8s %10s %14s %14s %12s %8s\n", "size MB", "file MB", "quick check", "preflight", "overhead", "ratio");
  for (auto mb : sizes) {
    auto dir = work / ("lib-" + std::to_string(mb));
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    auto file = dir / "viewer.db";
    if (!make_library(file, mb)) {
      std::fprintf(stderr, "bench_db_preflight: FAILED: the %ju MB library could not be made\n", mb);
      return 1;
    }
    double real_mb = static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0);

    db_integrity::Env quiet;
    quiet.log = nullptr;
    // One untimed pass each, so both measured paths read from the same warm page cache. A check
    // that errs or fails, or a preflight that warns, measures something else than a healthy start.
    if (auto check = db_integrity::run_quick_check(file, quiet); !check || *check != db_integrity::QuickCheck::Passed) {
      std::fprintf(stderr, "bench_db_preflight: FAILED: the quick check of the %ju MB library did not pass: %s\n", mb,
                   check ? "damage reported" : check.error().c_str());
      return 1;
    }
    if (auto r = db_integrity::prepare_database(dir, quiet); !r || *r) {
      std::fprintf(stderr, "bench_db_preflight: FAILED: the preflight of the healthy %ju MB library %s\n", mb,
                   r ? ("warned: " + (*r)->reason).c_str() : ("failed: " + r.error()).c_str());
      return 1;
    }
    // The two are timed in turns, so that both see the same state of the page cache and the disk.
    const int runs = 9;
    std::vector<double> check_times, preflight_times;
    for (int i = 0; i < runs; ++i) {
      auto start = Clock::now();
      (void)db_integrity::run_quick_check(file, quiet);
      check_times.push_back(ms_since(start));
      start = Clock::now();
      auto r = db_integrity::prepare_database(dir, quiet);
      preflight_times.push_back(ms_since(start));
      if (!r || *r) {
        std::fprintf(stderr,
                     "bench_db_preflight: FAILED: run %d of the preflight gave another verdict on a healthy database\n",
                     i);
        return 1;
      }
    }
    double check = median(check_times);
    double preflight = median(preflight_times);
    std::printf("%8ju %10.1f %11.1f ms %11.1f ms %9.1f ms %8.3f\n", mb, real_mb, check, preflight, preflight - check,
                preflight / check);
    fs::remove_all(dir, ec);
  }
  return 0;
}
