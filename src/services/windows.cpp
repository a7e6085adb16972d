// The services of the helper on Windows: Credential Manager for the key, the
// data directory under the user's local application data, a task dialog for
// "approve".
#include <memory>

#include "approval/task_dialog.h"
#include "keys/credential_manager_store.h"
#include "keys/remembering_credential_store.h"
#include "services/data_directory.h"
#include "services/platform_services.h"

namespace kavri {

CredentialStore& platform_credential_store() {
  static const std::unique_ptr<CredentialStore> store = make_credential_manager_store();
  return *store;
}

const Services& platform_services() {
  static RememberingCredentialStore keys(platform_credential_store());
  static TaskDialog dialog;
  static const Services services{keys, dialog, local_app_data_companion_directory};
  return services;
}

}  // namespace kavri
