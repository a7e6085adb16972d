// Every call below is one of Credential Manager's; the error each leaves in
// GetLastError is classified into a CredentialStoreError in one place.
#include "keys/credential_manager_store.h"

#include <windows.h>
#include <wincred.h>

#include <optional>
#include <string_view>
#include <utility>

#include "base/secret_bytes.h"
#include "base/utf8.h"
#include "platform/windows_text.h"

namespace kavri {
namespace {

// The system's description of an error code; "error code N" when it has none.
std::string os_text(DWORD code) {
  std::string description = windows_error_description(code);
  if (description.empty()) return "error code " + std::to_string(code);
  return description;
}

// ERROR_NOT_FOUND is the one code that means there is no such credential; a
// session without credentials (a service's, a network logon's) cannot reach the
// store at all.
CredentialStoreError classify(DWORD code) {
  if (code == ERROR_NOT_FOUND) return {CredentialStoreErrorKind::NoEntry, {}};
  if (code == ERROR_NO_SUCH_LOGON_SESSION) return {CredentialStoreErrorKind::NoAccess, os_text(code)};
  return {CredentialStoreErrorKind::PlatformFailure, os_text(code)};
}

CredentialStoreError last_error() { return classify(GetLastError()); }

// The target or user name in UTF-16; a name that is not UTF-8 cannot be one.
std::optional<std::wstring> wide_name(const std::string& name) { return to_utf16(name); }

CredentialStoreError invalid_name() { return classify(ERROR_INVALID_PARAMETER); }

// A credential read by CredReadW, its blob wiped before it is freed.
class ReadCredential {
 public:
  ReadCredential() = default;
  ReadCredential(const ReadCredential&) = delete;
  ReadCredential& operator=(const ReadCredential&) = delete;
  ~ReadCredential() {
    if (credential_ == nullptr) return;
    if (credential_->CredentialBlob != nullptr) {
      wipe_memory(credential_->CredentialBlob, credential_->CredentialBlobSize);
    }
    CredFree(credential_);
  }
  PCREDENTIALW* out() { return &credential_; }
  std::string_view blob() const {
    return {reinterpret_cast<const char*>(credential_->CredentialBlob), credential_->CredentialBlobSize};
  }

 private:
  PCREDENTIALW credential_ = nullptr;
};

class CredentialManagerStore final : public CredentialStore {
 public:
  std::variant<std::string, CredentialStoreError> get_text(const std::string& service,
                                                           const std::string& account) override {
    std::optional<std::wstring> target = wide_name(credential_target_name(service, account));
    if (!target) return invalid_name();
    ReadCredential credential;
    if (!CredReadW(target->c_str(), CRED_TYPE_GENERIC, 0, credential.out())) return last_error();
    if (!is_valid_utf8(credential.blob())) return CredentialStoreError{CredentialStoreErrorKind::BadEncoding, {}};
    return std::string(credential.blob());
  }

  std::optional<CredentialStoreError> set_text(const std::string& service, const std::string& account,
                                               const std::string& text) override {
    std::optional<std::wstring> target = wide_name(credential_target_name(service, account));
    std::optional<std::wstring> user = wide_name(account);
    if (!target || !user) return invalid_name();
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target->data();
    credential.UserName = user->data();
    // The text alone, without a terminator.
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(text.data()));
    credential.CredentialBlobSize = static_cast<DWORD>(text.size());
    // This machine only: the state it opens is kept on this machine too.
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    if (!CredWriteW(&credential, 0)) return last_error();
    return std::nullopt;
  }

  std::optional<CredentialStoreError> delete_entry(const std::string& service, const std::string& account) override {
    std::optional<std::wstring> target = wide_name(credential_target_name(service, account));
    if (!target) return invalid_name();
    if (!CredDeleteW(target->c_str(), CRED_TYPE_GENERIC, 0)) return last_error();
    return std::nullopt;
  }
};

}  // namespace

std::string credential_target_name(const std::string& service, const std::string& account) {
  return service + "/" + account;
}

std::unique_ptr<CredentialStore> make_credential_manager_store() { return std::make_unique<CredentialManagerStore>(); }

}  // namespace kavri
