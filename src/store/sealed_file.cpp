#include "store/sealed_file.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <string>

#include "keys/master_key.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/system_error.h"
#include "store/locations.h"
#include "store/store_lock.h"

namespace kavri {
namespace {

constexpr const char* kKeyMissing =
    "The companion encryption key is missing from the operating-system credential store.";

CipherKey key_bytes(const MasterKey& key) { return CipherKey(key.data(), kKeySize); }

json::Document default_document() {
  json::Document document;
  document.root = json::make_object(document.arena, {
                                                        {"apiSnapshots", json::make_object(document.arena, {})},
                                                        {"connections", json::make_object(document.arena, {})},
                                                        {"revision", json::Value::unsigned_integer(0)},
                                                        {"schemaVersion", json::Value::unsigned_integer(1)},
                                                        {"workspacePolicies", json::make_object(document.arena, {})},
                                                    });
  return document;
}

// The whole file; nullopt when it does not exist.
Outcome<std::optional<SecretBytes>> read_whole_file(Env& env, const std::string& path) {
  SysResult<FileHandle> file = open_handle(env, path, O_RDONLY, 0);
  SysStatus read{file.error};
  SecretBytes content;
  if (file.ok()) read = read_to_end(env, file.value.fd(), content.bytes());
  if (read.ok()) return std::optional<SecretBytes>(std::move(content));
  if (read.error == ENOENT) return std::optional<SecretBytes>();
  return fail("Unable to read encrypted companion state: " + system_error_text(read.error));
}

Outcome<json::Document> unseal_file(Env& env, Outcome<std::optional<SecretBytes>>& file) {
  if (!file.ok()) return std::move(file).failure();
  return unseal_state(env, *file.value());
}

}  // namespace

Outcome<SealedState> seal_state(Env& env, const json::Value& document) {
  SealedState result;
  std::string& text = result.sealed.bytes();
  if (Status written = json::write_value(document, text); !written.ok()) {
    return fail("Unable to serialize companion state: " + written.error());
  }
  std::size_t plaintext_size = text.size();
  Outcome<std::optional<MasterKey>> key = read_master_key(env, true);
  if (!key.ok()) return std::move(key).failure();
  if (!key.value()) return fail(kKeyMissing);
  if (Status loaded = load_cipher(); !loaded.ok()) return std::move(loaded).failure();
  if (SysStatus drawn = env.secure_random(result.nonce.data(), result.nonce.size()); !drawn.ok()) {
    return fail("Unable to draw a nonce for companion state encryption: " + system_error_text(drawn.error));
  }
  // Encrypted before the tag is appended, so a reallocation copies only ciphertext.
  std::array<std::uint8_t, kTagSize> tag{};
  Status encrypted = encrypt_in_place(key_bytes(*key.value()), result.nonce,
                                      std::span<std::uint8_t>(result.sealed.data(), plaintext_size), tag);
  if (!encrypted.ok()) return std::move(encrypted).failure();
  text.append(reinterpret_cast<const char*>(tag.data()), tag.size());
  return result;
}

Outcome<json::Document> unseal_state(Env& env, SecretBytes& content) {
  if (content.size() <= kNonceSize) return fail("Stored companion state is truncated.");
  Outcome<std::optional<MasterKey>> key = read_master_key(env, false);
  if (!key.ok()) return std::move(key).failure();
  if (!key.value()) return fail(kKeyMissing);
  if (Status loaded = load_cipher(); !loaded.ok()) return std::move(loaded).failure();
  if (content.size() < kNonceSize + kTagSize) {
    return fail("Companion state authentication failed; the encrypted state may have been modified.");
  }
  std::size_t plaintext_size = content.size() - kNonceSize - kTagSize;
  std::uint8_t* nonce = content.data();
  std::uint8_t* ciphertext = nonce + kNonceSize;
  Status decrypted = decrypt_in_place(key_bytes(*key.value()), Nonce(nonce, kNonceSize),
                                      std::span<std::uint8_t>(ciphertext, plaintext_size),
                                      std::span<const std::uint8_t, kTagSize>(ciphertext + plaintext_size, kTagSize));
  if (!decrypted.ok()) return std::move(decrypted).failure();
  json::Document document;
  Outcome<json::Value> parsed = json::read_bytes(
      std::string_view(reinterpret_cast<const char*>(ciphertext), plaintext_size), document.arena);
  if (!parsed.ok()) return fail("Stored companion state is invalid: " + parsed.error());
  document.root = parsed.value();
  return document;
}

Outcome<json::Document> read_state(Env& env) {
  Outcome<std::string> state = state_path(env);
  if (!state.ok()) return std::move(state).failure();
  Outcome<std::string> backup = backup_state_path(env);
  if (!backup.ok()) return std::move(backup).failure();
  Outcome<std::optional<SecretBytes>> file = read_whole_file(env, state.value());
  if (file.ok() && !file.value()) file = read_whole_file(env, backup.value());
  if (file.ok() && !file.value()) return default_document();
  return unseal_file(env, file);
}

Outcome<json::Document> handle_read_state(Env& env) {
  Outcome<StoreLock> lock = acquire_store_lock(env);
  if (!lock.ok()) return std::move(lock).failure();
  Outcome<json::Document> document = read_state(env);
  if (!document.ok()) return document;
  json::Document& d = document.value();
  d.root = json::make_object(d.arena, {{"state", d.root}});
  return document;
}

}  // namespace kavri
