#include "platform/bcrypt_library.h"

#include "platform/shared_library.h"

namespace kavri {

const BCrypt* bcrypt() {
  static const BCrypt* const bound = []() -> const BCrypt* {
    static SharedLibrary library{"bcrypt.dll"};
    static BCrypt calls;
    bool all = library.bind(calls.open_algorithm_provider, "BCryptOpenAlgorithmProvider") &&
               library.bind(calls.close_algorithm_provider, "BCryptCloseAlgorithmProvider") &&
               library.bind(calls.set_property, "BCryptSetProperty") &&
               library.bind(calls.generate_symmetric_key, "BCryptGenerateSymmetricKey") &&
               library.bind(calls.destroy_key, "BCryptDestroyKey") && library.bind(calls.encrypt, "BCryptEncrypt") &&
               library.bind(calls.decrypt, "BCryptDecrypt") && library.bind(calls.gen_random, "BCryptGenRandom");
    return all ? &calls : nullptr;
  }();
  return bound;
}

}  // namespace kavri
