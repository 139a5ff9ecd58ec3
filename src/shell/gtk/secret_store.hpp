#pragma once

#include <memory>

#include "common/credential_store.hpp"

// The credential store on the desktop session's Secret Service (libsecret), one item per
// (service, account) pair in the default collection. Its calls block on the session bus: a worker
// runs them.
std::shared_ptr<CredentialStore> make_secret_service_store();
