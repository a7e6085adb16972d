#include "base/secure_wipe.h"

#include <cstring>

namespace kavri {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data == nullptr || size == 0) return;
  std::memset(data, 0, size);
  // The barrier makes the zeroed memory observable, so the store above cannot be dropped.
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

void secure_wipe(std::string& text) noexcept {
  text.resize(text.capacity());
  secure_wipe(text.data(), text.size());
  text.clear();
}

void secure_wipe(std::vector<std::uint8_t>& bytes) noexcept {
  bytes.resize(bytes.capacity());
  secure_wipe(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace kavri
