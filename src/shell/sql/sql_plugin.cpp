#include "shell/sql/sql_plugin.hpp"

#include <algorithm>
#include <cctype>

#include "common/args.hpp"
#include "common/command_text.hpp"

namespace sql {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kCommandPrefix = "plugin:sql|";
constexpr std::string_view kScheme = "sqlite:";

std::string arg_error(std::string_view command, std::string_view key, const std::string& reason) {
  return argument_error(command, key, reason);
}

Result<std::string> text_arg(std::string_view command, const nlohmann::json& args, const char* key) {
  return Args(command, args).get<std::string>(key);
}

// `values` may be left out, or null, for a statement without parameters. The list is read where it
// lies in the arguments, which outlive the statement: a batch of a thousand rows of metadata text
// copied value by value cost the backend milliseconds per call.
Result<const nlohmann::json*> values_arg(std::string_view command, const nlohmann::json& object) {
  static const nlohmann::json no_values = nlohmann::json::array();
  Args args(command, object);
  if (!object.is_object()) return fail(args.error("values", "the arguments are not a JSON object"));
  auto it = object.find("values");
  if (it == object.end() || it->is_null()) return &no_values;
  if (!it->is_array()) return fail(args.error("values", "invalid type: expected a sequence"));
  return &*it;
}

std::string not_loaded(const std::string& db) { return "database " + db + " not loaded"; }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

ojson execute_reply(const StatementResult& r) { return ojson::array({r.rows_affected, r.last_insert_id}); }

}  // namespace

SqlPlugin::SqlPlugin(fs::path app_data_dir, std::shared_ptr<persistence::LoadedDatabases> databases,
                     MigrationSets migrations)
    : app_data_dir_(std::move(app_data_dir)),
      databases_(databases ? std::move(databases) : std::make_shared<persistence::LoadedDatabases>()),
      migrations_(std::move(migrations)),
      statement_time_limit_(kPageStatementTimeLimit) {}

Result<fs::path> SqlPlugin::resolve(const std::string& db) const {
  if (db.compare(0, kScheme.size(), kScheme) != 0) {
    return fail("unsupported connection string " + db + ": only sqlite:<file name> is supported");
  }
  auto name = db.substr(kScheme.size());
  // Only a plain file name of the data directory: no folder, no "..", no URI or in-memory form, and
  // not one of the database's own sidecars or the marker, which SQLite would otherwise open (and
  // could write) as a database of its own.
  bool charset_ok = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '_' || c == '-';
  });
  bool extension_ok = ends_with(name, ".db") || ends_with(name, ".sqlite") || ends_with(name, ".sqlite3");
  if (!charset_ok || name.front() == '.' || !extension_ok) {
    return fail("invalid database name in " + db +
                ": expected sqlite:<name>.db, a file name of letters, digits, '.', '_' and '-'");
  }
  // On a case-insensitive disk another spelling would reach a migrated database without its
  // migrations.
  for (const auto& [registered, _] : migrations_) {
    if (registered != db && lower(registered) == lower(db)) {
      return fail("invalid database name in " + db + ": use " + registered);
    }
  }
  return app_data_dir_ / name;
}

Response SqlPlugin::handle(const std::string& command, const nlohmann::json& args,
                           const std::vector<std::uint8_t>& body) {
  std::string_view name(command);
  if (name.substr(0, kCommandPrefix.size()) == kCommandPrefix) name.remove_prefix(kCommandPrefix.size());
  if (!body.empty()) {
    // Bytes are read in place and run by the same code as the JSON call's arguments, checks and
    // all; the body outlives the call.
    if (name == "execute") {
      auto packed = read_packed_statement(body);
      if (!packed) return Response::reject("invalid packed statement for command `execute`: " + packed.error());
      return execute_packed(*packed);
    }
    if (name == "execute_batch") {
      auto packed = read_packed_batch(body);
      if (!packed) return Response::reject("invalid packed batch for command `execute_batch`: " + packed.error());
      return execute_batch_packed(*packed);
    }
    return Response::reject("command " + command + " takes JSON arguments, not bytes");
  }
  if (name == "load") return load(args);
  if (name == "execute") return execute(args);
  if (name == "select") return select(args);
  if (name == "execute_batch") return execute_batch(args);
  if (name == "close") return close(args);
  return Response::reject(command_not_found_text(command));
}

