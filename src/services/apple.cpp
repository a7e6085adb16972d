// The services of the helper on macOS: the login keychain for the key, the
// AppleScript runner for the dialog, the data directory under
// ~/Library/Application Support.
#include <memory>

#include "approval/applescript_dialog.h"
#include "keys/keychain_store.h"
#include "keys/remembering_credential_store.h"
#include "services/data_directory.h"
#include "services/platform_services.h"

namespace kavri {

CredentialStore& platform_credential_store() {
  static const std::unique_ptr<CredentialStore> store = make_keychain_store();
  return *store;
}

const Services& platform_services() {
  static RememberingCredentialStore keys(platform_credential_store());
  static AppleScriptDialog dialog;
  static const Services services{keys, dialog, library_companion_directory};
  return services;
}

}  // namespace kavri
