#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "persistence/connection.hpp"
#include "persistence/migrations.hpp"

// Raw SQLite access for tests: fixtures are made and inspected on a connection of the test's own,
// never through the code under test.
namespace dbtest {

class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    sqlite3_open_v2(file.c_str(), &db_, flags, nullptr);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // Runs trusted SQL; returns SQLite's message on failure, empty on success.
  std::string exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      return msg.empty() ? "error" : msg;
    }
    return {};
  }

  // Every row as text cells ("NULL" for null), in the order SQLite returns them.
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return {{"ERROR", sqlite3_errmsg(db_)}};
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* t = sqlite3_column_text(stmt, i);
        row.push_back(sqlite3_column_type(stmt, i) == SQLITE_NULL ? "NULL" : reinterpret_cast<const char*>(t));
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return out;
  }

  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() ? "<none>" : r[0][0];
  }

  // The names of the table's columns, in order.
  std::vector<std::string> columns(const std::string& table) {
    std::vector<std::string> out;
    for (auto& r : rows("SELECT name FROM pragma_table_info('" + table + "')")) out.push_back(r[0]);
    return out;
  }

  // All rows of every table, in a fixed order: equal dumps mean no row changed.
  std::string dump() {
    std::string out;
    for (auto& t : rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
      out += "[" + t[0] + "]\n";
      for (auto& r : rows("SELECT * FROM \"" + t[0] + "\" ORDER BY 1, 2")) {
        for (auto& c : r) out += c + "|";
        out += "\n";
      }
    }
    return out;
  }

  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The first `count` library migrations, for databases of an older release.
inline std::vector<persistence::Migration> first_migrations(std::size_t count) {
  const auto& all = persistence::library_migrations();
  return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(count, all.size()))};
}

// A library database at `version`, made by the real runner and closed again.
inline std::string make_library_db(const std::filesystem::path& file, std::size_t version = 9) {
  auto c = persistence::Connection::open(file);
  if (!c) return c.error();
  auto r = persistence::apply_migrations(**c, first_migrations(version));
  return r ? std::string() : r.error();
}

}  // namespace dbtest
