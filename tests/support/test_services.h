// Services for in-process tests: a credential store of the test's choosing, a
// dialog that no store test opens, and this platform's data directory rule.
#pragma once

#include <string>

#include "approval/approval_dialog.h"
#include "fake_credential_store.h"
#include "services/data_directory.h"
#include "services/platform_services.h"
#include "services/services.h"

namespace kavri::testing {

// Fails when asked: store tests never show a dialog.
class UnusedDialog final : public ApprovalDialog {
 public:
  Outcome<bool> ask(Env&, const std::string&, const std::string&) override {
    return fail("No dialog belongs in this test.");
  }
};

// The directory rule of in-process tests: this platform's, which finds the
// directory under the test's HOME. Windows finds it in the user's one local
// application-data folder whatever HOME says, so its tests take the XDG rule.
#if defined(_WIN32)
inline const DataDirectoryRule kTestDirectoryRule = xdg_companion_directory;
#else
inline const DataDirectoryRule kTestDirectoryRule = platform_services().data_directory;
#endif

inline Services services_with(CredentialStore& keys, DataDirectoryRule data_directory = kTestDirectoryRule) {
  static UnusedDialog dialog;
  return Services{keys, dialog, data_directory};
}

// For tests of the store's files alone: an empty in-memory credential store
// that the test never looks into.
inline Services directory_services(DataDirectoryRule data_directory = kTestDirectoryRule) {
  static FakeCredentialStore keys;
  return services_with(keys, data_directory);
}

}  // namespace kavri::testing
