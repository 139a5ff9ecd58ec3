// The SQL plugin's batches as the page's scan-index save sends them: calls of four 256-row upserts
// into desktop_scan_cache of a migrated library database, each call one transaction. Modes, taking
// turns within each run so that a change in the machine's load touches all of them alike:
//   - "packed": the calls as packed batches (the page's road), on a plugin that has run them
//     before (its batch connection open and warm);
//   - "json": the same calls as JSON arguments (already parsed: the shell's parse is not counted);
//   - "packed, fresh": the first save of a fresh plugin, as the first scan of a fresh program makes
//     it (the load and its migrations are not counted);
//   - "floor": the reference, plain SQLite on a connection of its own to the same file: the same
//     statement texts, prepared before the save is timed, the rows bound from memory without a
//     copy, one BEGIN IMMEDIATE ... COMMIT per call of 1024 rows, as the plugin's transactions are.
// Between runs the rows are deleted and the WAL checkpointed, untimed, so every run starts alike.
// Figures: the median over the runs of the processor time of the calling thread (the plugin runs
// on its caller's thread and SQLite starts none) per row, the wall time per row, and the ratio of
// each to the floor's median. The metadata text of each row is a synthetic one of a real file's
// size and shape (about 900 bytes).
// Usage: bench_sql_batch_run [rows...] [--runs N]   (rows default 1000 10000, runs 7)

#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/migrations.hpp"
#include "shell/sql/sql_plugin.hpp"
#include "test_support/temp_dir.hpp"

namespace {

constexpr std::size_t kRowsPerStatement = 256;
constexpr std::size_t kStatementsPerCall = 4;
const char* const kDb = "sqlite:viewer.db";

const std::string kColumns = "path, root_path, size, modified_ms, scanner_version, renderable, meta_json, updated_at";
const std::string kUpsertTail =
    " ON CONFLICT(path) DO UPDATE SET root_path = excluded.root_path, size = excluded.size, "
    "modified_ms = excluded.modified_ms, scanner_version = excluded.scanner_version, "
    "renderable = excluded.renderable, meta_json = excluded.meta_json, updated_at = excluded.updated_at";

std::string insert_text(std::size_t rows) {
  std::string q = "INSERT INTO desktop_scan_cache (" + kColumns + ") VALUES ";
  for (std::size_t i = 0; i < rows; ++i) q += i == 0 ? "(?, ?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?, ?)";
  return q + kUpsertTail;
}

struct Row {
  std::string path;
  std::string root;
  double size;
  double modified_ms;
  double scanner_version;
  double renderable;
  std::string meta;
  double updated_at;
};

std::string meta_text(std::size_t i) {
  char uid[64];
  std::snprintf(uid, sizeof uid, "1.2.826.0.1.3680043.9.73.%015zu", i);
  std::string m = R"({"studyInstanceUid":"1.2.826.0.1.3680043.9.71.000000000000001","seriesInstanceUid":)"
                  R"("1.2.826.0.1.3680043.9.72.000000000000001","sopInstanceUid":")";
  m += uid;
  m += R"(","patientName":"BENCH^PATIENT","patientId":"BENCH-0001","studyDate":"20240101",)"
       R"("studyDescription":"Library benchmark study","seriesDescription":"Axial","modality":"CT",)"
       R"("instanceNumber":1,"sliceLocation":0,"pixelSpacing":[0.5,0.5],"windowCenter":40,"windowWidth":400,)"
       R"("rows":64,"columns":64,"bitsAllocated":16,"bitsStored":12,"pixelRepresentation":0,)"
       R"("photometricInterpretation":"MONOCHROME2","transferSyntaxUid":"1.2.840.10008.1.2.1",)"
       R"("sopClassUid":"1.2.840.10008.5.1.4.1.1.2","imagePositionPatient":[0,0,0],)"
       R"("imageOrientationPatient":[1,0,0,0,1,0],"rescaleSlope":1,"rescaleIntercept":-1024,)"
       R"("numberOfFrames":1,"samplesPerPixel":1,"institutionName":"Bench Institution","manufacturer":"Bench",)"
       R"("bodyPartExamined":"HEAD","sliceThickness":1,"accessionNumber":"A0001"})";
  return m;
}

