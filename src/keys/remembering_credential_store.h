// A credential store that remembers the text it has found, so that the steps
// of one action that each need the key ask the platform's store once.
#pragma once

#include <optional>
#include <string>

#include "base/secret_bytes.h"
#include "keys/credential_store.h"

namespace kavri {

// Only a found text is remembered, never an absence or a failure, and only
// until the entry is set or deleted: the next read after either asks the store
// again and so confirms what it holds. The text is wiped when forgotten.
class RememberingCredentialStore final : public CredentialStore {
 public:
  explicit RememberingCredentialStore(CredentialStore& store) : store_(store) {}

  std::variant<std::string, CredentialStoreError> get_text(const std::string& service,
                                                           const std::string& account) override;
  std::optional<CredentialStoreError> set_text(const std::string& service, const std::string& account,
                                               const std::string& text) override;
  std::optional<CredentialStoreError> delete_entry(const std::string& service, const std::string& account) override;
  // Of several entries, the one taken is remembered, and offered alone after.
  std::optional<CredentialStoreError> find_text(const std::string& service, const std::string& account,
                                                const Take& take) override;

 private:
  bool remembers(const std::string& service, const std::string& account) const;
  void remember(const std::string& service, const std::string& account, const std::string& text);
  void forget();

  CredentialStore& store_;
  std::string service_, account_;
  std::optional<SecretBytes> text_;
};

}  // namespace kavri
