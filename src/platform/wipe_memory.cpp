// The wipe behind SecretBytes: the system's zeroing call, which the compiler
// may not drop as a store to memory about to be freed.
//
// Apple's <string.h> declares memset_s only when this is defined before its
// first inclusion, which any C++ header may make: it comes before them all.
#define __STDC_WANT_LIB_EXT1__ 1
#include <string.h>
#if defined(_WIN32)
#include <windows.h>
#endif

#include "base/secret_bytes.h"

namespace kavri {

void wipe_memory(void* data, std::size_t size) noexcept {
  if (size == 0) return;
#if defined(__APPLE__)
  memset_s(data, size, 0, size);
#elif defined(_WIN32)
  SecureZeroMemory(data, size);
#else
  explicit_bzero(data, size);
#endif
}

}  // namespace kavri
