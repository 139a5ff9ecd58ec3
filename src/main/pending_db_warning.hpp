#pragma once

#include <mutex>
#include <optional>

#include "db_integrity/warning.hpp"

// The warning of the start-up database check, held for the whole run: written once by the setup
// step, read by the page-load step and "get_pending_db_warning". Any thread (it locks).
class PendingDbWarning {
 public:
  // Keeps the first warning; a later one is dropped.
  void store(db_integrity::DbIntegrityWarning warning) {
    std::lock_guard lock(mutex_);
    if (!warning_) warning_ = std::move(warning);
  }

  std::optional<db_integrity::DbIntegrityWarning> get() const {
    std::lock_guard lock(mutex_);
    return warning_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<db_integrity::DbIntegrityWarning> warning_;
};
