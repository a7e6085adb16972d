// The credential store of Linux desktops: an item of the Secret Service
// (gnome-keyring, KWallet, KeePassXC, ...) in whichever collection holds it,
// reached through libsecret, which is opened on first use. A new item goes to
// the default collection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "keys/credential_store.h"

namespace kavri {

// The client library's names, tried in order.
std::vector<std::string> secret_service_library_names();

// `library_names` are the candidates for the client library; a store whose
// library cannot be opened reports every operation as NoAccess.
std::unique_ptr<CredentialStore> make_secret_service_store(
    std::vector<std::string> library_names = secret_service_library_names());

// The label of the items this store creates.
inline constexpr const char* kSecretServiceItemLabel = "Kavri companion encryption key";

}  // namespace kavri
