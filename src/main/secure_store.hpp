#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/result.hpp"

// The credential store of a signed-in user, kept in the platform's secret service.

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

nlohmann::ordered_json to_json(const SecureAuthState& s);
Result<SecureAuthState> auth_state_from_json(const nlohmann::json& j);

Result<SecureAuthState> load_secure_auth_state(const SecureStoreConfig& config);
Result<void> store_secure_auth_state(const SecureStoreConfig& config, const SecureAuthState& state);
Result<void> clear_secure_auth_state(const SecureStoreConfig& config);

}  // namespace secure_store
