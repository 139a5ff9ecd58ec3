/*
 * Holds, for each library database, one page connection that serves one call at a time and a
 * capped pool of extra connections lent out as leases, along with a locked table from names to
 * databases. acquire_isolated and give_back share pool_mutex_, idle_ and out_. A lease counts
 * against out_ from the moment it is acquired until its destructor calls give_back, which then
 * wakes one waiter.
 */
#include "persistence/loaded_databases.hpp"

namespace persistence {

Database::Database(std::filesystem::path file, std::unique_ptr<Connection> page)
    : file_(std::move(file)), page_(std::move(page)) {}

Result<std::shared_ptr<Database>> Database::open(std::filesystem::path file) {
  QUILLORA_TRY(page, Connection::open(file));
  return std::shared_ptr<Database>(new Database(std::move(file), std::move(page)));
}

Database::Lease::~Lease() {
  // A moved-from lease holds a null connection and gives nothing back, so only the last holder
  // returns the connection and decrements out_.
  if (owner_ && connection_) owner_->give_back(std::move(connection_));
}

Result<Database::Lease> Database::acquire_isolated() {
  std::unique_lock lock(pool_mutex_);
  pool_freed_.wait(lock, [this] { return out_ < kMaxIsolated; });
  ++out_;
  if (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    return Lease(this, std::move(c));
  }
  // The slot is already counted, so the lock is dropped for the slow open. On failure the count is
  // undone and one waiter is woken.
  lock.unlock();
  auto opened = Connection::open(file_);
  if (!opened) {
    std::lock_guard relock(pool_mutex_);
    --out_;
    pool_freed_.notify_one();
    return fail(opened.error());
  }
  return Lease(this, std::move(*opened));
}

void Database::give_back(std::unique_ptr<Connection> c) {
  // A transaction that could not be ended must not be joined by the next user of this connection.
  if (!c->in_autocommit()) c.reset();
  std::lock_guard lock(pool_mutex_);
  if (c) idle_.push_back(std::move(c));
  --out_;
  pool_freed_.notify_one();
}

std::shared_ptr<Database> LoadedDatabases::find(const std::string& db) const {
  std::shared_lock lock(mutex_);
  auto it = databases_.find(db);
  return it == databases_.end() ? nullptr : it->second;
}

void LoadedDatabases::insert(const std::string& db, std::shared_ptr<Database> database) {
  std::unique_lock lock(mutex_);
  databases_[db] = std::move(database);
}

bool LoadedDatabases::remove(const std::string& db) {
  // Declared before the lock, so the shared pointer is released after the unlock; other holders
  // keep the database alive.
  std::shared_ptr<Database> removed;  // closed outside the lock, once the last user lets go
  std::unique_lock lock(mutex_);
  auto it = databases_.find(db);
  if (it == databases_.end()) return false;
  removed = std::move(it->second);
  databases_.erase(it);
  lock.unlock();
  return true;
}

std::vector<std::string> LoadedDatabases::names() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [name, _] : databases_) out.push_back(name);
  return out;
}

}  // namespace persistence