std::vector<Row> make_rows(std::size_t n) {
  std::vector<Row> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    char path[96];
    std::snprintf(path, sizeof path, "/bench-save/library/study-%04zu/series-%02zu/file-%06zu.dcm", i / 500,
                  (i / 100) % 5, i);
    rows.push_back(Row{path, "/bench-save/library", 8904, 1700000000000.0 + static_cast<double>(i), 3, 1, meta_text(i),
                       1700000000000.0});
  }
  return rows;
}

// The page's packed batch writer.
struct Packer {
  std::vector<std::uint8_t> out;
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void text(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  void number(double d) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof d);
    out.push_back(1);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  void text_value(std::string_view s) {
    out.push_back(2);
    text(s);
  }
};

// Rows [first, end) as the page cuts them: statements of up to 256 rows.
struct Call {
  std::vector<std::pair<std::size_t, std::size_t>> statements;  // first row, row count
};

std::vector<Call> calls_of(std::size_t n) {
  std::vector<Call> calls;
  for (std::size_t at = 0; at < n;) {
    Call c;
    while (at < n && c.statements.size() < kStatementsPerCall) {
      auto count = std::min(kRowsPerStatement, n - at);
      c.statements.push_back({at, count});
      at += count;
    }
    calls.push_back(std::move(c));
  }
  return calls;
}

std::vector<std::uint8_t> packed_call(const Call& call, const std::vector<Row>& rows) {
  Packer p;
  p.out = {'Q', 'S', 'B', '1'};
  p.text(kDb);
  p.u32(static_cast<std::uint32_t>(call.statements.size()));
  for (auto [first, count] : call.statements) {
    p.text(insert_text(count));
    p.u32(static_cast<std::uint32_t>(count * 8));
    for (std::size_t i = first; i < first + count; ++i) {
      const Row& r = rows[i];
      p.text_value(r.path);
      p.text_value(r.root);
      p.number(r.size);
      p.number(r.modified_ms);
      p.number(r.scanner_version);
      p.number(r.renderable);
      p.text_value(r.meta);
      p.number(r.updated_at);
    }
  }
  return p.out;
}

nlohmann::json json_call(const Call& call, const std::vector<Row>& rows) {
  auto statements = nlohmann::json::array();
  for (auto [first, count] : call.statements) {
    auto values = nlohmann::json::array();
    for (std::size_t i = first; i < first + count; ++i) {
      const Row& r = rows[i];
      // As the page's JSON text reads back: integral numbers as integers.
      values.push_back(r.path);
      values.push_back(r.root);
      values.push_back(static_cast<std::int64_t>(r.size));
      values.push_back(static_cast<std::int64_t>(r.modified_ms));
      values.push_back(static_cast<std::int64_t>(r.scanner_version));
      values.push_back(static_cast<std::int64_t>(r.renderable));
      values.push_back(r.meta);
      values.push_back(static_cast<std::int64_t>(r.updated_at));
    }
    statements.push_back({{"query", insert_text(count)}, {"values", std::move(values)}});
  }
  return {{"db", kDb}, {"statements", std::move(statements)}};
}

double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double thread_cpu_resolution_us() {
  timespec ts{};
  clock_getres(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

struct Sample {
  double cpu_us;
  double wall_us;
};

// Runs `work` once; false (and a message) when it failed.
bool timed(const std::function<bool()>& work, Sample& out) {
  auto w0 = std::chrono::steady_clock::now();
  double c0 = thread_cpu_us();
  bool ok = work();
  out.cpu_us = thread_cpu_us() - c0;
  out.wall_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - w0).count();
  return ok;
}

bool check(const Response& r, const char* what) {
  if (r.ok) return true;
  std::fprintf(stderr, "%s failed: %s\n", what, r.json.dump().c_str());
  return false;
}

struct Sqlite {
  sqlite3* db = nullptr;
  explicit Sqlite(const std::string& file) {
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "cannot open %s\n", file.c_str());
      std::exit(1);
    }
    sqlite3_busy_timeout(db, 5000);
  }
  ~Sqlite() { sqlite3_close_v2(db); }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;
  bool exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db));
    return false;
  }
};

