// Services: what a handler receives beside the Env.
//
// Env is the seam to the operating system's calls; the services are what this
// platform offers above them: the credential store that holds the master key,
// the approval dialog and the rule that finds the companion data directory.
// One composition file per platform (services/apple.cpp, services/linux.cpp,
// services/windows.cpp) builds them for the helper process, as LevelDB hands
// its Options to a database; tests build their own with stand-ins.
#pragma once

#include <string>

#include "base/outcome.h"

namespace kavri {

class ApprovalDialog;
class CredentialStore;
class Env;

// The companion data directory as a platform's rule finds it from the
// environment, or kNoDataDirectory (services/data_directory.h).
using DataDirectoryRule = Outcome<std::string> (*)(Env& env);

struct Services {
  CredentialStore& credential_store;
  ApprovalDialog& approval_dialog;
  DataDirectoryRule data_directory;
};

}  // namespace kavri
