// The master key: 32 random bytes whose only home is the credential store.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// Whether a key opens what the caller holds sealed under the stored key.
using KeyCheck = std::function<bool(const MasterKey& key)>;

// The key stored in `store`; with `create`, a new one is made and stored when
// none exists. Without `create`, no key is a failure with FailureCode::NotFound.
// Where the store holds more than one, the first that `opens` accepts is the
// key, and the last one offered is taken unasked: nothing is left to prefer to
// it. Without `opens`, the store's preferred one.
Outcome<MasterKey> read_master_key(Env& env, CredentialStore& store, bool create, const KeyCheck& opens = {});

// Removes the key's item from `store`; no item is success.
Status delete_master_key(CredentialStore& store);

// The same, for the item of another service name.
Outcome<MasterKey> read_master_key(Env& env, CredentialStore& store, const std::string& service, bool create,
                                   const KeyCheck& opens = {});
Status delete_master_key(CredentialStore& store, const std::string& service);

}  // namespace kavri