// The floor's statements, one per statement size, prepared before its save is timed.
struct FloorStatements {
  sqlite3* db;
  std::vector<std::pair<std::size_t, sqlite3_stmt*>> prepared;
  FloorStatements(sqlite3* d, const std::vector<Call>& calls) : db(d) {
    for (const auto& call : calls) {
      for (auto [first, count] : call.statements) {
        if (get(count) != nullptr) continue;
        sqlite3_stmt* st = nullptr;
        auto text = insert_text(count);
        if (sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &st, nullptr) != SQLITE_OK) {
          std::fprintf(stderr, "floor: %s\n", sqlite3_errmsg(db));
          std::exit(1);
        }
        prepared.push_back({count, st});
      }
    }
  }
  ~FloorStatements() {
    for (auto& [n, st] : prepared) sqlite3_finalize(st);
  }
  FloorStatements(const FloorStatements&) = delete;
  FloorStatements& operator=(const FloorStatements&) = delete;
  sqlite3_stmt* get(std::size_t count) const {
    for (const auto& [n, st] : prepared)
      if (n == count) return st;
    return nullptr;
  }
};

// The floor: the same rows by plain SQLite on statements prepared before.
bool floor_save(Sqlite& s, const FloorStatements& statements, const std::vector<Call>& calls,
                const std::vector<Row>& rows) {
  for (const auto& call : calls) {
    if (!s.exec("BEGIN IMMEDIATE")) return false;
    bool ok = true;
    for (auto [first, count] : call.statements) {
      sqlite3_stmt* st = statements.get(count);
      int k = 1;
      for (std::size_t i = first; i < first + count; ++i) {
        const Row& r = rows[i];
        sqlite3_bind_text64(st, k++, r.path.data(), r.path.size(), SQLITE_STATIC, SQLITE_UTF8);
        sqlite3_bind_text64(st, k++, r.root.data(), r.root.size(), SQLITE_STATIC, SQLITE_UTF8);
        sqlite3_bind_int64(st, k++, static_cast<std::int64_t>(r.size));
        sqlite3_bind_int64(st, k++, static_cast<std::int64_t>(r.modified_ms));
        sqlite3_bind_int64(st, k++, static_cast<std::int64_t>(r.scanner_version));
        sqlite3_bind_int64(st, k++, static_cast<std::int64_t>(r.renderable));
        sqlite3_bind_text64(st, k++, r.meta.data(), r.meta.size(), SQLITE_STATIC, SQLITE_UTF8);
        sqlite3_bind_int64(st, k++, static_cast<std::int64_t>(r.updated_at));
      }
      if (sqlite3_step(st) != SQLITE_DONE) {
        std::fprintf(stderr, "floor: %s\n", sqlite3_errmsg(s.db));
        ok = false;
      }
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
      if (!ok) break;
    }
    if (!ok) {
      s.exec("ROLLBACK");
      return false;
    }
    if (!s.exec("COMMIT")) return false;
  }
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double load_average() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

int bench_size(std::size_t n, int runs) {
  TempDir dir;
  const auto rows = make_rows(n);
  const auto calls = calls_of(n);
  std::vector<std::vector<std::uint8_t>> bodies;
  std::vector<nlohmann::json> jsons;
  for (const auto& c : calls) {
    bodies.push_back(packed_call(c, rows));
    jsons.push_back(json_call(c, rows));
  }
  sql::MigrationSets migrations{{kDb, persistence::library_migrations()}};
  auto databases = std::make_shared<persistence::LoadedDatabases>();
  sql::SqlPlugin warm(dir.path(), databases, migrations);
  if (!check(warm.handle("load", {{"db", kDb}}), "load")) return 1;
  Sqlite side((dir.path() / "viewer.db").string());

  auto reset = [&] {
    return side.exec("DELETE FROM desktop_scan_cache") && side.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  };
  auto stored = [&]() -> std::size_t {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(side.db, "SELECT count(*) FROM desktop_scan_cache", -1, &st, nullptr);
    std::size_t count = sqlite3_step(st) == SQLITE_ROW ? static_cast<std::size_t>(sqlite3_column_int64(st, 0)) : 0;
    sqlite3_finalize(st);
    return count;
  };

  const char* names[] = {"packed", "json", "packed, fresh", "floor"};
  std::vector<double> cpu[4];
  std::vector<double> wall[4];
  // One untimed save first, so that the warm plugin's batch connection is open and has run them.
  for (const auto& b : bodies)
    if (!check(warm.handle("execute_batch", nlohmann::json::object(), b), "warm-up")) return 1;
  for (int run = 0; run < runs; ++run) {
    for (int mode = 0; mode < 4; ++mode) {
      if (!reset()) return 1;
      std::unique_ptr<sql::SqlPlugin> fresh;
      std::unique_ptr<FloorStatements> floor_statements;
      if (mode == 3) floor_statements = std::make_unique<FloorStatements>(side.db, calls);
      std::shared_ptr<persistence::LoadedDatabases> fresh_databases;
      if (mode == 2) {
        fresh_databases = std::make_shared<persistence::LoadedDatabases>();
        fresh = std::make_unique<sql::SqlPlugin>(dir.path(), fresh_databases, migrations);
        if (!check(fresh->handle("load", {{"db", kDb}}), "fresh load")) return 1;
      }
      Sample s{};
      bool ok = timed(
          [&] {
            switch (mode) {
              case 0:
                for (const auto& b : bodies)
                  if (!check(warm.handle("execute_batch", nlohmann::json::object(), b), names[mode])) return false;
                return true;
              case 1:
                for (const auto& j : jsons)
                  if (!check(warm.handle("execute_batch", j), names[mode])) return false;
                return true;
              case 2:
                for (const auto& b : bodies)
                  if (!check(fresh->handle("execute_batch", nlohmann::json::object(), b), names[mode])) return false;
                return true;
              default:
                return floor_save(side, *floor_statements, calls, rows);
            }
          },
          s);
      if (!ok) {
        std::fprintf(stderr, "%s: the save failed; no figure\n", names[mode]);
        return 1;
      }
      if (auto count = stored(); count != n) {
        std::fprintf(stderr, "%s: %zu rows stored, not %zu; no figure\n", names[mode], count, n);
        return 1;
      }
      cpu[mode].push_back(s.cpu_us);
      wall[mode].push_back(s.wall_us);
    }
  }
  const double rows_n = static_cast<double>(n);
  const double floor_cpu = median(cpu[3]);
  const double floor_wall = median(wall[3]);
  std::printf("\n== %zu rows (%zu calls), %d runs, load average %.2f\n", n, calls.size(), runs, load_average());
  std::printf("%-14s %14s %10s %14s %10s\n", "mode", "cpu us/row", "x floor", "wall us/row", "x floor");
  for (int mode = 0; mode < 4; ++mode) {
    const double c = median(cpu[mode]);
    const double w = median(wall[mode]);
    if (c <= thread_cpu_resolution_us() || floor_cpu <= 0) {
      std::printf("%-14s %14s\n", names[mode], "below the processor clock's resolution: not measured");
      continue;
    }
    std::printf("%-14s %14.2f %10.2f %14.2f %10.2f\n", names[mode], c / rows_n, c / floor_cpu, w / rows_n,
                floor_wall > 0 ? w / floor_wall : 0.0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  int runs = 7;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      auto n = std::strtoull(a.c_str(), nullptr, 10);
      if (n == 0) {
        std::fprintf(stderr, "usage: bench_sql_batch_run [rows...] [--runs N]\n");
        return 2;
      }
      sizes.push_back(static_cast<std::size_t>(n));
    }
  }
  if (sizes.empty()) sizes = {1000, 10000};
  std::printf("load average at the start %.2f\n", load_average());
  for (auto n : sizes)
    if (int rc = bench_size(n, runs); rc != 0) return rc;
  return 0;
}
