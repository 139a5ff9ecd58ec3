#include "main/secure_store.hpp"

namespace secure_store {

nlohmann::ordered_json to_json(const SecureAuthState& s) {
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  return nlohmann::ordered_json{{"access_token", opt(s.access_token)},
                                {"refresh_token", opt(s.refresh_token)},
                                {"user_email", opt(s.user_email)},
                                {"user_name", opt(s.user_name)}};
}

Result<SecureAuthState> auth_state_from_json(const nlohmann::json& j) {
  if (!j.is_object()) return fail("invalid type: expected an object");
  SecureAuthState s;
  for (auto [key, field] : {std::pair{"access_token", &s.access_token}, std::pair{"refresh_token", &s.refresh_token},
                            std::pair{"user_email", &s.user_email}, std::pair{"user_name", &s.user_name}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return fail(std::string("invalid type for ") + key + ": expected a string or null");
    *field = it->get<std::string>();
  }
  return s;
}

// The platform store comes with the credential-store work; until then every call says so plainly.
Result<SecureAuthState> load_secure_auth_state(const SecureStoreConfig&) {
  return fail("the credential store is not available in this build");
}
Result<void> store_secure_auth_state(const SecureStoreConfig&, const SecureAuthState&) {
  return fail("the credential store is not available in this build");
}
Result<void> clear_secure_auth_state(const SecureStoreConfig&) {
  return fail("the credential store is not available in this build");
}

}  // namespace secure_store