Response SqlPlugin::load(const nlohmann::json& args) {
  auto db = text_arg("load", args, "db");
  if (!db) return Response::reject(db.error());
  auto file = resolve(*db);
  if (!file) return Response::reject(file.error());

  // One load at a time: a second first load waits and then finds the database loaded, instead of
  // migrating the same file side by side.
  std::lock_guard lock(databases_->load_mutex());
  if (databases_->find(*db)) return Response::value(*db);

  std::error_code ec;
  fs::create_directories(app_data_dir_, ec);
  if (ec)
    return Response::reject("unable to create the data directory " + app_data_dir_.string() + ": " + ec.message());
  auto database = persistence::Database::open(*file);
  if (!database) return Response::reject(database.error());

  // The list is checked and applied on every load until one succeeds: a load that failed leaves
  // nothing in the table, so no later call can use a half-migrated or refused database.
  if (auto set = migrations_.find(*db); set != migrations_.end()) {
    auto migrated = (*database)->with_page_connection(
        [&](persistence::Connection& c) { return persistence::apply_migrations(c, set->second); });
    if (!migrated) return Response::reject(migrated.error());
  }
  databases_->insert(*db, std::move(*database));
  return Response::value(*db);
}

Response SqlPlugin::execute(const nlohmann::json& args) {
  auto db = text_arg("execute", args, "db");
  if (!db) return Response::reject(db.error());
  auto query = text_arg("execute", args, "query");
  if (!query) return Response::reject(query.error());
  auto values = values_arg("execute", args);
  if (!values) return Response::reject(values.error());
  auto database = databases_->find(*db);
  if (!database) return Response::reject(not_loaded(*db));
  auto result = database->with_page_connection([&](persistence::Connection& c) {
    return run_statement(c, *query, **values, false, statement_time_limit_, nullptr, statement_clock_);
  });
  if (!result) return Response::reject(result.error());
  return Response::value(execute_reply(*result));
}

Response SqlPlugin::select(const nlohmann::json& args) {
  auto db = text_arg("select", args, "db");
  if (!db) return Response::reject(db.error());
  auto query = text_arg("select", args, "query");
  if (!query) return Response::reject(query.error());
  auto values = values_arg("select", args);
  if (!values) return Response::reject(values.error());
  auto database = databases_->find(*db);
  if (!database) return Response::reject(not_loaded(*db));
  auto result = database->with_page_connection([&](persistence::Connection& c) {
    return run_statement(c, *query, **values, true, statement_time_limit_, nullptr, statement_clock_);
  });
  if (!result) return Response::reject(result.error());
  return Response::value(std::move(result->rows));
}

Response SqlPlugin::execute_packed(const PackedBatch& packed) {
  const auto& statement = packed.statements.front();
  auto database = databases_->find(std::string(packed.db));
  if (!database) return Response::reject(not_loaded(std::string(packed.db)));
  auto result = database->with_page_connection([&](persistence::Connection& c) {
    return run_statement(c, statement.query, packed.values_of(statement), false, statement_time_limit_, nullptr,
                         statement_clock_);
  });
  if (!result) return Response::reject(result.error());
  return Response::value(execute_reply(*result));
}

