// What cipher.cpp asks of the library that does AES-256-GCM: libgcrypt
// (cipher_libgcrypt.cpp), libcrypto (cipher_libcrypto.cpp) or BCrypt
// (cipher_bcrypt.cpp, Windows), one of them in a build. The first two are
// opened on first use; their headers supply only types.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/cipher.h"

namespace kavri::cipher_backend {

// The file name the library is opened by.
const char* library_name();

// Whether opening the library is slow enough to be worth a thread of its own
// while the caller waits on the credential store; if not, it is opened at once,
// before the credential store's client.
bool load_ahead();

// Opens the library and readies the cipher; false when it cannot. Safe to
// call from several threads; tried once.
bool load();

// One encryption or decryption under one key and nonce, after load().
struct Context;

// A context ready for data; nullptr when it cannot be set up.
Context* start(bool encrypt, CipherKey key, Nonce nonce);
// Encrypts or decrypts the next bytes in place; any lengths, in any pieces,
// which stay in place until the context finishes.
bool update(Context* context, bool encrypt, std::span<std::uint8_t> data);
// Ends an encryption with its tag.
bool finish_encrypt(Context* context, std::span<std::uint8_t, kTagSize> tag);
// Ends a decryption: whether the tag authenticates what was decrypted.
// (BCrypt wipes the pieces when it does not.)
bool finish_decrypt(Context* context, std::span<const std::uint8_t, kTagSize> tag);
// Releases a context (nullptr is allowed).
void close(Context* context);

}  // namespace kavri::cipher_backend
