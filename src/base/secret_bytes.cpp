#include "base/secret_bytes.h"

#include <cstdint>
#include <exception>

namespace kavri {

// No process holds more than a user address space (128 TiB on x86-64 and
// arm64). Larger sizes are refused without asking the allocator, which under
// AddressSanitizer would stop the process rather than fail.
constexpr std::size_t kLargestHeld = sizeof(void*) >= 8 ? std::size_t{1} << 47 : SIZE_MAX;

bool reserve_wiping(std::string& bytes, std::size_t capacity) noexcept {
  if (capacity <= bytes.capacity()) return true;
  if (capacity > kLargestHeld) return false;
  std::string larger;
  try {
    larger.reserve(capacity);
  } catch (const std::exception&) {  // std::bad_alloc, or std::length_error past max_size()
    return false;
  }
  larger.assign(bytes);  // within its capacity: no allocation
  wipe_memory(bytes.data(), bytes.capacity());
  bytes.swap(larger);
  return true;
}

}  // namespace kavri
