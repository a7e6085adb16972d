// The services of the helper on Linux and the other systems that are not
// Apple's: the Secret Service through libsecret for the key, a GTK dialog of
// the helper's own for the approval, the data directory by the XDG
// base-directory rule.
#include <memory>

#include "approval/gtk_dialog.h"
#include "keys/remembering_credential_store.h"
#include "keys/secret_service_store.h"
#include "services/data_directory.h"
#include "services/platform_services.h"

namespace kavri {

CredentialStore& platform_credential_store() {
  static const std::unique_ptr<CredentialStore> store = make_secret_service_store();
  return *store;
}

const Services& platform_services() {
  static RememberingCredentialStore keys(platform_credential_store());
  static GtkApprovalDialog dialog;
  static const Services services{keys, dialog, xdg_companion_directory};
  return services;
}

}  // namespace kavri
