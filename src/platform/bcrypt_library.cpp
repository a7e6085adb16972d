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

// The Env's random bytes call BCryptGenRandom by its name: it resolves to this
// definition, which goes through the library opened above, rather than to an
// import of bcrypt.dll. When the library cannot be opened the call fails as a
// missing library does (STATUS_DLL_NOT_FOUND, "The specified module could not
// be found.").
extern "C" NTSTATUS WINAPI BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, PUCHAR buffer, ULONG size, ULONG flags) {
  constexpr NTSTATUS kDllNotFound = static_cast<NTSTATUS>(0xC0000135);
  const kavri::BCrypt* calls = kavri::bcrypt();
  return calls != nullptr ? calls->gen_random(algorithm, buffer, size, flags) : kDllNotFound;
}
