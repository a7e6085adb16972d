// The sealed state file: AES-256-GCM of the serialised companion state.
//
// Layout, with no header: 12-byte nonce | ciphertext | 16-byte tag.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/outcome.h"
#include "base/secret_bytes.h"
#include "protocol/json.h"
#include "store/cipher.h"

namespace kavri {

class Env;
struct Services;

// A sealing: the nonce, and the ciphertext followed by its tag.
struct SealedState {
  std::array<std::uint8_t, kNonceSize> nonce{};
  SecretBytes sealed;

  std::span<const std::uint8_t> sealed_bytes() const { return {sealed.data(), sealed.size()}; }
};

// Serialises the document, fetches the master key (creating it on the first
// write) and encrypts under a fresh nonce. The sealing is made in `storage`'s
// memory when that is large enough.
Outcome<SealedState> seal_state(Env& env, const Services& services, const json::Value& document,
                                SecretBytes storage = {});

// The document held by the whole content of a sealed file. The content is
// decrypted in place, so it no longer holds the sealing afterwards.
Outcome<json::Document> unseal_state(Env& env, const Services& services, SecretBytes& content);

// The current document: the state file's, else the backup state file's, else
// the default document. Writes nothing and never creates a key.
Outcome<json::Document> read_state(Env& env, const Services& services);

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
Outcome<StateText> open_state(Env& env, const Services& services, SecretBytes storage = {});

// The current state's text checked in full as read_state reads it, with the
// same failures, but not built into a document.
struct CheckedState : StateText {
  json::Value member;  // the number under the requested top-level key, or null
};

// The current state's text and the number under its top-level member `key`.
// When there is no stored state, the text is empty and the member is the
// default document's.
Outcome<CheckedState> check_state(Env& env, const Services& services, std::string_view key, SecretBytes storage = {});

// The "read_state" action: {"state": document}.
Outcome<json::Document> handle_read_state(Env& env, const Services& services);

}  // namespace kavri
