#pragma once

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "persistence/connection.hpp"

namespace persistence {

// One loaded library database: the connection the page's single statements run on, in the order
// they arrive, and a few more connections for work that needs a transaction of its own (an import
// batch, a page batch), so that such a transaction never takes in, commits or rolls back a
// statement sent by another caller.
class Database {
 public:
  // Opens the page connection; the file is created when missing.
  static Result<std::shared_ptr<Database>> open(std::filesystem::path file);

  const std::filesystem::path& file() const { return file_; }

  // Calls `fn(Connection&)` on the page connection, one caller at a time. Blocks while another
  // call runs.
  template <typename Fn>
  auto with_page_connection(Fn&& fn) {
    std::lock_guard lock(page_mutex_);
    return fn(*page_);
  }

  // A connection held for the lease's lifetime. A connection left inside a transaction is closed
  // instead of being handed out again.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : owner_(other.owner_), connection_(std::move(other.connection_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }

   private:
    friend class Database;
    Lease(Database* owner, std::unique_ptr<Connection> c) : owner_(owner), connection_(std::move(c)) {}
    Database* owner_;
    std::unique_ptr<Connection> connection_;
  };

  // Waits while `kMaxIsolated` connections are out; opens a new one when none is idle.
  Result<Lease> acquire_isolated();

  static constexpr std::size_t kMaxIsolated = 4;

 private:
  Database(std::filesystem::path file, std::unique_ptr<Connection> page);
  void give_back(std::unique_ptr<Connection> c);

  std::filesystem::path file_;
  std::mutex page_mutex_;
  std::unique_ptr<Connection> page_;

  std::mutex pool_mutex_;
  std::condition_variable pool_freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t out_ = 0;
};

// The SQL plugin's table of loaded databases, connection string ("sqlite:viewer.db") to database.
// The shell registers one instance as managed state and hands the same object to the SQL plugin,
// so the backend's import command works on the database the page loaded. Safe to use from any
// thread.
class LoadedDatabases {
 public:
  // The database loaded under `db`, or null. Takes the reader lock only for the lookup.
  std::shared_ptr<Database> find(const std::string& db) const;

  void insert(const std::string& db, std::shared_ptr<Database> database);
  // Returns false when `db` was not loaded. Calls still running on it finish first.
  bool remove(const std::string& db);
  std::vector<std::string> names() const;

  // Held by a load from its check of the table to its insert, so that two first loads of one
  // database never open or migrate it side by side.
  std::mutex& load_mutex() { return load_mutex_; }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<Database>> databases_;
  std::mutex load_mutex_;
};

}  // namespace persistence
