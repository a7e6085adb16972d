#include "store/cipher.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <system_error>

#include "platform/shared_library.h"

namespace kavri {
namespace {

constexpr const char* kInitializeFailed = "Unable to initialize companion state encryption.";
constexpr const char* kEncryptFailed = "Unable to encrypt companion state.";
constexpr const char* kAuthenticationFailed =
    "Companion state authentication failed; the encrypted state may have been modified.";

// The EVP calls this file makes, bound from the loaded library. The OpenSSL
// headers supply only their types; nothing is linked.
struct Evp {
  decltype(&EVP_CIPHER_CTX_new) ctx_new = nullptr;
  decltype(&EVP_CIPHER_CTX_free) ctx_free = nullptr;
  decltype(&EVP_CIPHER_CTX_ctrl) ctx_ctrl = nullptr;
  decltype(&EVP_aes_256_gcm) aes_256_gcm = nullptr;
  decltype(&EVP_EncryptInit_ex) encrypt_init = nullptr;
  decltype(&EVP_EncryptUpdate) encrypt_update = nullptr;
  decltype(&EVP_EncryptFinal_ex) encrypt_final = nullptr;
  decltype(&EVP_DecryptInit_ex) decrypt_init = nullptr;
  decltype(&EVP_DecryptUpdate) decrypt_update = nullptr;
  decltype(&EVP_DecryptFinal_ex) decrypt_final = nullptr;

  bool bind(SharedLibrary& library) {
    return library.bind(ctx_new, "EVP_CIPHER_CTX_new") && library.bind(ctx_free, "EVP_CIPHER_CTX_free") &&
           library.bind(ctx_ctrl, "EVP_CIPHER_CTX_ctrl") && library.bind(aes_256_gcm, "EVP_aes_256_gcm") &&
           library.bind(encrypt_init, "EVP_EncryptInit_ex") && library.bind(encrypt_update, "EVP_EncryptUpdate") &&
           library.bind(encrypt_final, "EVP_EncryptFinal_ex") && library.bind(decrypt_init, "EVP_DecryptInit_ex") &&
           library.bind(decrypt_update, "EVP_DecryptUpdate") && library.bind(decrypt_final, "EVP_DecryptFinal_ex");
  }
};

// Sets the cipher on a throwaway context: the library reads its configuration
// and finds the cipher's implementation now, not in the first real use.
void warm_up(const Evp& calls) {
  EVP_CIPHER_CTX* context = calls.ctx_new();
  if (context == nullptr) return;
  (void)calls.decrypt_init(context, calls.aes_256_gcm(), nullptr, nullptr, nullptr);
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

struct ContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { evp()->ctx_free(context); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

// The update calls take an int length; larger buffers go through in pieces.
constexpr std::size_t kLargestPiece = std::size_t{1} << 30;

using Update = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);

bool update_in_place(Update update, EVP_CIPHER_CTX* context, std::span<std::uint8_t> data) {
  while (!data.empty()) {
    std::size_t piece = std::min(data.size(), kLargestPiece);
    int written = 0;
    if (update(context, data.data(), &written, data.data(), static_cast<int>(piece)) != 1 ||
        static_cast<std::size_t>(written) != piece) {
      return false;
    }
    data = data.subspan(piece);
  }
  return true;
}

}  // namespace

Status load_cipher() {
  if (evp() == nullptr) return fail(kInitializeFailed);
  return {};
}

CipherPreload::CipherPreload() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  try {
    thread_ = std::thread([] { (void)evp(); });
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

Status encrypt_in_place(CipherKey key, Nonce nonce, std::span<std::uint8_t> data,
                        std::span<std::uint8_t, kTagSize> tag) {
  if (Status loaded = load_cipher(); !loaded.ok()) return loaded;
  const Evp& calls = *evp();
  Context context(calls.ctx_new());
  // GCM's default nonce length is the 12 bytes used here.
  if (!context || calls.encrypt_init(context.get(), calls.aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) {
    return fail(kInitializeFailed);
  }
  // GCM writes nothing at the end; the buffer only satisfies the interface.
  std::uint8_t rest[kTagSize];
  int rest_length = 0;
  if (!update_in_place(calls.encrypt_update, context.get(), data) ||
      calls.encrypt_final(context.get(), rest, &rest_length) != 1 ||
      calls.ctx_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return fail(kEncryptFailed);
  }
  return {};
}

Status decrypt_in_place(CipherKey key, Nonce nonce, std::span<std::uint8_t> data,
                        std::span<const std::uint8_t, kTagSize> tag) {
  if (Status loaded = load_cipher(); !loaded.ok()) return loaded;
  const Evp& calls = *evp();
  Context context(calls.ctx_new());
  if (!context || calls.decrypt_init(context.get(), calls.aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) {
    return fail(kInitializeFailed);
  }
  // The tag is only read by the set-tag control; the interface takes a plain pointer.
  std::uint8_t expected[kTagSize];
  std::copy(tag.begin(), tag.end(), expected);
  std::uint8_t rest[kTagSize];
  int rest_length = 0;
  if (!update_in_place(calls.decrypt_update, context.get(), data) ||
      calls.ctx_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), expected) != 1 ||
      calls.decrypt_final(context.get(), rest, &rest_length) != 1) {
    return fail(kAuthenticationFailed);
  }
  return {};
}

}  // namespace kavri
