// AES-256-GCM through BCrypt, the cryptography of Windows itself, opened from
// the system directory on first use (platform/bcrypt_library.h). GCM is done
// in one call per message: Wine's BCrypt restarts the counter on every chained
// call, so the pieces of an encryption are collected and encrypted together
// when it finishes.

#include <algorithm>
#include <climits>
#include <new>
#include <string>
#include <vector>

#include "base/secret_bytes.h"
#include "crypto/cipher_backend.h"
#include "platform/bcrypt_library.h"

namespace kavri::cipher_backend {

struct Context {
  BCRYPT_KEY_HANDLE key = nullptr;
  std::uint8_t nonce[kNonceSize];
  // The caller's pieces, in order; consecutive ones are kept as one.
  std::vector<std::span<std::uint8_t>> pieces;
};

namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

// The AES provider set to GCM, or nullptr when the library cannot be opened
// or has none. Opened once; callers on other threads wait for the first to
// finish.
BCRYPT_ALG_HANDLE provider() {
  static const BCRYPT_ALG_HANDLE opened = []() -> BCRYPT_ALG_HANDLE {
    const BCrypt* calls = bcrypt();
    if (calls == nullptr) return nullptr;
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!succeeded(calls->open_algorithm_provider(&handle, BCRYPT_AES_ALGORITHM, nullptr, 0))) return nullptr;
    auto* mode = reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM));
    if (!succeeded(calls->set_property(handle, BCRYPT_CHAINING_MODE, mode, sizeof BCRYPT_CHAIN_MODE_GCM, 0))) {
      calls->close_algorithm_provider(handle, 0);
      return nullptr;
    }
    return handle;
  }();
  return opened;
}

std::size_t message_size(const Context& context) {
  std::size_t size = 0;
  for (std::span<std::uint8_t> piece : context.pieces) size += piece.size();
  return size;
}

// The message's bytes: the one piece itself, or the pieces copied into
// `joined`; empty when that memory cannot be had.
std::span<std::uint8_t> whole_message(const Context& context, SecretBytes& joined) {
  if (context.pieces.size() == 1) return context.pieces.front();
  if (!joined.wipe_and_reserve(message_size(context))) return {};
  for (std::span<std::uint8_t> piece : context.pieces) {
    joined.bytes().append(reinterpret_cast<const char*>(piece.data()), piece.size());
  }
  return {joined.data(), joined.size()};
}

// Puts the message's bytes back into the pieces they came from.
void scatter(const Context& context, std::span<const std::uint8_t> message) {
  for (std::span<std::uint8_t> piece : context.pieces) {
    std::copy_n(message.begin(), piece.size(), piece.begin());
    message = message.subspan(piece.size());
  }
}

// Encrypts or decrypts the whole message in place with `tag`: written by an
// encryption, checked by a decryption.
bool run(Context& context, bool encrypt, std::uint8_t* tag) {
  SecretBytes joined;
  std::span<std::uint8_t> message = whole_message(context, joined);
  // One call takes at most 4 GiB - 1 bytes.
  if (message.size() != message_size(context) || message.size() > ULONG_MAX) return false;

  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = context.nonce;
  info.cbNonce = kNonceSize;
  info.pbTag = tag;
  info.cbTag = kTagSize;
  auto size = static_cast<ULONG>(message.size());
  ULONG done = 0;
  const BCrypt& calls = *bcrypt();
  NTSTATUS status =
      encrypt ? calls.encrypt(context.key, message.data(), size, &info, nullptr, 0, message.data(), size, &done, 0)
              : calls.decrypt(context.key, message.data(), size, &info, nullptr, 0, message.data(), size, &done, 0);
  bool ok = succeeded(status) && done == size;
  // A failed check may have left the unauthenticated plaintext in the buffer.
  if (!ok) wipe_memory(message.data(), message.size());
  if (message.data() == joined.data()) scatter(context, message);
  return ok;
}

}  // namespace

const char* library_name() { return "bcrypt.dll"; }

// A library of the system: opening it and the provider is quick.
bool load_ahead() { return false; }

bool load() { return provider() != nullptr; }

Context* start(bool /*encrypt*/, CipherKey key, Nonce nonce) {
  auto* context = new (std::nothrow) Context;
  if (context == nullptr) return nullptr;
  std::copy(nonce.begin(), nonce.end(), context->nonce);
  auto* secret = const_cast<PUCHAR>(key.data());
  if (!succeeded(bcrypt()->generate_symmetric_key(provider(), &context->key, nullptr, 0, secret,
                                                  static_cast<ULONG>(key.size()), 0))) {
    close(context);
    return nullptr;
  }
  return context;
}

bool update(Context* context, bool /*encrypt*/, std::span<std::uint8_t> data) {
  if (data.empty()) return true;
  std::vector<std::span<std::uint8_t>>& pieces = context->pieces;
  if (!pieces.empty() && pieces.back().data() + pieces.back().size() == data.data()) {
    pieces.back() = {pieces.back().data(), pieces.back().size() + data.size()};
    return true;
  }
  try {
    pieces.push_back(data);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool finish_encrypt(Context* context, std::span<std::uint8_t, kTagSize> tag) { return run(*context, true, tag.data()); }

bool finish_decrypt(Context* context, std::span<const std::uint8_t, kTagSize> tag) {
  std::uint8_t expected[kTagSize];
  std::copy(tag.begin(), tag.end(), expected);
  return run(*context, false, expected);
}

void close(Context* context) {
  if (context == nullptr) return;
  if (context->key != nullptr) bcrypt()->destroy_key(context->key);
  delete context;
}

}  // namespace kavri::cipher_backend
