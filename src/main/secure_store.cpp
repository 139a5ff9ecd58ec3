/*
 * Moves the four session fields between JSON, the struct and the credential store. The accounts
 * table and fields() list them in the same order (access token, refresh token, email, name), so
 * one loop index pairs each item name with its member. Storing writes each field in turn, deleting
 * the item for an absent or empty value, and clearing deletes all four.
 */
#include "main/secure_store.hpp"

#include <array>
#include <utility>

namespace secure_store {

namespace {

// The order must match fields() and the list form in auth_state_from_json; reordering either pairs
// items with the wrong member.
constexpr std::array<const char*, 4> accounts{"access_token", "refresh_token", "user_email", "user_name"};

// The pointers point into s and are valid only while s lives.
std::array<std::optional<std::string>*, 4> fields(SecureAuthState& s) {
  return {&s.access_token, &s.refresh_token, &s.user_email, &s.user_name};
}

}  // namespace

nlohmann::ordered_json to_json(const SecureAuthState& s) {
  // An absent field becomes JSON null, so the object always carries all four keys.
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  return nlohmann::ordered_json{{"access_token", opt(s.access_token)},
                                {"refresh_token", opt(s.refresh_token)},
                                {"user_email", opt(s.user_email)},
                                {"user_name", opt(s.user_name)}};
}

Result<SecureAuthState> auth_state_from_json(const nlohmann::json& j) {
  SecureAuthState s;
  auto targets = fields(s);
  auto take = [](const nlohmann::json& v, std::optional<std::string>& out, const char* name) -> Result<void> {
    // A null value leaves the field absent, the same as a missing key.
    if (v.is_null()) return {};
    if (!v.is_string()) return fail(std::string("invalid type for ") + name + ": expected a string or null");
    out = v.get<std::string>();
    return {};
  };
  if (j.is_array()) {
    // A list is read by position: ["a", "r", null, "n"] leaves user_email absent, while three or
    // five entries fail.
    if (j.size() != 4) return fail("invalid length: expected a list of 4 values");
    for (std::size_t i = 0; i < 4; ++i) {
      auto r = take(j[i], *targets[i], accounts[i]);
      if (!r) return fail(r.error());
    }
    return s;
  }
  if (!j.is_object()) return fail("invalid type: expected an object");
  for (std::size_t i = 0; i < 4; ++i) {
    auto it = j.find(accounts[i]);
    // A missing key leaves the field absent; keys outside the four are never read.
    if (it == j.end()) continue;
    auto r = take(*it, *targets[i], accounts[i]);
    if (!r) return fail(r.error());
  }
  return s;
}

Result<std::optional<std::string>> read_value(CredentialStore& store, const std::string& service,
                                              const std::string& account) {
  return store.get(service, account);
}

Result<void> write_value(CredentialStore& store, const std::string& service, const std::string& account,
                         const std::optional<std::string>& value) {
  // An empty text deletes the item, so a later load gives absent rather than "".
  if (value && !value->empty()) return store.set(service, account, *value);
  return store.remove(service, account);
}

Result<SecureAuthState> load_secure_auth_state(const SecureStoreConfig& config, CredentialStore& store) {
  SecureAuthState s;
  auto targets = fields(s);
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    auto value = read_value(store, config.service, accounts[i]);
    if (!value) return fail(value.error());
    *targets[i] = std::move(*value);
  }
  return s;
}

Result<void> store_secure_auth_state(const SecureStoreConfig& config, CredentialStore& store,
                                     const SecureAuthState& state) {
  // fields() needs a non-const state, so it reads through a copy; the caller's state is untouched.
  SecureAuthState copy = state;
  auto values = fields(copy);
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    auto r = write_value(store, config.service, accounts[i], *values[i]);
    if (!r) return r;
  }
  return {};
}

Result<void> clear_secure_auth_state(const SecureStoreConfig& config, CredentialStore& store) {
  for (const char* account : accounts) {
    // Passing nothing makes write_value remove the item.
    auto r = write_value(store, config.service, account, std::nullopt);
    if (!r) return r;
  }
  return {};
}

}  // namespace secure_store
