// The sealed state: AES-256-GCM of the serialised companion state.
//
// Layout, with no header: 12-byte nonce | ciphertext | 16-byte tag.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/outcome.h"
#include "base/secret_bytes.h"
#include "crypto/cipher.h"
#include "protocol/json.h"

namespace kavri {

class Env;
struct Services;

// Room a sealing needs beyond its text: the writer's headroom, which also
// holds the tag. A state file is read with as much to spare, so that a
// compare-and-swap can seal a state of about the same size in its memory.
inline constexpr std::size_t kSealingRoom = std::max(kTagSize, json::kWriteHeadroom);

// The beginning of every failure to read the sealed state.
inline constexpr const char* kStateReadFailed = "Unable to read encrypted companion state: ";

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

// Decrypts and authenticates a sealing's whole content in place: the
// plaintext, which follows the nonce within `content`. Never creates a key.
Outcome<std::string_view> unseal_text(Env& env, const Services& services, SecretBytes& content);

// The document held by a sealing's whole content. The content is decrypted in
// place and kept by the document, whose strings point into it.
Outcome<json::Document> unseal_state(Env& env, const Services& services, SecretBytes content);

// The failure of reading an unsealed text: the reader's message as an invalid
// state, or the read's own text when memory ran out.
Failure invalid_state(const Outcome<json::Value>& read);

}  // namespace kavri
