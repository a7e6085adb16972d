// Services for in-process tests: a credential store of the test's choosing, a
// dialog that no store test opens, and this platform's data directory rule.
#pragma once

#include <string>

#include "approval/approval_dialog.h"
#include "fake_credential_store.h"
#include "services/platform.h"
#include "services/services.h"

namespace kavri::testing {

// Fails when asked: store tests never show a dialog.
class UnusedDialog final : public ApprovalDialog {
 public:
  Outcome<bool> ask(Env&, const std::string&, const std::string&) override {
    return fail("No dialog belongs in this test.");
  }
};

inline Services services_with(CredentialStore& keys,
                              DataDirectoryRule data_directory = platform_services().data_directory) {
  static UnusedDialog dialog;
  return Services{keys, dialog, data_directory};
}

// For tests of the store's files alone: an empty in-memory credential store
// that the test never looks into.
inline Services directory_services(DataDirectoryRule data_directory = platform_services().data_directory) {
  static FakeCredentialStore keys;
  return services_with(keys, data_directory);
}

}  // namespace kavri::testing
