#include "store/state_key.h"

#include "services/services.h"

namespace kavri {

Outcome<MasterKey> state_key(Env& env, const Services& services, bool create, const KeyCheck& opens) {
  CipherPreload cipher;
  Outcome<MasterKey> key = read_master_key(env, services.credential_store, create, opens);
  if (!key.ok()) return key;
  if (Status loaded = cipher.wait(); !loaded.ok()) return std::move(loaded).failure();
  return key;
}

}  // namespace kavri
