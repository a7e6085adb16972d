// The master key: 32 random bytes whose only home is the credential store.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/outcome.h"
#include "crypto/cipher.h"

namespace kavri {

class CredentialStore;
class Env;

// The cipher's key bytes (kKeySize); wiped when released.
class MasterKey {
 public:
  static constexpr std::size_t kSize = kKeySize;
  MasterKey() = default;
  MasterKey(const MasterKey&) = delete;
  MasterKey& operator=(const MasterKey&) = delete;
  MasterKey(MasterKey&& other) noexcept;
  MasterKey& operator=(MasterKey&& other) noexcept;
  ~MasterKey();

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

// The account of the key's item in the credential store.
inline constexpr const char* kMasterKeyAccount = "canonical-master-key-v1";

// The service name of the key's item: this build's credential-store service.
const std::string& credential_service_name();

// The key stored in `store`; with `create`, a new one is made and stored when
// none exists. Without `create`, no key is a failure with FailureCode::NotFound.
Outcome<MasterKey> read_master_key(Env& env, CredentialStore& store, bool create);

// Removes the key's item from `store`; no item is success.
Status delete_master_key(CredentialStore& store);

// The same, for the item of another service name.
Outcome<MasterKey> read_master_key(Env& env, CredentialStore& store, const std::string& service, bool create);
Status delete_master_key(CredentialStore& store, const std::string& service);

}  // namespace kavri
