// The credential store of the platform this helper is built for.
#include "keys/credential_store.h"

#if defined(__APPLE__)
#include "keys/keychain_store.h"
#else
#include "keys/secret_service_store.h"
#endif

namespace kavri {

CredentialStore& platform_credential_store() {
#if defined(__APPLE__)
  static const std::unique_ptr<CredentialStore> store = make_keychain_store();
#else
  static const std::unique_ptr<CredentialStore> store = make_secret_service_store();
#endif
  return *store;
}

}  // namespace kavri
