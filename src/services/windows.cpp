// The services of the helper on Windows: Credential Manager for the key, the
// data directory under the user's local application data, a task dialog for
// "approve".
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <memory>

#include "approval/task_dialog.h"
#include "keys/credential_manager_store.h"
#include "keys/remembering_credential_store.h"
#include "platform/windows_text.h"
#include "services/platform.h"

namespace kavri {
namespace {

// <local application data>\Kavri: Local, not Roaming, since the key that opens
// the state stays on this machine. HOME is not read. A profile that lacks the
// folder has it created (KF_FLAG_CREATE), as the helper creates Kavri inside.
Outcome<std::string> local_app_data_companion_directory(Env&) {
  wchar_t* folder = nullptr;
  HRESULT found = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &folder);
  std::optional<std::string> path;
  if (SUCCEEDED(found) && folder != nullptr) path = to_utf8(folder);
  CoTaskMemFree(folder);
  if (!path || path->empty()) return fail("Unable to resolve the local application-data directory.");
  return *path + "\\Kavri";
}

}  // namespace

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
