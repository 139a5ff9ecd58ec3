/*
 * Reads, writes and deletes secrets through libsecret's blocking password calls, each item found
 * by a schema with two string attributes, service and account. get, set and remove all pass the
 * same attribute pair, so the item set writes is the one get finds and remove clears. A library
 * error becomes the refusal text through take_error, which also frees the error.
 */
#include "shell/gtk/secret_store.hpp"

#include <libsecret/secret.h>

#include <string>

namespace {

// A function-local static, so it is built once and its address stays valid for every call; the
// attribute list ends with an entry whose name is null.
const SecretSchema* schema() {
  static const SecretSchema s = {"org.quillora.desktop.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Takes ownership of `error`: returns its message, or `fallback` when the error or its message is
// null, and frees it in both cases (g_clear_error does nothing on null).
std::string take_error(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  g_clear_error(&error);
  return text;
}

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> get(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                                account.c_str(), nullptr);
    if (error) return fail(take_error(error, "the credential store could not be read"));
    // No error and no secret means no item matches the pair: an empty optional, not a failure.
    if (!secret) return std::optional<std::string>();
    std::string value(secret);
    secret_password_free(secret);
    return std::optional<std::string>(std::move(value));
  }

  Result<void> set(const std::string& service, const std::string& account, const std::string& secret) override {
    GError* error = nullptr;
    // The item's label: service "mail" and account "alice" give "mail alice".
    std::string label = service + " " + account;
    gboolean ok =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
                                   "service", service.c_str(), "account", account.c_str(), nullptr);
    // Refused when the call returns FALSE even without an error, in which case the fallback text
    // is the reason.
    if (!ok || error) return fail(take_error(error, "the credential store could not be written"));
    return {};
  }

  Result<void> remove(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    // FALSE without an error means there was nothing to delete, which is fine.
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                               nullptr);
    if (error) return fail(take_error(error, "the credential store could not be changed"));
    return {};
  }
};

}  // namespace

// The store holds no state of its own; each call makes a new one.
std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }
