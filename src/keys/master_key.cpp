#include "keys/master_key.h"

#include "keys/credential_store.h"

namespace kavri {

MasterKey::MasterKey(MasterKey&& other) noexcept : bytes_(other.bytes_) { other.bytes_.fill(0); }
MasterKey& MasterKey::operator=(MasterKey&& other) noexcept {
  bytes_ = other.bytes_;
  other.bytes_.fill(0);
  return *this;
}
MasterKey::~MasterKey() { bytes_.fill(0); }

Outcome<std::optional<MasterKey>> read_master_key(Env&, bool) { return fail("master key not built yet"); }
Status delete_master_key(Env&) { return fail("master key not built yet"); }

CredentialStore& platform_credential_store() {
  static CredentialStore store;
  return store;
}

}  // namespace kavri