Response SqlPlugin::execute_batch(const nlohmann::json& args) {
  constexpr std::string_view command = "execute_batch";
  auto db = text_arg(command, args, "db");
  if (!db) return Response::reject(db.error());
  auto statements = args.find("statements");
  if (statements == args.end() || !statements->is_array()) {
    return Response::reject(arg_error(command, "statements", "expected a sequence of {query, values}"));
  }
  // Each statement's values stay where they lie in `args`.
  struct Item {
    std::string query;
    const nlohmann::json* values;
  };
  std::vector<Item> items;
  for (std::size_t i = 0; i < statements->size(); ++i) {
    const auto& s = (*statements)[i];
    auto where = "statements[" + std::to_string(i) + "]";
    if (!s.is_object()) return Response::reject(arg_error(command, where, "expected an object {query, values}"));
    auto query = text_arg(command, s, "query");
    if (!query) return Response::reject(arg_error(command, where, query.error()));
    auto values = values_arg(command, s);
    if (!values) return Response::reject(arg_error(command, where, values.error()));
    items.push_back(Item{std::move(*query), *values});
  }
  return run_batch(*db, items.size(),
                   [&](std::size_t i, persistence::Connection& c, std::chrono::milliseconds left, bool* timed_out) {
                     return run_statement(c, items[i].query, *items[i].values, false, left, timed_out,
                                          statement_clock_);
                   });
}

Response SqlPlugin::execute_batch_packed(const PackedBatch& packed) {
  return run_batch(std::string(packed.db), packed.statements.size(),
                   [&](std::size_t i, persistence::Connection& c, std::chrono::milliseconds left, bool* timed_out) {
                     const auto& s = packed.statements[i];
                     return run_statement(c, s.query, packed.values_of(s), false, left, timed_out, statement_clock_);
                   });
}

Response SqlPlugin::run_batch(const std::string& db, std::size_t count, const BatchStatement& run_one) {
  auto database = databases_->find(db);
  if (!database) return Response::reject(not_loaded(db));
  if (count == 0) return Response::value(ojson::array());

  auto lease = database->acquire_isolated();
  if (!lease) return Response::reject(lease.error());
  auto replies = ojson::array();
  persistence::Connection& connection = **lease;
  auto done = persistence::run_in_transaction(connection.handle(), [&]() -> Result<void> {
    // The limit is the batch's as a whole: it holds its connection and the write lock from the
    // first statement to the last, so statements that each stay below the limit must not add up
    // to a multiple of it. Counted from the first statement, after any wait for the write lock.
    const auto deadline = statement_clock_() + statement_time_limit_;
    const auto stopped = [&](std::size_t i) {
      return "statement " + std::to_string(i + 1) + " of the batch failed: the batch was stopped after running for " +
             time_limit_text(statement_time_limit_) + ", the longest a call of the page may run";
    };
    connection.refuse_transaction_control(true);
    for (std::size_t i = 0; i < count; ++i) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - statement_clock_());
      if (left.count() <= 0) {
        connection.refuse_transaction_control(false);
        return fail(stopped(i));
      }
      bool timed_out = false;
      auto r = run_one(i, connection, left, &timed_out);
      if (!r) {
        connection.refuse_transaction_control(false);
        return fail(timed_out ? stopped(i)
                              : "statement " + std::to_string(i + 1) + " of the batch failed: " + r.error());
      }
      replies.push_back(ojson{{"rowsAffected", r->rows_affected}, {"lastInsertId", r->last_insert_id}});
    }
    connection.refuse_transaction_control(false);
    return {};
  });
  if (!done) {
    using Stage = persistence::TransactionError::Stage;
    const auto& e = done.error();
    if (e.stage == Stage::Begin) return Response::reject("unable to begin the batch transaction: " + e.message);
    if (e.stage == Stage::Commit) return Response::reject("unable to commit the batch transaction: " + e.message);
    return Response::reject(e.message);
  }
  return Response::value(std::move(replies));
}

Response SqlPlugin::close(const nlohmann::json& args) {
  if (!args.is_object() || !args.contains("db") || args["db"].is_null()) {
    for (const auto& name : databases_->names()) databases_->remove(name);
    return Response::value(true);
  }
  auto db = text_arg("close", args, "db");
  if (!db) return Response::reject(db.error());
  if (!databases_->remove(*db)) return Response::reject(not_loaded(*db));
  return Response::value(true);
}

}  // namespace sql
