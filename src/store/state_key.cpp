#include "store/state_key.h"

#include <optional>

#include "services/services.h"

namespace kavri {

Outcome<MasterKey> state_key(Env& env, const Services& services, bool create) {
  CipherPreload cipher;
  Outcome<std::optional<MasterKey>> key = read_master_key(env, services.credential_store, create);
  if (!key.ok()) return std::move(key).failure();
  if (!key.value()) {
    return fail("The companion encryption key is missing from the operating-system credential store.");
  }
  if (Status loaded = cipher.wait(); !loaded.ok()) return std::move(loaded).failure();
  return std::move(*key.value());
}

}  // namespace kavri
