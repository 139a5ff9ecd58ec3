#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/credential_store.hpp"
#include "common/result.hpp"

// The credential store of a signed-in user: one item per field of the session, identified by the
// application's service name and the field's name, kept in the platform's secret store and never
// written anywhere else or logged. The calls block on the secret store: a worker runs them.

struct SecureStoreConfig {
  std::string service;  // the application identifier
};

namespace secure_store {

struct SecureAuthState {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> user_email;
  std::optional<std::string> user_name;
};

// All four keys, in field order, null for an absent field.
nlohmann::ordered_json to_json(const SecureAuthState& s);
// An object (missing or null keys are absent, other keys ignored) or a list of the four values.
Result<SecureAuthState> auth_state_from_json(const nlohmann::json& j);

Result<std::optional<std::string>> read_value(CredentialStore& store, const std::string& service,
                                              const std::string& account);
// A present, non-empty text creates or replaces the item; an absent or empty one deletes it.
Result<void> write_value(CredentialStore& store, const std::string& service, const std::string& account,
                         const std::optional<std::string>& value);

// Each stops at the first failing item and returns its error; items handled before it stay as they
// were made (there is no rollback).
Result<SecureAuthState> load_secure_auth_state(const SecureStoreConfig& config, CredentialStore& store);
Result<void> store_secure_auth_state(const SecureStoreConfig& config, CredentialStore& store,
                                     const SecureAuthState& state);
Result<void> clear_secure_auth_state(const SecureStoreConfig& config, CredentialStore& store);

}  // namespace secure_store
