// The credential store of macOS: generic-password items in the default
// keychain of the user preference domain, through the Security framework.
#pragma once

#include <memory>

#include "keys/credential_store.h"

namespace kavri {

std::unique_ptr<CredentialStore> make_keychain_store();

}  // namespace kavri
