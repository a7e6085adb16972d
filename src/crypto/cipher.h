// AES-256-GCM, from a library that is opened only when a request first needs
// the cipher: libgcrypt on Linux (the Secret Service client loads it anyway),
// libcrypto on Apple; a build option picks one (KAVRI_CIPHER). On Windows,
// BCrypt, part of the system. 12-byte nonce,
// 16-byte tag, no associated data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>

#include "base/outcome.h"

namespace kavri {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

using CipherKey = std::span<const std::uint8_t, kKeySize>;
using Nonce = std::span<const std::uint8_t, kNonceSize>;

// Opens the cipher's library if it is not open yet.
// Fails with "Unable to initialize companion state encryption."
Status load_cipher();

// The file name of the cipher's library.
const char* cipher_library_name();

// Opens the cipher's library before the caller waits on something else, such
// as the credential store: on a thread of its own when that library is slow to
// open (libcrypto; only the first in a process starts a thread, and when none
// is started wait() opens the library itself), else at once (libgcrypt).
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

namespace cipher_backend {
struct Context;
}

// An encryption made in pieces: each piece is encrypted in place, then
// finish() gives the tag. The helper seals its state in one piece, through
// encrypt_in_place() below. The pieces may have any lengths, and stay where
// they are until finish() has returned: libgcrypt and libcrypto encrypt each
// as it comes, BCrypt all of them there.
class Encryption {
 public:
  // Fails with "Unable to initialize companion state encryption."
  static Outcome<Encryption> start(CipherKey key, Nonce nonce);

  // Fails with "Unable to encrypt companion state."
  Status update(std::span<std::uint8_t> data);
  Status finish(std::span<std::uint8_t, kTagSize> tag);

  // Releases a context of the library.
  struct Close {
    void operator()(cipher_backend::Context* context) const;
  };

 private:
  explicit Encryption(cipher_backend::Context* context) : context_(context) {}
  std::unique_ptr<cipher_backend::Context, Close> context_;
};

// Encrypts `data` in place and writes the tag.
Status encrypt_in_place(CipherKey key, Nonce nonce, std::span<std::uint8_t> data,
                        std::span<std::uint8_t, kTagSize> tag);

// Verifies the tag and decrypts `data` in place. On failure `data` holds no
// usable plaintext and should be discarded.
Status decrypt_in_place(CipherKey key, Nonce nonce, std::span<std::uint8_t> data,
                        std::span<const std::uint8_t, kTagSize> tag);

}  // namespace kavri
