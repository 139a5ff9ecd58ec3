#pragma once

#include <gtest/gtest.h>

#include "persistence/db_test_util.hpp"
#include "shell/sql/sql_plugin.hpp"
#include "test_support/temp_dir.hpp"

// A plugin over a fresh data directory with the library migrations registered for
// "sqlite:viewer.db", as the shell sets it up.
struct PluginTest : ::testing::Test {
  TempDir dir;
  std::shared_ptr<persistence::LoadedDatabases> databases = std::make_shared<persistence::LoadedDatabases>();
  sql::SqlPlugin plugin{dir.path(), databases, {{"sqlite:viewer.db", persistence::library_migrations()}}};

  Response call(const std::string& command, nlohmann::json args) {
    return plugin.handle("plugin:sql|" + command, args);
  }

  // Loads a database with no migrations (any name but viewer.db), failing the test on a refusal.
  void load(const std::string& db = "sqlite:test.db") {
    auto r = call("load", {{"db", db}});
    ASSERT_TRUE(r.ok) << r.json.dump();
  }

  Response exec(const std::string& query, nlohmann::json values = nlohmann::json::array(),
                const std::string& db = "sqlite:test.db") {
    return call("execute", {{"db", db}, {"query", query}, {"values", values}});
  }

  Response select(const std::string& query, nlohmann::json values = nlohmann::json::array(),
                  const std::string& db = "sqlite:test.db") {
    return call("select", {{"db", db}, {"query", query}, {"values", values}});
  }

  static std::string error_of(const Response& r) {
    return r.json.is_string() ? r.json.get<std::string>() : r.json.dump();
  }

  // The one value stored in table v: the type SQLite gave it and what the page reads back.
  void expect_stored_value(const char* stored_type, const nlohmann::ordered_json& read_back) {
    auto rows = select("SELECT typeof(x) AS t, x FROM v");
    ASSERT_TRUE(rows.ok);
    EXPECT_EQ(rows.json[0]["t"], stored_type);
    EXPECT_EQ(rows.json[0]["x"], read_back);
  }
};
