// AES-256-GCM over libcrypto, which is opened only when a request first needs
// the cipher. 12-byte nonce, 16-byte tag, no associated data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>

#include "base/outcome.h"

namespace kavri {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

using CipherKey = std::span<const std::uint8_t, kKeySize>;
using Nonce = std::span<const std::uint8_t, kNonceSize>;

// Opens libcrypto if it is not open yet.
// Fails with "Unable to initialize companion state encryption."
Status load_cipher();

// Opens libcrypto on a thread of its own while the caller waits on something
// else, such as the credential store. Only the first in a process starts a
// thread; when none can be started, wait() opens the library itself.
class CipherPreload {
 public:
  CipherPreload();
  CipherPreload(const CipherPreload&) = delete;
  CipherPreload& operator=(const CipherPreload&) = delete;
  ~CipherPreload();

  // Joins the thread; then as load_cipher().
  Status wait();

 private:
  std::thread thread_;
};

// Encrypts `data` in place and writes the tag.
Status encrypt_in_place(CipherKey key, Nonce nonce, std::span<std::uint8_t> data,
                        std::span<std::uint8_t, kTagSize> tag);

// Verifies the tag and decrypts `data` in place. On failure `data` holds no
// usable plaintext and should be discarded.
Status decrypt_in_place(CipherKey key, Nonce nonce, std::span<std::uint8_t> data,
                        std::span<const std::uint8_t, kTagSize> tag);

}  // namespace kavri
