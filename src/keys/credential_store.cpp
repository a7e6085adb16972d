#include "keys/credential_store.h"

#include <utility>

#include "base/secret_bytes.h"

namespace kavri {

std::string CredentialStoreError::text() const {
  switch (kind) {
    case CredentialStoreErrorKind::NoEntry:
      return "No matching entry found in secure storage";
    case CredentialStoreErrorKind::NoAccess:
      return "Couldn't access platform secure storage: " + detail;
    case CredentialStoreErrorKind::PlatformFailure:
      return "Platform secure storage failure: " + detail;
    case CredentialStoreErrorKind::BadEncoding:
      return "Data is not UTF-8 encoded";
    case CredentialStoreErrorKind::InvalidAttribute:
      return "Attribute service is invalid: cannot be empty";
  }
  return detail;
}

std::optional<CredentialStoreError> CredentialStore::find_text(const std::string& service, const std::string& account,
                                                               const Take& take) {
  auto found = get_text(service, account);
  if (auto* error = std::get_if<CredentialStoreError>(&found)) return std::move(*error);
  SecretBytes text;
  text.bytes() = std::move(std::get<std::string>(found));
  take(text.bytes(), false);
  return std::nullopt;
}

std::variant<CredentialEntry, CredentialStoreError> CredentialEntry::open(CredentialStore& store, std::string service,
                                                                          std::string account) {
  if (service.empty()) return CredentialStoreError{CredentialStoreErrorKind::InvalidAttribute, {}};
  return CredentialEntry(store, std::move(service), std::move(account));
}

}  // namespace kavri
