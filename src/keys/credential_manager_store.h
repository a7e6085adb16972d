// The credential store of Windows: a generic credential of the user's
// Credential Manager, whose target name is "<service>/<account>", whose user
// name is the account and whose blob is the text, kept on this machine only.
#pragma once

#include <memory>
#include <string>

#include "keys/credential_store.h"

namespace kavri {

std::unique_ptr<CredentialStore> make_credential_manager_store();

// The target name of the entry (service, account).
std::string credential_target_name(const std::string& service, const std::string& account);

}  // namespace kavri
