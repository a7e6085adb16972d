// The current companion state: the state file's, else the backup state
// file's, else the default document. Reading it writes nothing and never
// creates a key.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/outcome.h"
#include "base/secret_bytes.h"
#include "crypto/cipher.h"
#include "protocol/json.h"
#include "store/locations.h"

namespace kavri {

class Env;
struct Services;

// The current document.
Outcome<json::Document> read_state(Env& env, const Services& services, const StoreDirectory& directory);

// The current state's text, as the sealed file holds it.
struct StateText {
  bool stored = false;   // whether a state or backup state file was found
  SecretBytes content;   // the sealed file, decrypted in place
  std::size_t size = 0;  // bytes of plaintext, which follow the nonce

  std::string_view text() const {
    return {reinterpret_cast<const char*>(content.data()) + (stored ? kNonceSize : 0), size};
  }
};

// The current state's text, decrypted and authenticated but not read; empty
// when there is no stored state. The file is read into `storage`'s memory
// when that is large enough.
Outcome<StateText> open_state(Env& env, const Services& services, const StoreDirectory& directory,
                              SecretBytes storage = {});

// The current state's text checked in full as read_state reads it, with the
// same failures, but not built into a document.
struct CheckedState : StateText {
  json::Value member;  // the number under the requested top-level key, or null
};

// The current state's text and the number under its top-level member `key`.
// When there is no stored state, the text is empty and the member is the
// default document's.
Outcome<CheckedState> check_state(Env& env, const Services& services, const StoreDirectory& directory,
                                  std::string_view key, SecretBytes storage = {});

}  // namespace kavri
