// The Credential Manager client on the real Credential Manager of the system
// (under Wine, the one of the build's Wine prefix).
#include <windows.h>
#include <wincred.h>

#include <string_view>

#include "backend.h"
#include "keys/credential_manager_store.h"
#include "keys/master_key.h"
#include "platform/windows_text.h"

namespace kavri::testing {

std::wstring credential_target(const std::string& service) {
  return to_utf16(credential_target_name(service, kMasterKeyAccount)).value();
}

namespace {

// The client's store, with the removal of a found item refused as the system
// refuses one the user may not change. Credential Manager removes any
// credential of the user when asked, so the refusal is made here.
class RefusingRemoval final : public CredentialStore {
 public:
  explicit RefusingRemoval(CredentialStore& store) : store_(store) {}
  std::variant<std::string, CredentialStoreError> get_text(const std::string& service,
                                                           const std::string& account) override {
    return store_.get_text(service, account);
  }
  std::optional<CredentialStoreError> set_text(const std::string& service, const std::string& account,
                                               const std::string& text) override {
    return store_.set_text(service, account, text);
  }
  std::optional<CredentialStoreError> delete_entry(const std::string&, const std::string&) override {
    return CredentialStoreError{CredentialStoreErrorKind::PlatformFailure, refusal()};
  }
  static std::string refusal() { return windows_error_description(ERROR_ACCESS_DENIED); }

 private:
  CredentialStore& store_;
};

class CredentialManagerBackend final : public Backend {
 public:
  CredentialStore& store() override { return *store_; }
  void plant(const std::string& service, const std::string& data) override {
    std::wstring target = credential_target(service);
    std::wstring user = to_utf16(kMasterKeyAccount).value();
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.UserName = user.data();
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(data.data()));
    credential.CredentialBlobSize = static_cast<DWORD>(data.size());
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    if (!CredWriteW(&credential, 0)) std::abort();
  }
  std::vector<std::string> stored(const std::string& service) override {
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(credential_target(service).c_str(), CRED_TYPE_GENERIC, 0, &credential)) return {};
    std::string data(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize);
    CredFree(credential);
    return {data};
  }
  Refusing refuse_next_removal() override {
    return {refusing_, "Platform secure storage failure: " + RefusingRemoval::refusal()};
  }

 private:
  std::unique_ptr<CredentialStore> store_ = make_credential_manager_store();
  RefusingRemoval refusing_{*store_};
};

}  // namespace

std::unique_ptr<Backend> make_credential_manager_backend() { return std::make_unique<CredentialManagerBackend>(); }

}  // namespace kavri::testing
