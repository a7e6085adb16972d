#include "store/sealed_state.h"

#include <cstdint>
#include <string>

#include "platform/env.h"
#include "platform/system_error.h"
#include "protocol/document_memory.h"
#include "store/state_key.h"

namespace kavri {
namespace {

constexpr const char* kSerializeFailed = "Unable to serialize companion state: ";

// Verifies and decrypts a sealing's whole content in place under `key`.
Status open_sealing(const MasterKey& key, SecretBytes& content) {
  if (content.size() < kNonceSize + kTagSize) {
    return fail("Companion state authentication failed; the encrypted state may have been modified.",
                FailureCode::Corrupt);
  }
  std::size_t plaintext_size = content.size() - kNonceSize - kTagSize;
  std::uint8_t* nonce = content.data();
  std::uint8_t* ciphertext = nonce + kNonceSize;
  return decrypt_in_place(cipher_key(key), Nonce(nonce, kNonceSize),
                          std::span<std::uint8_t>(ciphertext, plaintext_size),
                          std::span<const std::uint8_t, kTagSize>(ciphertext + plaintext_size, kTagSize));
}

// Whether `key` opens the sealing, tried on a copy so that `content` stays as it is.
bool opens_sealing(const MasterKey& key, const SecretBytes& content) {
  SecretBytes copy;
  if (!reserve_wiping(copy.bytes(), content.size())) return false;
  copy.bytes().assign(content.bytes());
  return open_sealing(key, copy).ok();
}

}  // namespace

Failure invalid_state(const Outcome<json::Value>& read) {
  if (read.is(FailureCode::Unavailable)) return fail(kStateReadFailed + read.error(), FailureCode::Unavailable);
  return fail("Stored companion state is invalid: " + read.error(), FailureCode::Corrupt);
}

Outcome<SealedState> seal_state(Env& env, const Services& services, const json::Value& document, SecretBytes storage) {
  SealedState result;
  result.sealed = std::move(storage);
  // Written without being sized first: the storage (in a compare-and-swap, the
  // buffer the current state file was read into, with room to spare) usually
  // holds the text; else the writer grows it, wiping each smaller copy.
  result.sealed.wipe();
  std::string& text = result.sealed.bytes();
  env.prefer_huge_pages(text.data(), text.capacity());
  Status written = json::write_value(document, text);
  if (written.is(FailureCode::Unavailable)) return memory_failure(kSerializeFailed);
  if (!written.ok()) return fail(kSerializeFailed + written.error());
  const std::size_t plaintext_size = text.size();
  // The tag goes behind the ciphertext, into room the writer's headroom leaves as a rule.
  if (!reserve_wiping(text, plaintext_size + kTagSize)) return memory_failure(kSerializeFailed);
  Outcome<MasterKey> key = state_key(env, services, true);
  if (!key.ok()) return std::move(key).failure();
  if (SysStatus drawn = env.secure_random(result.nonce.data(), result.nonce.size()); !drawn.ok()) {
    return fail("Unable to draw a nonce for companion state encryption: " + system_error_text(drawn.error));
  }
  std::array<std::uint8_t, kTagSize> tag{};
  Status encrypted = encrypt_in_place(cipher_key(key.value()), result.nonce,
                                      std::span<std::uint8_t>(result.sealed.data(), plaintext_size), tag);
  if (!encrypted.ok()) return std::move(encrypted).failure();
  text.append(reinterpret_cast<const char*>(tag.data()), tag.size());
  return result;
}

Outcome<std::string_view> unseal_text(Env& env, const Services& services, SecretBytes& content) {
  if (content.size() <= kNonceSize) return fail("Stored companion state is truncated.", FailureCode::Corrupt);
  // Of several keys in the store, the one that opens this sealing is the key.
  Outcome<MasterKey> key = state_key(
      env, services, false, [&content](const MasterKey& candidate) { return opens_sealing(candidate, content); });
  if (!key.ok()) return std::move(key).failure();
  if (Status decrypted = open_sealing(key.value(), content); !decrypted.ok()) return std::move(decrypted).failure();
  std::size_t plaintext_size = content.size() - kNonceSize - kTagSize;
  std::uint8_t* ciphertext = content.data() + kNonceSize;
  return std::string_view(reinterpret_cast<const char*>(ciphertext), plaintext_size);
}

Outcome<json::Document> unseal_state(Env& env, const Services& services, SecretBytes content) {
  Outcome<std::string_view> plaintext = unseal_text(env, services, content);
  if (!plaintext.ok()) return std::move(plaintext).failure();
  const std::size_t size = plaintext.value().size();
  json::Document document;
  document.text = std::move(content);
  if (!reserve_document_memory(env, document.arena, size)) return memory_failure(kStateReadFailed);
  Outcome<json::Value> parsed = json::read_own_text(document, kNonceSize, size);
  if (!parsed.ok()) return invalid_state(parsed);
  document.root = parsed.value();
  return document;
}

}  // namespace kavri
