#pragma once

#include <optional>
#include <string>

#include "common/result.hpp"

// The platform's credential facility: a service and an account name lead to one secret text.
// The secure-store commands call it on the main thread; an implementation must bear calls from any
// one thread at a time.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Nothing when no such item exists.
  virtual Result<std::optional<std::string>> get(const std::string& service, const std::string& account) = 0;
  // Creates or replaces the item.
  virtual Result<void> set(const std::string& service, const std::string& account, const std::string& secret) = 0;
  // Deleting an item that does not exist is a success.
  virtual Result<void> remove(const std::string& service, const std::string& account) = 0;
};
