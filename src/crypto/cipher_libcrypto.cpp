// AES-256-GCM through libcrypto's EVP interface. The OpenSSL headers supply
// only their types; every call is bound from the library opened at run time.
#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include "crypto/cipher_backend.h"
#include "platform/shared_library.h"

namespace kavri::cipher_backend {
namespace {

struct Evp {
  decltype(&EVP_CIPHER_CTX_new) ctx_new = nullptr;
  decltype(&EVP_CIPHER_CTX_free) ctx_free = nullptr;
  decltype(&EVP_CIPHER_CTX_ctrl) ctx_ctrl = nullptr;
  decltype(&EVP_aes_256_gcm) aes_256_gcm = nullptr;
  decltype(&EVP_CipherInit_ex) cipher_init = nullptr;
  decltype(&EVP_CipherUpdate) cipher_update = nullptr;
  decltype(&EVP_CipherFinal_ex) cipher_final = nullptr;

  bool bind(SharedLibrary& library) {
    return library.bind(ctx_new, "EVP_CIPHER_CTX_new") && library.bind(ctx_free, "EVP_CIPHER_CTX_free") &&
           library.bind(ctx_ctrl, "EVP_CIPHER_CTX_ctrl") && library.bind(aes_256_gcm, "EVP_aes_256_gcm") &&
           library.bind(cipher_init, "EVP_CipherInit_ex") && library.bind(cipher_update, "EVP_CipherUpdate") &&
           library.bind(cipher_final, "EVP_CipherFinal_ex");
  }
};

// Sets the cipher on a throwaway context: the library reads its configuration
// and finds the cipher's implementation now, not in the first real use.
void warm_up(const Evp& calls) {
  EVP_CIPHER_CTX* context = calls.ctx_new();
  if (context == nullptr) return;
  (void)calls.cipher_init(context, calls.aes_256_gcm(), nullptr, nullptr, nullptr, 0);
  calls.ctx_free(context);
}

// The bound calls, or nullptr when libcrypto cannot be opened. Tried once;
// callers on other threads wait for the first to finish.
const Evp* evp() {
  static const Evp* const bound = []() -> const Evp* {
    static SharedLibrary library{KAVRI_LIBCRYPTO_NAME};
    static Evp calls;
    if (!calls.bind(library)) return nullptr;
    warm_up(calls);
    return &calls;
  }();
  return bound;
}

EVP_CIPHER_CTX* evp_context(Context* context) { return reinterpret_cast<EVP_CIPHER_CTX*>(context); }

// The update call takes an int length; larger buffers go through in pieces.
constexpr std::size_t kLargestPiece = std::size_t{1} << 30;

}  // namespace

const char* library_name() { return KAVRI_LIBCRYPTO_NAME; }

// dlopen and the first cipher set-up (which reads openssl.cnf) take milliseconds.
bool load_ahead() { return true; }

bool load() { return evp() != nullptr; }

Context* start(bool encrypt, CipherKey key, Nonce nonce) {
  const Evp& calls = *evp();
  EVP_CIPHER_CTX* context = calls.ctx_new();
  // GCM's default nonce length is the 12 bytes used here.
  if (context != nullptr &&
      calls.cipher_init(context, calls.aes_256_gcm(), nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) != 1) {
    calls.ctx_free(context);
    context = nullptr;
  }
  return reinterpret_cast<Context*>(context);
}

bool update(Context* context, bool /*encrypt*/, std::span<std::uint8_t> data) {
  while (!data.empty()) {
    std::size_t piece = std::min(data.size(), kLargestPiece);
    int written = 0;
    if (evp()->cipher_update(evp_context(context), data.data(), &written, data.data(), static_cast<int>(piece)) != 1 ||
        static_cast<std::size_t>(written) != piece) {
      return false;
    }
    data = data.subspan(piece);
  }
  return true;
}

bool finish_encrypt(Context* context, std::span<std::uint8_t, kTagSize> tag) {
  // GCM writes nothing at the end; the buffer only satisfies the interface.
  std::uint8_t rest[kTagSize];
  int rest_length = 0;
  return evp()->cipher_final(evp_context(context), rest, &rest_length) == 1 &&
         evp()->ctx_ctrl(evp_context(context), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag.data()) == 1;
}

bool finish_decrypt(Context* context, std::span<const std::uint8_t, kTagSize> tag) {
  // The tag is only read by the set-tag control; the interface takes a plain pointer.
  std::uint8_t expected[kTagSize];
  std::copy(tag.begin(), tag.end(), expected);
  std::uint8_t rest[kTagSize];
  int rest_length = 0;
  return evp()->ctx_ctrl(evp_context(context), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), expected) == 1 &&
         evp()->cipher_final(evp_context(context), rest, &rest_length) == 1;
}

void close(Context* context) {
  if (context != nullptr) evp()->ctx_free(evp_context(context));
}

}  // namespace kavri::cipher_backend
