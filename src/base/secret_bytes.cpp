#include "base/secret_bytes.h"

#include <string.h>

namespace kavri {

void wipe_memory(void* data, std::size_t size) noexcept {
  if (size == 0) return;
#if defined(__APPLE__)
  memset_s(data, size, 0, size);
#else
  explicit_bzero(data, size);
#endif
}

}  // namespace kavri
