// BCrypt, the cryptography of Windows, opened from the system directory on
// first use. bcrypt.dll is not one of the Known DLLs that the system maps
// before anything else, so an import of it would be searched for beside the
// program first, before main and before the library search is narrowed
// there: the helper imports none of it.
#pragma once

#include <windows.h>
#include <bcrypt.h>

namespace kavri {

struct BCrypt {
  decltype(&BCryptOpenAlgorithmProvider) open_algorithm_provider = nullptr;
  decltype(&BCryptCloseAlgorithmProvider) close_algorithm_provider = nullptr;
  decltype(&BCryptSetProperty) set_property = nullptr;
  decltype(&BCryptGenerateSymmetricKey) generate_symmetric_key = nullptr;
  decltype(&BCryptDestroyKey) destroy_key = nullptr;
  decltype(&BCryptEncrypt) encrypt = nullptr;
  decltype(&BCryptDecrypt) decrypt = nullptr;
  decltype(&BCryptGenRandom) gen_random = nullptr;
};

// The calls bound from the system's bcrypt.dll, or nullptr when it cannot be
// opened or lacks one of them. Tried once; callers on other threads wait for
// the first to finish.
const BCrypt* bcrypt();

}  // namespace kavri
