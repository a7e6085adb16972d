// The master key that seals the companion state, fetched from the credential
// store with the cipher's library made ready for it.
#pragma once

#include "base/outcome.h"
#include "crypto/cipher.h"
#include "keys/master_key.h"

namespace kavri {

class Env;
struct Services;

// The master key, with the cipher's library loaded (libcrypto loads while the
// lookup waits on the credential store; libsecret has loaded libgcrypt by the
// time the lookup is done). Without `create`, a missing key is a failure with
// FailureCode::NotFound; with it, a missing key is made. Of several keys in
// the store, the first that `opens` accepts (see read_master_key).
Outcome<MasterKey> state_key(Env& env, const Services& services, bool create, const KeyCheck& opens = {});

// The key's bytes as the cipher takes them.
inline CipherKey cipher_key(const MasterKey& key) { return CipherKey(key.data(), kKeySize); }

}  // namespace kavri
