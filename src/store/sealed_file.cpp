#include "store/sealed_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "keys/master_key.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/system_error.h"
#include "protocol/document_memory.h"
#include "services/services.h"
#include "store/locations.h"
#include "store/store_lock.h"

namespace kavri {
namespace {

constexpr const char* kInvalidState = "Stored companion state is invalid: ";
constexpr const char* kReadFailed = "Unable to read encrypted companion state: ";
constexpr const char* kSerializeFailed = "Unable to serialize companion state: ";
constexpr const char* kKeyMissing =
    "The companion encryption key is missing from the operating-system credential store.";

// Room a sealing needs beyond its text: the writer's headroom, which also
// holds the tag. A state file is read with as much to spare, so that a
// compare-and-swap can seal a state of about the same size in its memory.
constexpr std::size_t kSealingRoom = std::max(kTagSize, json::kWriteHeadroom);

// The failure of reading a plaintext: the reader's message, or the read's own
// text when memory ran out.
Failure invalid_state(const Outcome<json::Value>& read) {
  if (read.is(FailureCode::Unavailable)) return fail(kReadFailed + read.error(), FailureCode::Unavailable);
  return fail(kInvalidState + read.error(), FailureCode::Corrupt);
}

CipherKey key_bytes(const MasterKey& key) { return CipherKey(key.data(), kKeySize); }

// The master key, with libcrypto loaded and ready for it: the library loads
// while the key lookup waits on the credential store.
Outcome<MasterKey> key_with_cipher(Env& env, const Services& services, bool create) {
  CipherPreload cipher;
  Outcome<std::optional<MasterKey>> key = read_master_key(env, services.credential_store, create);
  if (!key.ok()) return std::move(key).failure();
  if (!key.value()) return fail(kKeyMissing);
  if (Status loaded = cipher.wait(); !loaded.ok()) return std::move(loaded).failure();
  return std::move(*key.value());
}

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

// Reads the whole file into `content`, in place of what it held; false when
// the file does not exist.
Outcome<bool> read_whole_file(Env& env, const std::string& path, SecretBytes& content) {
  content.wipe();
  SysResult<FileHandle> file = open_regular_file(env, path);
  SysStatus read{file.error};
  if (file.ok()) read = read_to_end(env, file.value.fd(), content.bytes(), kSealingRoom);
  if (read.ok()) return true;
  if (read.error == ENOENT) return false;
  return fail(kReadFailed + system_error_text(read.error));
}

}  // namespace

Outcome<SealedState> seal_state(Env& env, const Services& services, const json::Value& document, SecretBytes storage) {
  SealedState result;
  result.sealed = std::move(storage);
  // Sized before writing: growing would leave an earlier copy behind and, for
  // a large state, hold it twice at once.
  const std::size_t size = json::written_size(document);
  if (size > SIZE_MAX - kSealingRoom || !result.sealed.wipe_and_reserve(size + kSealingRoom)) {
    return memory_failure(kSerializeFailed);
  }
  std::string& text = result.sealed.bytes();
  env.prefer_huge_pages(text.data(), text.capacity());
  if (Status written = json::write_value(document, text); !written.ok()) {
    return fail(kSerializeFailed + written.error());
  }
  std::size_t plaintext_size = text.size();
  Outcome<MasterKey> key = key_with_cipher(env, services, true);
  if (!key.ok()) return std::move(key).failure();
  if (SysStatus drawn = env.secure_random(result.nonce.data(), result.nonce.size()); !drawn.ok()) {
    return fail("Unable to draw a nonce for companion state encryption: " + system_error_text(drawn.error));
  }
  // The tag goes into the room reserved behind the ciphertext.
  std::array<std::uint8_t, kTagSize> tag{};
  Status encrypted = encrypt_in_place(key_bytes(key.value()), result.nonce,
                                      std::span<std::uint8_t>(result.sealed.data(), plaintext_size), tag);
  if (!encrypted.ok()) return std::move(encrypted).failure();
  text.append(reinterpret_cast<const char*>(tag.data()), tag.size());
  return result;
}

namespace {

// Decrypts a sealed file's content in place: the plaintext within it.
Outcome<std::string_view> open_sealed(Env& env, const Services& services, SecretBytes& content) {
  if (content.size() <= kNonceSize) return fail("Stored companion state is truncated.");
  Outcome<MasterKey> key = key_with_cipher(env, services, false);
  if (!key.ok()) return std::move(key).failure();
  if (content.size() < kNonceSize + kTagSize) {
    return fail("Companion state authentication failed; the encrypted state may have been modified.");
  }
  std::size_t plaintext_size = content.size() - kNonceSize - kTagSize;
  std::uint8_t* nonce = content.data();
  std::uint8_t* ciphertext = nonce + kNonceSize;
  Status decrypted = decrypt_in_place(key_bytes(key.value()), Nonce(nonce, kNonceSize),
                                      std::span<std::uint8_t>(ciphertext, plaintext_size),
                                      std::span<const std::uint8_t, kTagSize>(ciphertext + plaintext_size, kTagSize));
  if (!decrypted.ok()) return std::move(decrypted).failure();
  return std::string_view(reinterpret_cast<const char*>(ciphertext), plaintext_size);
}

}  // namespace

Outcome<json::Document> unseal_state(Env& env, const Services& services, SecretBytes& content) {
  Outcome<std::string_view> plaintext = open_sealed(env, services, content);
  if (!plaintext.ok()) return std::move(plaintext).failure();
  json::Document document;
  if (!reserve_document_memory(env, document.arena, plaintext.value().size())) return memory_failure(kReadFailed);
  Outcome<json::Value> parsed = json::read_bytes(plaintext.value(), document.arena);
  if (!parsed.ok()) return invalid_state(parsed);
  document.root = parsed.value();
  return document;
}

namespace {

// Reads the state file, else the backup state file, into `content`; false
// when neither exists.
Outcome<bool> read_current_file(Env& env, const Services& services, SecretBytes& content) {
  Outcome<std::string> state = state_path(env, services);
  if (!state.ok()) return std::move(state).failure();
  Outcome<std::string> backup = backup_state_path(env, services);
  if (!backup.ok()) return std::move(backup).failure();
  Outcome<bool> found = read_whole_file(env, state.value(), content);
  if (found.ok() && !found.value()) found = read_whole_file(env, backup.value(), content);
  return found;
}

}  // namespace

Outcome<json::Document> read_state(Env& env, const Services& services) {
  SecretBytes content;
  Outcome<bool> found = read_current_file(env, services, content);
  if (!found.ok()) return std::move(found).failure();
  if (!found.value()) return default_document();
  return unseal_state(env, services, content);
}

Outcome<StateText> open_state(Env& env, const Services& services, SecretBytes storage) {
  StateText opened;
  opened.content = std::move(storage);
  Outcome<bool> found = read_current_file(env, services, opened.content);
  if (!found.ok()) return std::move(found).failure();
  opened.stored = found.value();
  if (!opened.stored) return opened;
  Outcome<std::string_view> plaintext = open_sealed(env, services, opened.content);
  if (!plaintext.ok()) return std::move(plaintext).failure();
  opened.size = plaintext.value().size();
  return opened;
}

Outcome<CheckedState> check_state(Env& env, const Services& services, std::string_view key, SecretBytes storage) {
  Outcome<StateText> opened = open_state(env, services, std::move(storage));
  if (!opened.ok()) return std::move(opened).failure();
  CheckedState checked{std::move(opened).value(), {}};
  if (!checked.stored) {
    json::Document fallback = default_document();
    if (const json::Value* member = fallback.root.find(key)) checked.member = *member;
    return checked;
  }
  Outcome<json::Value> member = json::check_bytes(checked.text(), key);
  if (!member.ok()) return invalid_state(member);
  checked.member = member.value();
  return checked;
}

Outcome<json::Document> handle_read_state(Env& env, const Services& services) {
  Outcome<StoreLock> lock = acquire_store_lock(env, services);
  if (!lock.ok()) return std::move(lock).failure();
  Outcome<json::Document> document = read_state(env, services);
  if (!document.ok()) return document;
  json::Document& d = document.value();
  d.root = json::make_object(d.arena, {{"state", d.root}});
  return document;
}

}  // namespace kavri
