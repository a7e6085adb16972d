#include "crypto/cipher.h"

#include <atomic>
#include <system_error>

#include "crypto/cipher_backend.h"

namespace kavri {
namespace {

constexpr const char* kInitializeFailed = "Unable to initialize companion state encryption.";
constexpr const char* kEncryptFailed = "Unable to encrypt companion state.";
constexpr const char* kAuthenticationFailed =
    "Companion state authentication failed; the encrypted state may have been modified.";

}  // namespace

Status load_cipher() {
  if (!cipher_backend::load()) return fail(kInitializeFailed);
  return {};
}

const char* cipher_library_name() { return cipher_backend::library_name(); }

CipherPreload::CipherPreload() {
  if (!cipher_backend::load_ahead()) {
    (void)cipher_backend::load();
    return;
  }
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  try {
    thread_ = std::thread([] { (void)cipher_backend::load(); });
  } catch (const std::system_error&) {
    // No thread: wait() opens the library on the caller's.
  }
}

CipherPreload::~CipherPreload() {
  if (thread_.joinable()) thread_.join();
}

Status CipherPreload::wait() {
  if (thread_.joinable()) thread_.join();
  return load_cipher();
}

void Encryption::Close::operator()(cipher_backend::Context* context) const { cipher_backend::close(context); }

Outcome<Encryption> Encryption::start(CipherKey key, Nonce nonce) {
  if (Status loaded = load_cipher(); !loaded.ok()) return std::move(loaded).failure();
  cipher_backend::Context* context = cipher_backend::start(true, key, nonce);
  if (context == nullptr) return fail(kInitializeFailed);
  return Encryption(context);
}

Status Encryption::update(std::span<std::uint8_t> data) {
  if (!cipher_backend::update(context_.get(), true, data)) return fail(kEncryptFailed);
  return {};
}

Status Encryption::finish(std::span<std::uint8_t, kTagSize> tag) {
  if (!cipher_backend::finish_encrypt(context_.get(), tag)) return fail(kEncryptFailed);
  return {};
}

Status encrypt_in_place(CipherKey key, Nonce nonce, std::span<std::uint8_t> data,
                        std::span<std::uint8_t, kTagSize> tag) {
  Outcome<Encryption> encryption = Encryption::start(key, nonce);
  if (!encryption.ok()) return std::move(encryption).failure();
  if (Status updated = encryption.value().update(data); !updated.ok()) return updated;
  return encryption.value().finish(tag);
}

Status decrypt_in_place(CipherKey key, Nonce nonce, std::span<std::uint8_t> data,
                        std::span<const std::uint8_t, kTagSize> tag) {
  if (Status loaded = load_cipher(); !loaded.ok()) return loaded;
  std::unique_ptr<cipher_backend::Context, Encryption::Close> context(cipher_backend::start(false, key, nonce));
  if (!context) return fail(kInitializeFailed);
  if (!cipher_backend::update(context.get(), false, data) || !cipher_backend::finish_decrypt(context.get(), tag)) {
    return fail(kAuthenticationFailed);
  }
  return {};
}

}  // namespace kavri
