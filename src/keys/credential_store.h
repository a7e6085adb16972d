// The client of the operating system's credential store.
#pragma once

namespace kavri {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
};

// The credential store of this build's platform, made on first use.
CredentialStore& platform_credential_store();

}  // namespace kavri
