// AES-256-GCM through libgcrypt, which uses AES-NI and carry-less multiplication
// (or the Armv8 cryptography extensions) where the CPU has them. On Linux the
// Secret Service client needs the library anyway, so a keyed request maps it
// once, for both. The header supplies only types; every call is bound from the
// library opened at run time.
#include <gcrypt.h>

#include "crypto/cipher_backend.h"
#include "platform/shared_library.h"

namespace kavri::cipher_backend {
namespace {

// GCM arrived in 1.6.0.
constexpr const char* kOldestVersion = "1.6.0";

struct Gcry {
  decltype(&gcry_check_version) check_version = nullptr;
  decltype(&gcry_control) control = nullptr;
  decltype(&gcry_cipher_open) cipher_open = nullptr;
  decltype(&gcry_cipher_close) cipher_close = nullptr;
  decltype(&gcry_cipher_setkey) setkey = nullptr;
  decltype(&gcry_cipher_setiv) setiv = nullptr;
  decltype(&gcry_cipher_encrypt) encrypt = nullptr;
  decltype(&gcry_cipher_decrypt) decrypt = nullptr;
  decltype(&gcry_cipher_gettag) gettag = nullptr;
  decltype(&gcry_cipher_checktag) checktag = nullptr;

  bool bind(SharedLibrary& library) {
    return library.bind(check_version, "gcry_check_version") && library.bind(control, "gcry_control") &&
           library.bind(cipher_open, "gcry_cipher_open") && library.bind(cipher_close, "gcry_cipher_close") &&
           library.bind(setkey, "gcry_cipher_setkey") && library.bind(setiv, "gcry_cipher_setiv") &&
           library.bind(encrypt, "gcry_cipher_encrypt") && library.bind(decrypt, "gcry_cipher_decrypt") &&
           library.bind(gettag, "gcry_cipher_gettag") && library.bind(checktag, "gcry_cipher_checktag");
  }
};

// The library must have its version checked before any other call. libsecret
// does that itself, with its own allocation and log handlers, unless the
// set-up is already marked finished: so only the check is made here (when
// nothing did it yet), and the rest of the set-up, which comes after it, is
// left to libsecret.
bool initialize(const Gcry& calls) {
  if (calls.control(GCRYCTL_ANY_INITIALIZATION_P) != 0) return true;
  return calls.check_version(kOldestVersion) != nullptr;
}

// The bound calls, or nullptr when libgcrypt cannot be opened or is too old.
// Tried once; callers on other threads wait for the first to finish.
const Gcry* gcry() {
  static const Gcry* const bound = []() -> const Gcry* {
    static SharedLibrary library{KAVRI_LIBGCRYPT_NAME};
    static Gcry calls;
    if (!calls.bind(library) || !initialize(calls)) return nullptr;
    return &calls;
  }();
  return bound;
}

gcry_cipher_hd_t handle(Context* context) { return reinterpret_cast<gcry_cipher_hd_t>(context); }

}  // namespace

const char* library_name() { return KAVRI_LIBGCRYPT_NAME; }

// Opened at once, before libsecret, which then finds it loaded: opening it
// after libsecret has loaded it as a dependency leaves the dynamic loader's
// record of that second opening unreachable (valgrind reports it lost). A
// thread would cost more than it hides, and would race libsecret's own set-up
// of the library.
bool load_ahead() { return false; }

bool load() { return gcry() != nullptr; }

Context* start(bool /*encrypt*/, CipherKey key, Nonce nonce) {
  const Gcry& calls = *gcry();
  gcry_cipher_hd_t context = nullptr;
  if (calls.cipher_open(&context, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0) != 0) return nullptr;
  if (calls.setkey(context, key.data(), key.size()) != 0 || calls.setiv(context, nonce.data(), nonce.size()) != 0) {
    calls.cipher_close(context);
    return nullptr;
  }
  return reinterpret_cast<Context*>(context);
}

bool update(Context* context, bool encrypt, std::span<std::uint8_t> data) {
  if (data.empty()) return true;
  // A null input with no length works in place.
  return (encrypt ? gcry()->encrypt : gcry()->decrypt)(handle(context), data.data(), data.size(), nullptr, 0) == 0;
}

bool finish_encrypt(Context* context, std::span<std::uint8_t, kTagSize> tag) {
  return gcry()->gettag(handle(context), tag.data(), tag.size()) == 0;
}

bool finish_decrypt(Context* context, std::span<const std::uint8_t, kTagSize> tag) {
  return gcry()->checktag(handle(context), tag.data(), tag.size()) == 0;
}

// Closing wipes the context, with its key schedule.
void close(Context* context) {
  if (context != nullptr) gcry()->cipher_close(handle(context));
}

}  // namespace kavri::cipher_backend
