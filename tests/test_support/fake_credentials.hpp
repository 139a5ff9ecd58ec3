/*
 * Stores credentials in a map keyed by service and account; set and remove share one write
 * counter, and the write whose count equals fail_on_write fails without touching the map.
 */
#pragma once

#include <map>
#include <utility>

#include "main/secure_store.hpp"

// An in-memory credential store; `fail_on_write` makes the n-th write (1-based) fail.
class FakeCredentials : public CredentialStore {
 public:
  std::map<std::pair<std::string, std::string>, std::string> items;
  int writes = 0;
  // Zero matches no write, since the counter is already 1 at the first; 2 fails the second set or
  // remove.
  int fail_on_write = 0;

  Result<std::optional<std::string>> get(const std::string& service, const std::string& account) override {
    auto it = items.find({service, account});
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<void> set(const std::string& service, const std::string& account, const std::string& secret) override {
    if (++writes == fail_on_write) return fail("the credential store is locked");
    items[{service, account}] = secret;
    return {};
  }
  Result<void> remove(const std::string& service, const std::string& account) override {
    if (++writes == fail_on_write) return fail("the credential store is locked");
    items.erase({service, account});
    return {};
  }
};
