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

std::string CredentialStoreError::text() const { return detail; }

CredentialStore& platform_credential_store() {
  struct Unbuilt final : CredentialStore {
    std::variant<std::string, CredentialStoreError> get_text(const std::string&, const std::string&) override {
      return CredentialStoreError{CredentialStoreErrorKind::NoAccess, "not built yet"};
    }
    std::optional<CredentialStoreError> set_text(const std::string&, const std::string&, const std::string&) override {
      return CredentialStoreError{CredentialStoreErrorKind::NoAccess, "not built yet"};
    }
    std::optional<CredentialStoreError> delete_entry(const std::string&, const std::string&) override {
      return CredentialStoreError{CredentialStoreErrorKind::NoAccess, "not built yet"};
    }
  };
  static Unbuilt store;
  return store;
}

}  // namespace kavri
